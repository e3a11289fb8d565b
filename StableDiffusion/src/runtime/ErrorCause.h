#pragma once

// libtorch's errors as one line for our own messages. Its texts run over many lines: a backtrace
// after the message, or, from the TorchScript interpreter and the program reader, a traceback of
// the script with the failing call marked, the cause itself on the last lines, and some begin with
// an empty line. Cutting at the first line break left nothing, or only "The following operation
// failed in the TorchScript interpreter.".

#include <exception>
#include <string>
#include <string_view>

namespace StableDiffusion::runtime {

// The cause in one line: the error's own message ("mat1 and mat2 shapes cannot be multiplied
// (2x5 and 2x3)", "Unknown builtin op: aten::frobnicate."), followed by the call that failed
// when the text marks one (" (in torch.mm)").
std::string errorCause(std::string_view text);
std::string errorCause(const std::exception& error);

}  // namespace StableDiffusion::runtime
