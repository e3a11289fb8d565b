#pragma once

// What reading a run's prompts with weights changes from what they say, told to the user as the
// run starts: weights beyond the range the library takes, and text past the last chunk.

#include <QString>

namespace Kavro {

// Empty when nothing is changed.
QString promptNotice(const QString& prompt, const QString& negativePrompt);

}  // namespace Kavro
