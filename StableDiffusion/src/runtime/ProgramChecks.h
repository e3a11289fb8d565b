#pragma once

// The door every model program passes through. A model.pt comes from servers and strangers, and a
// program is code: before any of it is compiled or run, its archive is read for what it holds
// (records of bounded size, nothing that runs while it is read, every tensor inside the data
// stored for it), then it is compiled and held to the operation allow-list, and its forward graph
// is made safe to hand the caller's arrays to.

#include <StableDiffusion/MLModel.h>

#include <torch/script.h>

#include <cstdint>
#include <filesystem>

namespace StableDiffusion::runtime {

// What the checks inflate of an archive besides its weights (code, pickles, debug tables): no
// program needs records near these sizes, and a compressed record can claim a thousand times its
// size in the file.
inline constexpr std::uint64_t largestProgramRecord = 64u << 20;
inline constexpr std::uint64_t largestProgramText = 256u << 20;

struct CheckedProgram {
    torch::jit::Module module;
    // Whether the program writes into a tensor in place: it is then handed copies of its inputs,
    // never the caller's own arrays.
    bool writesInPlace = false;
};

// Reads `folder`/model.pt once every check has passed, its forward graph inlined and every
// allocation it leaves uninitialised filled with zeros. Throws MLModelError: `programUnreadable`
// (not an archive, corrupt, or a program the runtime cannot compile), `programRefused` (what the
// checks refuse, named), `cancelled` (the thread's token, between records).
CheckedProgram readCheckedProgram(const std::filesystem::path& folder);

MLModelError cancelledLoad(const std::filesystem::path& folder);

}  // namespace StableDiffusion::runtime
