#pragma once

// What reading a run's prompts with weights changes from what they say, told to the user as the
// run starts: weights beyond the range the library takes, and text past the last chunk.

#include <QString>

#include <optional>

namespace Kavro {

// Empty when nothing is changed.
QString promptNotice(const QString& prompt, const QString& negativePrompt);

// Read as plain text (Prompt Weights off), a prompt gives the text encoder one window of tokens.
inline constexpr int plainPromptTokens = 75;
// What a run reading its prompts as plain text leaves out: each prompt's token count when it is
// past the window, and that the rest is not used. Counts not known (none) say nothing.
QString plainPromptNotice(std::optional<int> promptTokens, std::optional<int> negativePromptTokens);

}  // namespace Kavro
