#pragma once

// The `parameters` text other tools write into their PNGs and read back: the prompt; a line
// "Negative prompt: …"; a last line of "Key: value" pairs separated by ", ", a value holding ",",
// ":" or a newline written as a JSON string.

#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace Kavro {

struct GenerationParameters {
    QString prompt;
    QString negativePrompt;
    // "Steps" -> "20", in the order written; open to keys of every kind.
    std::vector<std::pair<QString, QString>> settings;

    // The value of `key`, matched exactly; the first one when written twice.
    std::optional<QString> value(const QString& key) const;
    // Adds or replaces `key`.
    void set(const QString& key, const QString& value);

    bool operator==(const GenerationParameters&) const = default;
};

// The text as written into a PNG's `parameters` chunk. The negative prompt's line is left out
// when it is empty, the settings line when there are none.
QString formatGenerationParameters(const GenerationParameters& parameters);

// A recipe's text read back. The settings line is the one that starts with "Steps" (the lines
// after it each a "Key: value" of its own, as an extension's "Template:" and "Negative Template:"),
// or else a last line of nothing but three or more "Key: value" pairs; other lines are prompt text.
// None for a text with no prompt, no negative prompt and no settings.
std::optional<GenerationParameters> parseGenerationParameters(const QString& text);

// Whether a text pasted into the prompt looks like a whole recipe: a settings line with "Steps"
// and at least two other known keys.
bool looksLikeRecipe(const QString& text);

}  // namespace Kavro
