#pragma once

// Points inside a model's graph where a prediction stops once its token is cancelled, so that a
// Cancel or a quit need not wait out a call of several seconds. A cancel point passes its tensor
// through unchanged; the token it looks at is the one of the cancellation scope of the thread
// running the call (the interpreter runs the graph's operators on the calling thread).

#include <StableDiffusion/CancellationToken.h>

#include <torch/csrc/jit/ir/ir.h>

namespace StableDiffusion::runtime {

// Puts a cancel point after every convolution and matrix product of the graph, its loops and
// branches included, and one in every iteration of every loop; returns how many. Their cost is
// that of one interpreter step each, far below the product they follow.
int insertCancelPoints(torch::jit::Graph& graph);

// Takes the cancel points out again; returns how many (for benchmarks comparing both).
int removeCancelPoints(torch::jit::Graph& graph);

// The token of the innermost cancellation scope of this thread, or null.
const CancellationToken* threadCancellation();
void setThreadCancellation(const CancellationToken* token);

// Clears this thread's record of a cancel point having stopped a call, returning what it was.
bool takeStopAtCancelPoint();

// For the runtime's own long operations (attention over many rows, a model's load): true once the
// token of this thread's scope is cancelled, and `stopAtCancellation` ends the call as a cancel
// point does. Work handed to other threads takes the token with it.
bool threadCancelled();
[[noreturn]] void stopAtCancellation();

}  // namespace StableDiffusion::runtime
