#pragma once

// UNet programs written before sizes of any multiple of 8 doubled the side at each upsampling, so
// at a side the down path halved unevenly (75 latent cells: 38, 19, 10) the doubled tensor (20)
// no longer matched the skip it is joined to (19). As such a program loads, each of those
// upsamplings is made to take the size of the skip the up path pops next, as programs written now
// do. At the sizes the old programs ran at (sides the down path halves evenly) the two give the
// same tensors, so what was recorded for those sizes (kernels, precision decisions) still holds.

#include <torch/csrc/jit/ir/ir.h>

namespace StableDiffusion::runtime {

// Rewrites, in `graph` (inlined), each aten::upsample_nearest2d to twice its input's height and
// width into one to the height and width of the last tensor of the skip list (the list the down
// path appends to and the up path pops from). Graphs without such a list are left alone (an
// autoencoder's upsamplings double by design). Returns the number rewritten.
int upsampleToSkipSizes(torch::jit::Graph& graph);

}  // namespace StableDiffusion::runtime
