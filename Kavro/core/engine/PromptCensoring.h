#pragma once

// The words a run with the safe-content filter on never passes to the model.

#include <QString>

#include <vector>

namespace Kavro {

// The prompt with every censored word removed (whole words, case-sensitive), then the separators
// that leaves behind tidied in one pass.
QString censorPrompt(const QString& prompt);
const std::vector<QString>& censoredTerms();

}  // namespace Kavro
