#pragma once

// A model program is code: TorchScript can read and write files, and model folders come from
// servers and strangers. Only programs made of the tensor arithmetic this runtime's models use are
// run; any other operation refuses the program before it is called.

#include <torch/script.h>

#include <optional>
#include <string>
#include <string_view>

namespace StableDiffusion::runtime {

// The first operation of the module's methods (their calls followed) that is not on the
// allow-list; none when every one is.
std::optional<std::string> unlistedOperation(const torch::jit::Module& module);

// Adds an operation ("namespace::name") the host registered itself to the list.
void allowOperation(std::string_view qualifiedName);

}  // namespace StableDiffusion::runtime
