#pragma once

// A generated SD 1.x/2.x model folder for benchmarks: a conv UNet of about 100M parameters on
// 4 × 64 × 64 latents, a text encoder and a decoder of about 26M parameters each, with a tiny
// vocabulary. The miniature has the same layout at a size a smoke run finishes at once.

#include "testsupport/ModelFolder.h"

#include <filesystem>
#include <vector>

namespace testsupport {

struct SDBenchSize {
    int latent;                // latent height and width
    int tokens;                // prompt tokens
    int textChannels;          // text encoder width
    std::vector<int> levels;   // UNet channels at each resolution, the deepest last
    int blocks;                // feed-forward blocks at the deepest resolution
    int blockWidth;            // their inner width
    int textTableColumns;      // text encoder's pooled projection
    int decoderTableColumns;   // decoder's pooled projection
    int steps;
};

extern const SDBenchSize sdBenchRealistic;
extern const SDBenchSize sdBenchMiniature;

TinyModel sdBenchTextEncoder(const SDBenchSize& size);
TinyModel sdBenchUnet(const SDBenchSize& size);
TinyModel sdBenchDecoder(const SDBenchSize& size);

// A tokenizer of single letters (vocab.json and merges.txt) in `folder`.
void writeSDBenchTokenizer(const std::filesystem::path& folder);

// vocab.json, merges.txt, TextEncoder, Unet and VAEDecoder in `folder`.
void writeSDBenchFolder(const std::filesystem::path& folder, const SDBenchSize& size);

}  // namespace testsupport
