/*
 * Builds small model folders on disk for the pipeline tests. Each model is a short PyTorch forward
 * function assembled as text, paired with its input and output shapes and passed to testsupport to
 * be written. writeFolder puts a whole folder together from the options, while the smaller writers
 * can replace or break one part of it. The base and the refiner share one UNet body and differ in
 * the sign, channel count and geometry width they are given.
 */
#include "SDXLModelFolder.h"

#include <fstream>
#include <vector>

namespace sdxlfixture {

namespace fs = std::filesystem;
using testsupport::Feature;
using testsupport::TinyModel;

namespace {

void writeText(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// The encoders see the token IDs scaled down, so each channel stays near its marker value.
TinyModel textEncoder(const std::vector<float>& channelMarkers, bool pooled, int tokens = tokenCount) {
    // One expression per channel: markers 10 and 11 give "x + 10.000000, x + 11.000000". Stacking
    // them on axis 2 turns the [1, tokens] input into [1, tokens, 2].
    std::string stack;
    for (float marker : channelMarkers) {
        stack += std::string(stack.empty() ? "" : ", ") + "x + " + std::to_string(marker);
    }
    std::string source =
        "def forward(self, input_ids):\n"
        "    x = input_ids / 100000.0\n"
        "    hidden = torch.stack([" + stack + "], 2)\n"
        "    s = x.sum(1, keepdim=True)\n";
    // With `pooled`, s sums the scaled IDs over all tokens, so the four values depend on the whole
    // prompt. Otherwise the pooled output is the first token's channels, which is why its declared
    // width follows the channel count.
    source += pooled ? "    pooled = torch.cat([s + 30.0, s + 31.0, s + 32.0, s + 33.0], 1)\n"
                     : "    pooled = hidden[:, 0, :]\n";
    source += "    return (hidden, pooled)\n";
    const int channels = static_cast<int>(channelMarkers.size());
    return {source,
            {{"input_ids", {1, tokens}}},
            {{"hidden_embeds", {1, tokens, channels}}, {"pooled_outputs", {1, pooled ? pooledCount : channels}}}};
}

// Two rows per call, the negative prompt's and the prompt's. Six geometry values are declared as
// [2, 6], or as [12] when flat, which the body's view(2, -1) turns back into two rows.
std::vector<Feature> unetInputs(int channels, int timeIdValues, bool flatTimeIds) {
    return {{"sample", {2, 4, latentSize, latentSize}},
            {"timestep", {2}},
            {"encoder_hidden_states", {2, channels, 1, tokenCount}},
            {"text_embeds", {2, pooledCount}},
            {"time_ids", flatTimeIds ? std::vector<int>{2 * timeIdValues} : std::vector<int>{2, timeIdValues}}};
}

// Everything the UNet is given moves its prediction, so a wrong row or a lost input shows in the
// images. The timestep term is added last in both forms, which keeps whole and chunked equal.
std::string unetBody(float sign, bool flatTimeIds) {
    // The sample passes the tests' hook point, which counts its rows. Flat geometry holds both rows.
    return "    sample = testsupport.reached(sample)\n" +
           std::string(flatTimeIds ? "    time_ids = time_ids.view(2, -1)\n" : "") +
           "    cond = encoder_hidden_states.mean(dim=[1, 2, 3]) * 0.01 + text_embeds.mean(dim=1) * 0.001"
           " + time_ids.mean(dim=1) * 0.0001\n"
           "    h = sample * " + std::to_string(sign * 0.5f) + " + cond.view(-1, 1, 1, 1)\n";
}

const char* const unetSignature =
    "def forward(self, sample, timestep, encoder_hidden_states, text_embeds, time_ids):\n";

}  // namespace

void writeTokenizer(const fs::path& folder) {
    fs::create_directories(folder);
    // There are no merge rules, so the vocabulary has to hold whole words: prompts that reach an
    // encoder keep to the letters a, b and c.
    writeText(folder / "merges.txt", "#version: 0.2\n");
    writeText(folder / "vocab.json",
              R"({"!": 0, "a</w>": 1, "b</w>": 2, "c</w>": 3, "<|startoftext|>": 49406, "<|endoftext|>": 49407})");
}

void writeSecondTextEncoder(const fs::path& modelFolder, int tokens) {
    testsupport::writeModelFolder(modelFolder, textEncoder({20, 21, 22}, true, tokens));
}

void writeWholeUnet(const fs::path& modelFolder, int channels, int timeIdValues, float sign, bool flatTimeIds) {
    testsupport::writeModelFolder(modelFolder,
                                  {std::string(unetSignature) + unetBody(sign, flatTimeIds) +
                                       "    return h + timestep.view(-1, 1, 1, 1) * 0.0001\n",
                                   unetInputs(channels, timeIdValues, flatTimeIds),
                                   {{"noise_pred", {2, 4, latentSize, latentSize}}}});
}

void writeUnetChunks(const fs::path& chunk1, const fs::path& chunk2, int channels, int timeIdValues, float sign,
                     bool flatTimeIds) {
    // The first chunk's output and the second chunk's input are both named h and share one shape,
    // so they have to change together.
    testsupport::writeModelFolder(chunk1, {std::string(unetSignature) + unetBody(sign, flatTimeIds) + "    return h\n",
                                           unetInputs(channels, timeIdValues, flatTimeIds),
                                           {{"h", {2, 4, latentSize, latentSize}}}});
    testsupport::writeModelFolder(chunk2, {"def forward(self, h, timestep):\n"
                                           "    return h + timestep.view(-1, 1, 1, 1) * 0.0001\n",
                                           {{"h", {2, 4, latentSize, latentSize}}, {"timestep", {2}}},
                                           {{"noise_pred", {2, 4, latentSize, latentSize}}}});
}

void writeBrokenModel(const fs::path& modelFolder) {
    testsupport::writeDescription(modelFolder, {{"x", {1}}}, {{"y", {1}}});
}

void writeFolder(const fs::path& folder, const FolderOptions& options) {
    writeTokenizer(folder);
    if (options.firstTextEncoder) {
        testsupport::writeModelFolder(folder / "TextEncoder.mlmodelc", textEncoder({10, 11}, false));
    }
    writeSecondTextEncoder(folder / "TextEncoder2.mlmodelc");

    // A base with 5 geometry values is fed by the second encoder alone and takes 3 channels; with
    // any other count it takes both encoders' 2 + 3 = 5.
    const int baseChannels = options.baseTimeIdValues == 5 ? secondChannels : firstChannels + secondChannels;
    if (options.base == UnetForm::whole) {
        writeWholeUnet(folder / "Unet.mlmodelc", baseChannels, options.baseTimeIdValues, 1.0f, options.flatTimeIds);
    } else if (options.base == UnetForm::chunked) {
        writeUnetChunks(folder / "UnetChunk1.mlmodelc", folder / "UnetChunk2.mlmodelc", baseChannels,
                        options.baseTimeIdValues, 1.0f, options.flatTimeIds);
    }
    if (options.refiner == UnetForm::whole) {
        // The sign of -1 makes the refiner scale the sample by -0.5 where the base scales it by
        // 0.5, so the images show which of the two ran.
        writeWholeUnet(folder / "UnetRefiner.mlmodelc", secondChannels, 5, -1.0f);
    } else if (options.refiner == UnetForm::chunked) {
        writeUnetChunks(folder / "UnetRefinerChunk1.mlmodelc", folder / "UnetRefinerChunk2.mlmodelc", secondChannels,
                        5, -1.0f);
    }

    // Three of the four latent channels become the colour planes, squeezed by tanh into -1 to 1,
    // and each cell is repeated over 2 × 2 pixels: 8 cells a side fill 16 pixels. The fourth
    // channel has no effect on the image.
    testsupport::writeModelFolder(folder / "VAEDecoder.mlmodelc",
                                  {"def forward(self, z):\n"
                                   "    x = torch.tanh(z[:, 0:3, :, :])\n"
                                   "    return x.repeat_interleave(2, dim=2).repeat_interleave(2, dim=3)\n",
                                   {{"z", {1, 4, latentSize, latentSize}}},
                                   {{"image", {1, 3, imageSize, imageSize}}}});
    if (options.encoder) {
        // Mean: the image averaged over 2 × 2 blocks, its red plane twice; a tiny variance.
        testsupport::writeModelFolder(folder / "VAEEncoder.mlmodelc",
                                      {"def forward(self, x):\n"
                                       "    p = x.view(1, 3, 8, 2, 8, 2).mean(dim=[3, 5])\n"
                                       "    mean = torch.cat([p, p[:, 0:1]], 1)\n"
                                       "    return torch.cat([mean, torch.zeros_like(mean) - 20.0], 1)\n",
                                       {{"x", {1, 3, imageSize, imageSize}}},
                                       {{"latent_dist", {1, 8, latentSize, latentSize}}}});
    }
}

StableDiffusion::CGImage solidImage(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    StableDiffusion::CGImage image(imageSize, imageSize);
    for (int y = 0; y < imageSize; ++y) {
        for (int x = 0; x < imageSize; ++x) image.setPixel(x, y, red, green, blue, 255);
    }
    return image;
}

}  // namespace sdxlfixture
