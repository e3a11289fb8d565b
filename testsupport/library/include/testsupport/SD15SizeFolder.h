#pragma once

// A model folder laid out as Stable Diffusion 1.5 is, at its real size and with random weights:
// a CLIP-L-shaped text encoder (12 layers, width 768, causal attention), the UNet of 1.5 (about
// 860M parameters: resnet blocks, transformer blocks with 8-head self- and cross-attention over
// every latent pixel, skip connections) and the VAE decoder (about 50M parameters, with its
// single-head attention at 64 x 64 and full-width blocks at 512 x 512). The weights are noise, so
// the image is too; what it measures is time and memory at the size real models have.
//
// The miniature has the same graphs at a width and size a smoke run finishes at once.

#include <filesystem>
#include <vector>

namespace testsupport {

struct SD15Size {
    std::vector<int> unetLevels;  // UNet channels at each resolution; attention on all but the last
    int heads;                    // attention heads in the UNet
    int textWidth;                // text encoder width (the UNet's context width)
    int textLayers;
    int textHeads;
    int vocabulary;               // rows of the token embedding
    std::vector<int> decoderLevels;  // VAE decoder channels, from its deepest to the image
    int latent;                   // latent side; the image is eight times larger
    int tokens;
};

extern const SD15Size sd15Size;
extern const SD15Size sd15Miniature;

// vocab.json, merges.txt, TextEncoder, Unet and VAEDecoder in `folder`.
void writeSD15SizeFolder(const std::filesystem::path& folder, const SD15Size& size);

}  // namespace testsupport
