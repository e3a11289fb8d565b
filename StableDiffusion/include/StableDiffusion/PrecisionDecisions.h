#pragma once

// A model's first call in mixed precision also runs it in 32-bit floats to compare, which takes
// far longer than a call (minutes for a large model). The observer hears when such a check starts
// and ends, on the thread that predicts, so a screen can say what the wait is.

#include <filesystem>
#include <functional>

namespace StableDiffusion {

enum class PrecisionCheckEvent { started, ended };
using PrecisionCheckObserver = std::function<void(const std::filesystem::path& model, PrecisionCheckEvent event)>;

// One observer for the process; empty: none.
void setPrecisionCheckObserver(PrecisionCheckObserver observer);

}  // namespace StableDiffusion
