#pragma once

// Tiny SD 1.x/2.x model folders for end-to-end pipeline tests: 8 prompt tokens of 4 channels,
// 4 × 8 × 8 latents and 16 × 16 images. Each model is simple enough that a test can tell what
// went in from what comes out.

#include <StableDiffusion/CGImage.h>

#include "testsupport/ModelFolder.h"

#include <filesystem>
#include <string>
#include <vector>

namespace sdfixture {

constexpr int tokenCount = 8;
constexpr int imageSize = 16;

// The model of a folder whose first input passes through testsupport::ModelHook's point.
enum class Marked { none, unet, controlNet, hintEncoder };

struct FolderOptions {
    // "Unet.mlmodelc", or "UnetChunk1.mlmodelc" and "UnetChunk2.mlmodelc" in its place.
    bool chunkedUnet = false;
    // Each name gets "controlnet/<name>.mlmodelc" and the folder a "ControlledUnet.mlmodelc".
    std::vector<std::string> controlNets;
    bool encoder = false;
    bool safetyChecker = false;
    // The checker judges an image unsafe when its normalised mean exceeds this.
    float unsafeAbove = 1.0f;
    // Each ControlNet with its hint encoder apart ("HintEncoder.mlmodelc" inside it), as imports
    // make them now; otherwise whole, taking the control image at every step.
    bool hintEncoderApart = false;
    Marked marked = Marked::none;
    // The model's own size: the fixture's 16 (2 pixels to a latent), or a multiple of 64 with 8
    // pixels to a latent, as real models have (from 128 on, it also runs at other sizes).
    int imageSide = imageSize;
};

// Writes tokenizer files, text encoder, UNet(s), decoder and the chosen optional models.
void writeFolder(const std::filesystem::path& folder, const FolderOptions& options = {});

// Individual parts, for folders a test wants to assemble or break itself.
void writeTokenizer(const std::filesystem::path& folder);
void writeWholeUnet(const std::filesystem::path& modelFolder, int latentSide = imageSize / 8, bool marked = false);
void writeUnetChunks(const std::filesystem::path& chunk1, const std::filesystem::path& chunk2);

// A solid image of the fixture's size.
StableDiffusion::CGImage solidImage(std::uint8_t red, std::uint8_t green, std::uint8_t blue);

}  // namespace sdfixture
