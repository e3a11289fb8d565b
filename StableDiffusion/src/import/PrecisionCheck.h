#pragma once

#include <StableDiffusion/CancellationToken.h>
#include <StableDiffusion/CheckpointImporter.h>

#include <filesystem>
#include <functional>

namespace StableDiffusion::import {

// Runs every model of an imported folder once as a first generation runs it (a text-to-image run
// of the pipeline the architecture loads, and where the folder has an image encoder, that encoder
// on the picture made, as an image-to-image run starts), so each model's first mixed-precision
// call checks it against 32-bit floats and keeps the decision beside it: each model runs once in
// each precision, the autoencoders at a quarter of their side for their own size (the decode then
// once more, at full size, in mixed precision). `carryOn` is asked between the stages of the runs; a false answer or a
// cancelled token ends the check with CheckpointImportError of kind `cancelled`. A model that
// fails to run fails the check; memory that was short only skips it (the first generation checks
// again). Nothing to do on a CPU without native bfloat16.
void checkMixedPrecision(const std::filesystem::path& folder, CheckpointArchitecture architecture,
                         const CancellationToken& cancellation, const std::function<bool()>& carryOn);

// Runs the ControlNet written at `folder` once as a generation first calls it, so its first
// mixed-precision call checks it against 32-bit floats and keeps the decision beside it. Fails
// like the checkpoints' check.
void checkControlNetPrecision(const std::filesystem::path& folder, const CancellationToken& cancellation,
                              const std::function<bool()>& carryOn);

}  // namespace StableDiffusion::import
