#pragma once

// The sizes of the checkpoints the fixtures write (Checkpoints.h, CheckpointFiles.h) and the names
// and shapes of their weights, apart from libtorch's types.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// The widths of an SD 1.x/2.x checkpoint: UNet channels per level (attention on every level where
// `attention` says so), the text encoder (CLIP's layout for 1.x, OpenCLIP's with fused projections
// for 2.x) and the autoencoder's channels per level.
struct SDCheckpointSize {
    std::vector<int> unetLevels;
    std::vector<bool> attention;
    int textWidth;
    int textLayers;
    int vocabulary;
    std::vector<int> autoencoderLevels;
    bool openClip = false;     // SD 2.x: OpenCLIP text encoder, linear projections in the UNet
    // SDXL: the size and crop values the UNet embeds (6 for a base, 5 for a refiner), the second
    // text encoder (OpenCLIP ViT-bigG, with its projection), transformer blocks per level. A base
    // keeps CLIP ViT-L (`textWidth`, `textLayers`) as its first encoder; a refiner has none.
    int xlTimeIds = 0;
    int textWidth2 = 0;
    int textLayers2 = 0;
    std::vector<int> depth = {};
    bool refiner = false;
};
// Stable Diffusion 1.5 at its real size (about 1.07 billion weights: 2.13 GB at 16 bits).
extern const SDCheckpointSize sd15CheckpointSize;
// SDXL base at its real size (about 3.5 billion weights: 6.9 GB at 16 bits).
extern const SDCheckpointSize sdxlCheckpointSize;
// The smallest SD 1.x layout that keeps the whole CLIP vocabulary: two levels of 32 and 64
// channels, for runs through the real pipeline in a test's time.
extern const SDCheckpointSize tinySD1CheckpointSize;
// The same tiny model with its attention on the second, quarter-size level instead of the first:
// every kind of layer still runs, and a step at 256 pixels and above costs a fraction as much.
extern const SDCheckpointSize quickSD1CheckpointSize;
// The quick model at 64 channels in its UNet and its autoencoder's two lower levels: the smallest
// whose 3 x 3 convolutions take Winograd's tiles (64 channels in and out, from 128 tiles on: both
// sizes of tile in the UNet and in the decoder at 256 pixels).
extern const SDCheckpointSize winogradSD1CheckpointSize;

// The names and shapes of every weight, in the original single-file layout.
std::vector<std::pair<std::string, std::vector<std::int64_t>>> sdCheckpointLayout(const SDCheckpointSize& size);

// SD3 (medium's layout): a transformer of `depth` joint blocks `width` wide over 2 x 2 patches of
// 16 latent channels, its position embedding on a `grid` x `grid` grid, the 16-channel
// autoencoder, CLIP ViT-L (768 wide) and OpenCLIP ViT-bigG (1280 wide) with their projections and,
// when `t5Layers` > 0, a T5 encoder 4096 wide, all as a single file carries them.
struct SD3CheckpointSize {
    int width;
    int depth;
    int grid;
    int clipLayers;
    int vocabulary;
    std::vector<int> autoencoderLevels;
    int t5Layers = 0;
    int t5Heads = 2;
    int t5FeedForward = 64;
};
std::vector<std::pair<std::string, std::vector<std::int64_t>>> sd3CheckpointLayout(const SD3CheckpointSize& size);
}  // namespace testsupport
