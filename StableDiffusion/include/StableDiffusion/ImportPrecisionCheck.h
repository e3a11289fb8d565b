#pragma once

// The import's last stage, kept apart from the importer because it runs the pipelines: callers
// that want it pass it as CheckpointImportOptions::check.

#include <StableDiffusion/CheckpointImporter.h>

namespace StableDiffusion {

// Runs every model of an imported folder once as a first generation runs it (a text-to-image run
// of the pipeline the architecture loads, and where the folder has an image encoder, that encoder
// on the picture made, as an image-to-image run starts), so each model's first mixed-precision
// call checks it against 32-bit floats and keeps the decision beside it: each model runs once in
// each precision, the autoencoders at a quarter of their side for their own size (the decode then
// once more, at full size, in mixed precision). Models in 32-bit floats decide their layers in
// 8 bits the same way, where the request's switch allows 8-bit products and the CPU has them. A ControlNet's folder runs the ControlNet (and its
// hint encoder) once as a generation first calls it. A stop ends the check as `cancelled`; a model
// that fails to run fails it; memory that was short only skips it (the first generation checks
// again). Nothing to do where importPrecisionCheckRuns(request.eightBitProducts) is false.
CheckpointCheckResult checkImportedPrecision(const CheckpointCheckRequest& request);

// Whether checkImportedPrecision has anything to do on this computer: where models run in mixed
// precision, or where they run in 32-bit floats on a CPU with byte products and the user's switch
// allows 8-bit products.
bool importPrecisionCheckRuns(bool eightBitProducts = true);

// The check an import is given: checkImportedPrecision where it runs, none elsewhere, so that an
// import says it checks the model only when it does. The import passes the same switch in its
// options (CheckpointImportOptions::eightBitProducts), which the check's request carries.
CheckpointCheck importPrecisionCheck(bool eightBitProducts = true);

}  // namespace StableDiffusion
