#pragma once

// The TorchScript writer the converter shares with the checkpoint importer.

#include <import/ScriptProgram.h>

namespace BundledModels {

using StableDiffusion::import::FeatureDescription;
using StableDiffusion::import::floatLiteral;
using StableDiffusion::import::halfToFloat;
using StableDiffusion::import::intList;
using StableDiffusion::import::ScriptProgram;
using StableDiffusion::import::writeCompiledModel;

}  // namespace BundledModels
