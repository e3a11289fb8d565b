#pragma once

// A UNet program run with ControlNet residuals it does not take itself: the controlled UNet shares
// the UNet's program file, and its description names the residual inputs. As it loads, the
// graph gains those inputs, each added to one of the tensors the down path keeps for the up path
// (in the order it keeps them) and the last to the middle block's output, where the up path
// starts. The skips are found as the list the down path appends to and the up path pops from.

#include <torch/csrc/jit/api/module.h>
#include <torch/csrc/jit/ir/ir.h>

#include <string>
#include <vector>

namespace StableDiffusion::runtime {

// The list a UNet's down path appends its skips to and its up path pops them from (the first list
// built that is both appended to and popped); null when the graph keeps none.
torch::jit::Node* unetSkipList(torch::jit::Graph& graph);

// Adds the residual inputs to `forward`'s inlined graph, after its own inputs, and the schema to
// match. Throws std::runtime_error, saying why, when the graph has no such list or keeps another
// number of skips than `skips` names.
void addControlResiduals(torch::jit::Function& forward, torch::jit::Graph& graph, const std::vector<std::string>& skips,
                         const std::string& middle);

}  // namespace StableDiffusion::runtime
