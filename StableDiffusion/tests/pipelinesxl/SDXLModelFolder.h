#pragma once

// Tiny SDXL model folders for end-to-end pipeline tests: 8 prompt tokens, a first encoder of 2
// channels and a second of 3 channels with 4 pooled values, 4 × 8 × 8 latents and 16 × 16 images.
// Every value a model emits tells where it came from: the first encoder's channels lie near 10
// and 11, the second's near 20, 21 and 22, its pooled values near 30 to 33.

#include <StableDiffusion/CGImage.h>

#include <testsupport/ModelFolder.h>

#include <filesystem>
#include <string>

namespace sdxlfixture {

constexpr int tokenCount = 8;
constexpr int firstChannels = 2;
constexpr int secondChannels = 3;
constexpr int pooledCount = 4;
constexpr int latentSize = 8;
constexpr int imageSize = 16;

enum class UnetForm { none, whole, chunked };

struct FolderOptions {
    bool firstTextEncoder = true;
    UnetForm base = UnetForm::whole;
    // Geometry values per row of the base UNet's "time_ids": 6, or 5 for a base of refiner kind.
    int baseTimeIdValues = 6;
    // The base UNet declares "time_ids" in one dimension, both rows in one ([12]).
    bool flatTimeIds = false;
    UnetForm refiner = UnetForm::none;
    bool encoder = false;
};

// Writes the tokenizer files and the chosen models.
void writeFolder(const std::filesystem::path& folder, const FolderOptions& options = {});

// Individual parts, for folders a test assembles or breaks itself.
void writeTokenizer(const std::filesystem::path& folder);
// The second text encoder ("TextEncoder2.mlmodelc"), over `tokens` tokens.
void writeSecondTextEncoder(const std::filesystem::path& modelFolder, int tokens = tokenCount);
// A UNet taking hidden states of `channels` channels and `timeIdValues` geometry values per row,
// declared [2, timeIdValues], or [2 × timeIdValues] when `flatTimeIds`. `sign` sets its character:
// the base and the refiner pull the latents in opposite directions.
void writeWholeUnet(const std::filesystem::path& modelFolder, int channels, int timeIdValues, float sign,
                    bool flatTimeIds = false);
void writeUnetChunks(const std::filesystem::path& chunk1, const std::filesystem::path& chunk2, int channels,
                     int timeIdValues, float sign, bool flatTimeIds = false);
// A model folder whose program cannot be loaded.
void writeBrokenModel(const std::filesystem::path& modelFolder);

// A solid image of the fixture's size.
StableDiffusion::CGImage solidImage(std::uint8_t red, std::uint8_t green, std::uint8_t blue);

}  // namespace sdxlfixture
