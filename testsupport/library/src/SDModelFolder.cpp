/*
 * Writes small model folders whose outputs can be worked out by hand, so that a mistake in how a
 * pipeline joins the models changes the picture. writeFolder reads the options, derives the latent
 * side and the pixels per latent, and writes the models asked for with shapes that fit together.
 * The UNet variants share two pieces of script, which keeps whole, chunked and controlled forms
 * the same function. Models chosen by the marked option pass an input through a hook before using
 * it.
 */
#include "testsupport/SDModelFolder.h"

#include <fstream>
#include <stdexcept>

namespace sdfixture {

namespace fs = std::filesystem;
using testsupport::Feature;
using testsupport::TinyModel;
using testsupport::writeModelFolder;

namespace {

// The latents' side the models are declared at: the model's own size over 8.
Feature sampleOf(int latentSide) { return {"sample", {2, 4, latentSide, latentSide}}; }
Feature noiseOf(int latentSide) { return {"noise_pred", {2, 4, latentSide, latentSide}}; }
const Feature timestep{"timestep", {2}};
// The width 4 matches the last dimension of the text encoder's output below.
const Feature hiddenStates{"encoder_hidden_states", {2, 4, 1, tokenCount}};

// Each row's prediction mixes its own sample, its own prompt row and the timestep, so a swapped
// row or a wrong timestep shows in the images.
const char* unetBody =
    "    a = sample * 0.5 + encoder_hidden_states.mean([1, 2, 3], True)\n";
// Kept apart from the body so that other lines can go between them: the chunks are cut here and
// the controlled UNet adds its residual here. A timestep of 1000 lowers the prediction by 0.1.
const char* unetTail = "    return a - timestep.view(-1, 1, 1, 1) * 0.0001\n";

// The model's first input passed through the tests' hook point, where the folder marks that model.
std::string marking(bool marked, const std::string& input) {
    // An unmarked model gets an empty string, so its script has no trace of the hook.
    return marked ? "    " + input + " = testsupport.reached(" + input + ")\n" : "";
}

// Throws when the stream has failed. A file that could not be opened also ends here, because the
// failed open leaves the stream in that state.
void writeText(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

// Letters take ids 2 to 53 in pairs, the plain form before the one that ends a word. With no merge
// rules a word becomes one token per letter, which makes token counts easy to predict.
void writeTokenizer(const fs::path& folder) {
    fs::create_directories(folder);
    std::string vocabulary = R"({"<|startoftext|>": 0, "<|endoftext|>": 1)";
    int id = 2;
    for (char c = 'a'; c <= 'z'; ++c) {
        vocabulary += ", \"" + std::string(1, c) + "\": " + std::to_string(id++);
        vocabulary += ", \"" + std::string(1, c) + "</w>\": " + std::to_string(id++);
    }
    vocabulary += "}";
    writeText(folder / "vocab.json", vocabulary);
    writeText(folder / "merges.txt", "#version: 0.2\n");
}

// Batch row 0 and row 1 are computed apart: the mean runs over the last three dimensions and
// leaves one number per prompt row, which is added to half of that row's sample.
void writeWholeUnet(const fs::path& modelFolder, int latentSide, bool marked) {
    writeModelFolder(modelFolder, TinyModel{std::string("def forward(self, sample, timestep, encoder_hidden_states):\n") +
                                                marking(marked, "sample") + unetBody + unetTail,
                                            {sampleOf(latentSide), timestep, hiddenStates},
                                            {noiseOf(latentSide)}});
}

// Both chunks are declared at 8 latents and carry no mark, so they go with the fixture's own image
// size.
void writeUnetChunks(const fs::path& chunk1, const fs::path& chunk2) {
    // The same function as the whole model, cut after its first line.
    writeModelFolder(chunk1, TinyModel{std::string("def forward(self, sample, timestep, encoder_hidden_states):\n") +
                                           unetBody + "    return a\n",
                                       {sampleOf(8), timestep, hiddenStates},
                                       {{"a", {2, 4, 8, 8}}}});
    // The second chunk needs the timestep again, because its term is applied after the cut; the
    // text has already been mixed into a.
    writeModelFolder(chunk2, TinyModel{std::string("def forward(self, a, timestep):\n") + unetTail,
                                       {{"a", {2, 4, 8, 8}}, timestep},
                                       {noiseOf(8)}});
}

void writeFolder(const fs::path& folder, const FolderOptions& options) {
    // The fixture's own size keeps its 8 latents (2 pixels each); a larger one has the real models'
    // 8 pixels to a latent.
    const int latent = options.imageSide == imageSize ? 8 : options.imageSide / 8;
    // Pixels per latent along one side, kept as text to be spliced into the pooling and repeating
    // calls: a side of 512 has 64 latents and a scale of 8.
    const std::string scale = std::to_string(options.imageSide / latent);
    const Feature sample = sampleOf(latent);
    const Feature residual{"mid_block_res_sample", {2, 4, latent, latent}};
    const Feature noise = noiseOf(latent);
    // Also creates the folder, so it runs before the models are written.
    writeTokenizer(folder);
    // Each token's row is its id times 0.01 times the same four weights, so different prompts give
    // different hidden states.
    writeModelFolder(folder / "TextEncoder.mlmodelc",
                     TinyModel{"def forward(self, input_ids):\n"
                               "    return (input_ids * 0.01).unsqueeze(2) * self.w\n",
                               {{"input_ids", {1, tokenCount}}},
                               {{"last_hidden_state", {1, tokenCount, 4}}},
                               {{"w", {4}, 0, 1.0, 7}}});

    // The folder gets either the two chunks or the whole UNet, not both.
    if (options.chunkedUnet) {
        writeUnetChunks(folder / "UnetChunk1.mlmodelc", folder / "UnetChunk2.mlmodelc");
    } else {
        writeWholeUnet(folder / "Unet.mlmodelc", latent, options.marked == Marked::unet);
    }

    // The controlled UNet is written beside the plain or chunked one and only when there are
    // control nets to feed it. Its residual has the shape of the sample and is added before the
    // timestep term.
    if (!options.controlNets.empty()) {
        writeModelFolder(folder / "ControlledUnet.mlmodelc",
                         TinyModel{std::string("def forward(self, sample, timestep, encoder_hidden_states, "
                                               "mid_block_res_sample):\n") +
                                       marking(options.marked == Marked::unet, "sample") + unetBody +
                                       "    a = a + mid_block_res_sample\n" + unetTail,
                                   {sample, timestep, hiddenStates, residual},
                                   {noise}});
        // Doubles with each name in the list, giving 0.1, 0.2, 0.4 and so on. Sums of different
        // nets therefore differ, and a missing, repeated or exchanged net shows in the result.
        float weight = 0.1f;
        // The same function whole or with its hint encoder apart: the image's features are its
        // colours averaged over the pixels of each latent.
        const std::string embedding = "torch.avg_pool2d(controlnet_cond, [" + scale + ", " + scale + "]).mean(1, True)";
        const std::string controlNetMark = marking(options.marked == Marked::controlNet, "sample");
        for (const auto& name : options.controlNets) {
            const fs::path model = folder / "controlnet" / (name + ".mlmodelc");
            // The two forms differ in where the image is pooled. The whole net takes the image in
            // a batch of 2; the other takes the finished features. In both, the single feature
            // channel is repeated to 4 to fit the residual, and sample * 0.0 keeps the sample, and
            // with it the mark, part of the computation without changing finite results.
            if (!options.hintEncoderApart) {
                writeModelFolder(model, TinyModel{"def forward(self, sample, timestep, encoder_hidden_states, controlnet_cond):\n" +
                                                      controlNetMark + "    c = " + embedding + "\n"
                                                      "    return c.repeat(1, 4, 1, 1) * self.k + sample * 0.0\n",
                                                  {sample, timestep, hiddenStates, {"controlnet_cond", {2, 3, options.imageSide, options.imageSide}}},
                                                  {residual},
                                                  {{"k", {1}, weight}}});
            } else {
                writeModelFolder(model, TinyModel{"def forward(self, sample, timestep, encoder_hidden_states, controlnet_hint):\n" +
                                                      controlNetMark +
                                                      "    return controlnet_hint.repeat(1, 4, 1, 1) * self.k + sample * 0.0\n",
                                                  {sample, timestep, hiddenStates, {"controlnet_hint", {2, 1, latent, latent}}},
                                                  {residual},
                                                  {{"k", {1}, weight}}});
                // The hint encoder lives inside its control net's own folder and works on a batch
                // of 1, while the net expects the hint in a batch of 2. Its mark has an effect
                // only in this form.
                writeModelFolder(model / "HintEncoder.mlmodelc",
                                 TinyModel{"def forward(self, controlnet_cond):\n" +
                                               marking(options.marked == Marked::hintEncoder, "controlnet_cond") +
                                               "    return " + embedding + "\n",
                                           {{"controlnet_cond", {1, 3, options.imageSide, options.imageSide}}},
                                           {{"controlnet_hint", {1, 1, latent, latent}}}});
            }
            weight *= 2;
        }
    }

    // The first three latent channels serve as colours, each latent is repeated into a block of
    // scale x scale pixels, and tanh keeps the values between -1 and 1. The fourth channel is
    // ignored.
    writeModelFolder(folder / "VAEDecoder.mlmodelc",
                     TinyModel{"def forward(self, z):\n"
                               "    x = z[:, 0:3]\n"
                               "    x = torch.repeat_interleave(torch.repeat_interleave(x, " + scale + ", 2), " + scale + ", 3)\n"
                               "    return torch.tanh(x)\n",
                               {{"z", {1, 4, latent, latent}}},
                               {{"image", {1, 3, options.imageSide, options.imageSide}}}});

    // The encoder averages each block of pixels and repeats the first colour to fill four
    // channels; four more hold the constant -4, which makes the declared 8. The decoder reads the
    // colours from the first three, so a plain image keeps its hue order through both.
    if (options.encoder) {
        writeModelFolder(folder / "VAEEncoder.mlmodelc",
                         TinyModel{"def forward(self, image):\n"
                                   "    m = torch.avg_pool2d(image, [" + scale + ", " + scale + "])\n"
                                   "    mean = torch.cat([m, m[:, 0:1]], 1)\n"
                                   "    return torch.cat([mean, torch.zeros_like(mean) - 4.0], 1)\n",
                                   {{"image", {1, 3, options.imageSide, options.imageSide}}},
                                   {{"latent_dist", {1, 8, latent, latent}}}});
    }

    // Reports 1 when the mean of clip_input is strictly above unsafeAbove and 0 otherwise, so a
    // test picks the verdict through the threshold. The other two inputs are declared but don't
    // affect the answer.
    if (options.safetyChecker) {
        writeModelFolder(folder / "SafetyChecker.mlmodelc",
                         TinyModel{"def forward(self, clip_input, adjustment, images):\n"
                                   "    return (clip_input.mean().reshape([1]) > self.threshold).float()\n",
                                   {{"clip_input", {1, 3, 8, 8}}, {"adjustment", {1}}, {"images", {1, 512, 512, 3}, "float16"}},
                                   {{"has_nsfw_concepts", {1}}},
                                   {{"threshold", {1}, options.unsafeAbove}}});
    }
}

// The image has the fixture's own side and full opacity. Being one flat colour, it averages to
// that same colour in any pooling block.
StableDiffusion::CGImage solidImage(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    StableDiffusion::CGImage image(imageSize, imageSize);
    for (int y = 0; y < imageSize; ++y) {
        for (int x = 0; x < imageSize; ++x) image.setPixel(x, y, red, green, blue, 255);
    }
    return image;
}

}  // namespace sdfixture
