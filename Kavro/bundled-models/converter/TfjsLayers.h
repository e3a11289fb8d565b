#pragma once

// TF.js "layers" models (see TfjsModel.h) as a ScriptProgram working on [N, C, H, W] tensors, the
// layout our runtime feeds. Keras works channels-last, so kernels are transposed on the way and
// channel-axis operations are mapped to dimension 1.

#include "ScriptProgram.h"
#include "TfjsModel.h"

#include <string>

namespace BundledModels {

// The model as a program with one input named `inputName`; its result is the model's output.
ScriptProgram convertTfjs(const TfjsModel& model, const std::string& inputName);

}  // namespace BundledModels
