#pragma once

// The recipe an image carries, whichever tool wrote it: the web UI's `parameters` text, or the
// prompt graph ComfyUI keeps in its `prompt` (and `workflow`) text, read as the same parameters.

#include "core/recipes/GenerationParameters.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>

namespace Kavro {

// The PNG text keys that carry recipes; no other text of an image is read.
QStringList recipeTextKeys();

struct ImageRecipe {
    std::optional<GenerationParameters> parameters;
    // Why there are none, or what of the recipe could not be read, in the user's words.
    QStringList notes;
};

// The recipe in an image's texts: `parameters` first, else ComfyUI's graph.
ImageRecipe recipeOfTexts(const std::map<QString, QString>& texts);
// Reads only the recipe keys' text, within the text bound; safe on any file.
ImageRecipe recipeOfPng(QIODevice& device);
ImageRecipe recipeOfPng(const QByteArray& png);

// ComfyUI's prompt graph (node id -> {"class_type", "inputs"}, a link being [node id, output]):
// where it has one sampler node (KSampler or KSamplerAdvanced), its seed, steps, CFG, sampler,
// scheduler and denoise, the text of the prompts that feed it and its checkpoint's name.
ImageRecipe comfyPromptRecipe(const QString& promptJson);
// The same graph as ComfyUI's editor saves it (`workflow`: nodes with widget values, and links).
ImageRecipe comfyWorkflowRecipe(const QString& workflowJson);

}  // namespace Kavro
