#pragma once

// What a checkpoint holds and how to convert it: its files opened and its weights named as the
// original single-file layout names them, the architecture read from the keys and the shapes, and
// every refusal said before anything is written.

#include <StableDiffusion/CheckpointImporter.h>

#include "import/CheckpointWeights.h"
#include "import/ModelGraphs.h"
#include "weights/WeightNames.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace StableDiffusion::import {

struct CheckpointLayout {
    CheckpointWeights weights;
    CheckpointArchitecture architecture = CheckpointArchitecture::stableDiffusion1;
    TextEncoderShape text{};
    TextEncoderShape text2{};  // SDXL's second (OpenCLIP ViT-bigG) encoder
    UnetShape unet{};
    int imageSize = 512;
    int defaultImageSize = 512;
    bool hasImageEncoder = false;
    CheckpointKind kind = CheckpointKind::standard;
    bool inpainting = false;
    // A ControlNet, written as one compiled model rather than a model folder.
    bool controlNet = false;
    // A control LoRA: kept as it is, its ControlNet made with each model it runs with.
    bool controlLoRA = false;
    // What the model predicts, whether its noise schedule ends at zero SNR, and why the import
    // thinks so, as the summary says it.
    PredictionType prediction = PredictionType::epsilon;
    bool zeroTerminalSNR = false;
    std::string predictionReason;
    bool predictionOpen = false;
    // SD3: whether the T5 encoder is written, with its tokenizer files, and why not.
    bool hasT5 = false;
    bool transformerScaleFirst = false;
    std::filesystem::path t5Tokenizer;
    std::string note;
    std::filesystem::path vocabulary;
    std::filesystem::path merges;
};

// A `.safetensors` file or a folder in the multi-folder layout. Throws CheckpointImportError.
CheckpointLayout readCheckpointLayout(const std::filesystem::path& input, const CheckpointImportOptions& options);

}  // namespace StableDiffusion::import
