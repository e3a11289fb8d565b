/*
 * Builds throwaway SD3 model folders for the pipeline tests and reports which models a pipeline
 * has resident. The models are short Torch programs with the input and output shapes the pipeline
 * expects, cheap to run yet sensitive to their inputs, so a mixed-up prompt, row or guidance scale
 * changes the result. Options leave out or break single parts, which lets a test see how the
 * pipeline copes. Nothing is loaded here: the folder is only written, and its path goes to the
 * pipeline's constructor.
 */
#include "testsupport/T5TokenizerFiles.h"
#include "SD3ModelFolder.h"

#include <fstream>

using namespace StableDiffusion;

namespace sd3fixtures {

namespace {

// Token states that depend on every ID, pooled as their mean, so each prompt conditions differently.
testsupport::TinyModel clipEncoder(int width, std::uint64_t seed) {
    // The IDs go from 1 × 77 to 1 × 77 × 1, and multiplying by `scale` spreads them to 1 × 77 ×
    // width. The mean over dimension 1 then leaves one pooled row of `width` values.
    return {"def forward(self, input_ids):\n"
            "    hidden = torch.sin(input_ids.unsqueeze(2) * self.scale)\n"
            "    return (hidden, torch.mean(hidden, 1))\n",
            {{"input_ids", {1, 77}}},
            {{"hidden_embeds", {1, 77, width}}, {"pooled_outputs", {1, width}}},
            {{"scale", {width}, 0, 1.0, seed}}};
}

void writeText(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }

}  // namespace

std::filesystem::path writeSD3Folder(const std::filesystem::path& folder, const FolderOptions& options) {
    std::filesystem::create_directories(folder);
    writeText(folder / "vocab.json",
              R"({"a</w>": 320, "b</w>": 321, "c</w>": 322, "!": 0, "<|startoftext|>": 49406, "<|endoftext|>": 49407})");
    // With a header and no merges, only single-letter words resolve: "a" becomes `a</w>`, ID 320.
    // Prompts in the tests therefore use just a, b and c.
    writeText(folder / "merges.txt", "#version: 0.2\n");
    // Different seeds keep the two encoders' weights apart. Their widths add up to 768 + 1280 =
    // 2048, the pooled width the transformer declares.
    testsupport::writeModelFolder(folder / "TextEncoder.mlmodelc", clipEncoder(768, 1));
    testsupport::writeModelFolder(folder / "TextEncoder2.mlmodelc", clipEncoder(1280, 2));

    const int n = options.t5TokenCount;
    if (options.t5Model) {
        // Broadcasting 1 × 1 × 1 × n IDs against 1 × 4096 × 1 × 1 weights gives the declared 1 ×
        // 4096 × 1 × n output. The mask is added in, so a wrong mask changes the states too.
        testsupport::writeModelFolder(
            folder / "TextEncoderT5.mlmodelc",
            {"def forward(self, input_ids, attention_mask):\n"
             "    return torch.cos(input_ids.reshape(1, 1, 1, -1) * self.scale) + attention_mask.reshape(1, 1, 1, -1)\n",
             {{"input_ids", {1, n}}, {"attention_mask", {1, n}}},
             {{"encoder_hidden_states", {1, 4096, 1, n}}},
             {{"scale", {1, 4096, 1, 1}, 0, 1.0, 3}}});
    }
    // The tokenizer files are switched separately from the model, so a folder can lack any one of
    // the three.
    if (options.t5Config) writeText(folder / "tokenizer_config.json", std::string(testsupport::tinyT5TokenizerConfig));
    if (options.t5Data) writeText(folder / "tokenizer.json", std::string(testsupport::tinyT5Tokenizer));

    // Guidance must matter, so the prediction depends on each row's conditioning.
    const std::vector<int> stacked{2, 16, 8, 8};
    // Text and pooled states shrink to one number per row, which shifts that row's whole
    // prediction. The reshape to -1 rows takes its count from the input, so a single row works as
    // well as the declared two. 154 positions are 77 for CLIP and 77 for T5.
    testsupport::writeModelFolder(
        folder / "MultiModalDiffusionTransformer.mlmodelc",
        {"def forward(self, latent_image_embeddings, timestep, token_level_text_embeddings, pooled_text_embeddings):\n"
         // The latents pass the tests' hook point, which counts their rows.
         "    latent_image_embeddings = testsupport.reached(latent_image_embeddings)\n"
         "    text = torch.mean(token_level_text_embeddings, [1, 2, 3]).reshape(-1, 1, 1, 1)\n"
         "    pooled = torch.mean(pooled_text_embeddings, 1).reshape(-1, 1, 1, 1)\n"
         "    return latent_image_embeddings * self.mix + text * 4.0 + pooled * 4.0 + timestep[0] * 0.0001\n",
         {{"latent_image_embeddings", stacked},
          {"timestep", {2}},
          {"token_level_text_embeddings", {2, 4096, 1, 154}},
          {"pooled_text_embeddings", {2, 2048}}},
         {{"hidden_states", stacked}},
         {{"mix", {1, 16, 1, 1}, 0, 1.0, 4}}});
    // tanh keeps the image within -1 to 1. There is no upscaling, so decoded images are 8 × 8
    // pixels.
    testsupport::writeModelFolder(folder / "VAEDecoder.mlmodelc",
                                  {"def forward(self, z):\n    return torch.tanh(z[:, 0:3])\n",
                                   {{"z", {1, 16, 8, 8}}},
                                   {{"image", {1, 3, 8, 8}}}});
    if (options.encoder) {
        // Doubling three channels gives the six declared ones, and the slice cuts 64 × 64 down to
        // 8 × 8.
        testsupport::writeModelFolder(folder / "VAEEncoder.mlmodelc",
                                      {"def forward(self, x):\n    return torch.cat([x, x], 1)[:, :, 0:8, 0:8]\n",
                                       {{"x", {1, 3, 64, 64}}},
                                       {{"latent", {1, 6, 8, 8}}}});
    }
    if (options.brokenEncoder) {
        testsupport::writeDescription(folder / "VAEEncoder.mlmodelc", {{"x", {1, 3, 64, 64}}}, {{"latent", {1, 6, 8, 8}}});
    }
    return folder;
}

std::vector<std::string> residentModels(const StableDiffusion3Pipeline& pipeline) {
    std::vector<std::string> names;
    const auto note = [&](const ManagedMLModelRef& model) {
        if (model->isResident()) names.push_back(model->modelURL().stem().string());
    };
    // The casts are to references, so an encoder of another type throws std::bad_cast instead of
    // being skipped. Tests compare the resulting order, so calls to `note` must not be rearranged.
    note(dynamic_cast<const TextEncoderXL&>(*pipeline.textEncoder()).model());
    note(dynamic_cast<const TextEncoderXL&>(*pipeline.textEncoder2()).model());
    // T5 and the VAE encoder may be absent and are tested first.
    if (pipeline.textEncoderT5()) note(dynamic_cast<const TextEncoderT5&>(*pipeline.textEncoderT5()).model());
    for (const auto& model : pipeline.mmdit().models()) note(model);
    note(pipeline.decoder().model());
    if (pipeline.encoder()) note(pipeline.encoder()->model());
    return names;
}

}  // namespace sd3fixtures
