#pragma once

// Reader of ncnn models (a text .param graph and a .bin of weights) into a ScriptProgram. ncnn
// blobs are [C, H, W] per image, so its channel axis is our dimension 1.

#include "ScriptProgram.h"

#include <filesystem>
#include <string>

namespace BundledModels {

ScriptProgram convertNcnn(const std::string& param, const std::string& bin, const std::string& inputName);
ScriptProgram readNcnnModel(const std::filesystem::path& param, const std::filesystem::path& bin, const std::string& inputName);

}  // namespace BundledModels
