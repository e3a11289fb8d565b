#pragma once

// A model program is code: TorchScript can read and write files, and model folders come from
// servers and strangers. Only programs made of the tensor arithmetic this runtime's models use are
// run; any other operation refuses the program before it is called.

#include <caffe2/serialize/inline_container.h>
#include <torch/script.h>

#include <optional>
#include <string>
#include <string_view>

namespace StableDiffusion::runtime {

// The first operation of the module's methods (their calls followed) that is not on the
// allow-list; none when every one is.
std::optional<std::string> unlistedOperation(const torch::jit::Module& module);

// What the program would run while it is being read, before any check of its methods: a class
// with `__setstate__` (called on its objects as they are unpickled) or one of the host's own
// classes (whose state is set by native code). Read from the archive's code and pickles alone,
// nothing compiled or unpickled; none when there is no such thing.
std::optional<std::string> codeRunWhileReading(caffe2::serialize::PyTorchStreamReader& archive);

// Adds an operation ("namespace::name") the host registered itself to the list.
void allowOperation(std::string_view qualifiedName);

}  // namespace StableDiffusion::runtime
