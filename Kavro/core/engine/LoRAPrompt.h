#pragma once

// `<lora:NAME:WEIGHT>` in a prompt, as recipes on model pages write it: the LoRA NAME at WEIGHT (1
// when left out). The tags are taken out of the text before anything else reads the prompt, so
// the text encoder never sees them.

#include <QString>

#include <vector>

namespace Kavro {

struct PromptLoRA {
    QString name;
    double weight = 1.0;
};

struct PromptWithoutLoRAs {
    QString text;
    std::vector<PromptLoRA> loras;
};

PromptWithoutLoRAs takeLoRATags(const QString& prompt);

// The prompt with every `<lora:FROM…>` tag naming `to` instead; the rest as it was.
QString renameLoRATags(const QString& prompt, const QString& from, const QString& to);

}  // namespace Kavro
