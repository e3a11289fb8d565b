// What the SD3 pipeline costs beyond its models, and what its model-free latent preview costs
// next to a decode.
//
// The model folder is generated: a patch transformer of about 100M parameters on 16 × 64 × 64
// latents, two CLIP encoders and a T5 encoder at their real widths, and a small decoder. A smoke
// run (a minimum time below 0.1 s, as CI uses) builds a miniature transformer and decoder.

#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/StableDiffusion3Pipeline.h>

#include <testsupport/ModelFolder.h>

#include "PipelineOverhead.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace Pipeline3Bench {

using namespace StableDiffusion;
using testsupport::Parameter;
using testsupport::TinyModel;
using pipelinebench::median;
using pipelinebench::now;
using pipelinebench::ramp;

namespace {

// Read through size() when the model folder is first built and again for each request and replay
// input, so it must be settled before the first benchmark runs and stay unchanged after.
bool smokeRun = false;

// `latent` must be a multiple of `patch`, because the generated reshapes need latent / patch ×
// patch to give `latent` back: 64 / 8 = 8 patches a side, or 8 / 4 = 2 in the miniature.
struct Size {
    int latent;      // latent height and width
    int patch;       // transformer patch side
    int width;       // transformer width
    int blocks;      // feed-forward blocks
    int blockWidth;  // their inner width
    int steps;
};

// The blocks hold most of the weight: 11 × 2 × 1024 × 4096 is about 92.3M parameters, and the four
// input and output projections bring the total to about 100.7M.
const Size realistic{64, 8, 1024, 11, 4096, 20};
const Size miniature{8, 4, 32, 1, 64, 2};

const Size& size() { return smokeRun ? miniature : realistic; }

// Sequence length of the CLIP and T5 inputs alike. The transformer's text input is 154 long, twice
// this, so the two must change together.
constexpr int tokens = 77;

// The scale falls with the square root of the inputs summed, 1/64 for a fan-in of 4096, so that
// activations keep a similar size whatever the layer's width.
Parameter uniform(const std::string& name, std::vector<std::int64_t> shape, std::int64_t fanIn, std::uint64_t seed) {
    return {name, std::move(shape), 0, 1.0 / std::sqrt(static_cast<double>(fanIn)), seed};
}

std::string str(int v) { return std::to_string(v); }

// There is no lookup table: each id, scaled by 0.001, multiplies one shared embedding vector, so
// the model accepts any id. The returned tuple follows the order of the declared outputs. It uses
// `seed` and `seed + 1`, so callers space their seeds by two.
TinyModel clipEncoder(int c, std::uint64_t seed) {
    return TinyModel{"def forward(self, input_ids):\n"
                     "    h = torch.tanh(torch.matmul((input_ids * 0.001).unsqueeze(2) * self.embedding, self.w))\n"
                     "    return (h, h.mean(1))\n",
                     {{"input_ids", {1, tokens}}},
                     {{"hidden_embeds", {1, tokens, c}}, {"pooled_outputs", {1, c}}},
                     {uniform("embedding", {c}, 1, seed), uniform("w", {c, c}, c, seed + 1)}};
}

// The mask is declared as an input but takes no part in the result. The last line turns (1, 77,
// 4096) into the channels-first (1, 4096, 1, 77) that the output declares.
TinyModel t5Encoder() {
    return TinyModel{"def forward(self, input_ids, attention_mask):\n"
                     "    h = (input_ids * 0.001).unsqueeze(2) * self.embedding\n"
                     "    h = torch.tanh(torch.matmul(h, self.w))\n"
                     "    return h.transpose(1, 2).unsqueeze(2)\n",
                     {{"input_ids", {1, tokens}}, {"attention_mask", {1, tokens}}},
                     {{"encoder_hidden_states", {1, 4096, 1, tokens}}},
                     {uniform("embedding", {4096}, 1, 5), uniform("w", {4096, 4096}, 4096, 6)}};
}

// Patches in, the text and timestep added, a stack of feed-forward blocks (where a real
// transformer's parameters live), patches out.
TinyModel transformer(const Size& s) {
    // For the realistic size this gives an 8 × 8 grid with 16 × 8 × 8 = 1024 features a patch; for
    // the miniature, a 2 × 2 grid with 256.
    const int grid = s.latent / s.patch, patchFeatures = 16 * s.patch * s.patch;
    // The pooled width of 2048 is the two CLIP widths side by side, 768 + 1280; the text width of
    // 4096 is T5's.
    std::vector<Parameter> parameters{uniform("w_in", {patchFeatures, s.width}, patchFeatures, 10),
                                      uniform("text", {4096, s.width}, 4096, 11),
                                      uniform("pooled", {2048, s.width}, 2048, 12),
                                      uniform("w_out", {s.width, patchFeatures}, s.width, 13)};
    // Sizes are written into the source as literals, so the model takes exactly this latent size
    // and a batch of two. The permute brings the two grid axes together ahead of channel and patch
    // axes, making one row per patch. Text is averaged over its tokens, so one conditioning vector
    // per batch entry is added to each patch.
    std::string body =
        "def forward(self, latent_image_embeddings, timestep, token_level_text_embeddings, pooled_text_embeddings):\n"
        "    x = latent_image_embeddings.reshape(2, 16, " + str(grid) + ", " + str(s.patch) + ", " + str(grid) + ", " +
        str(s.patch) + ")\n"
        "    x = x.permute(0, 2, 4, 1, 3, 5).reshape(2, " + str(grid * grid) + ", " + str(patchFeatures) + ")\n"
        "    c = torch.matmul(token_level_text_embeddings.mean([2, 3]), self.text)\n"
        "    c = c + torch.matmul(pooled_text_embeddings, self.pooled) + timestep.view(2, 1) * 0.001\n"
        "    h = torch.matmul(x, self.w_in) + c.unsqueeze(1)\n";
    // Starts clear of seeds 10 to 13 above, so no two parameters of this model share one; 11
    // blocks use 20 to 41.
    std::uint64_t seed = 20;
    // The names in the body and in the parameter list must match. The index keeps `w_in0` apart
    // from the input projection `w_in`. A realistic block adds 2 × 1024 × 4096, about 8.4M
    // parameters.
    for (int i = 0; i < s.blocks; ++i) {
        const std::string k = str(i);
        body += "    h = h + torch.matmul(torch.silu(torch.matmul(h, self.w_in" + k + ")), self.w_out" + k + ")\n";
        parameters.push_back(uniform("w_in" + k, {s.width, s.blockWidth}, s.width, seed++));
        parameters.push_back(uniform("w_out" + k, {s.blockWidth, s.width}, s.blockWidth, seed++));
    }
    // Undoes the patching: (2, grid, grid, 16, patch, patch) is permuted so that each grid axis
    // stands next to its patch axis again, then merged to the latent's height and width.
    body += "    x = torch.matmul(h, self.w_out).reshape(2, " + str(grid) + ", " + str(grid) + ", 16, " + str(s.patch) +
            ", " + str(s.patch) + ")\n"
            "    return x.permute(0, 3, 1, 4, 2, 5).reshape(2, 16, " + str(s.latent) + ", " + str(s.latent) + ")\n";
    const std::vector<int> latentShape{2, 16, s.latent, s.latent};
    return TinyModel{body,
                     {{"latent_image_embeddings", latentShape},
                      {"timestep", {2}},
                      {"token_level_text_embeddings", {2, 4096, 1, 154}},
                      {"pooled_text_embeddings", {2, 2048}}},
                     {{"hidden_states", latentShape}},
                     parameters};
}

// Both convolutions pad by one and keep their input's size, so the upsampling alone makes the
// image eight times larger: 64 becomes 512, or 8 becomes 64. The fan-ins are input channels times
// the 3 × 3 kernel, 16 × 9 = 144 and 32 × 9 = 288.
TinyModel decoderModel(const Size& s) {
    const int side = s.latent * 8;
    return TinyModel{"def forward(self, z):\n"
                     "    x = torch.silu(torch.conv2d(z, self.w_in, self.b_in, [1, 1], [1, 1]))\n"
                     "    x = torch.upsample_nearest2d(x, [" + str(side) + ", " + str(side) + "])\n"
                     "    return torch.tanh(torch.conv2d(x, self.w_out, self.b_out, [1, 1], [1, 1]))\n",
                     {{"z", {1, 16, s.latent, s.latent}}},
                     {{"image", {1, 3, side, side}}},
                     {uniform("w_in", {32, 16, 3, 3}, 144, 40), uniform("b_in", {32}, 144, 41),
                      uniform("w_out", {3, 32, 3, 3}, 288, 42), uniform("b_out", {3}, 288, 43)}};
}

// The temporary stream closes at the end of the statement, so the text is on file before anything
// reads it.
void writeText(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }

// `dir` must stay declared before `path`, whose initializer reads it; members are initialized in
// declaration order.
struct Folder {
    testsupport::TemporaryDirectory dir;
    std::filesystem::path path = dir.path();
    Folder() {
        std::string vocabulary = R"({"<|startoftext|>": 0, "<|endoftext|>": 1, "!": 2)";
        int id = 3;
        // Each letter gets two ids, one inside a word and one ending it: `a` is 3 and `a</w>` 4,
        // up to `z</w>` at 54.
        for (char c = 'a'; c <= 'z'; ++c) {
            vocabulary += ", \"" + std::string(1, c) + "\": " + str(id++);
            vocabulary += ", \"" + std::string(1, c) + "</w>\": " + str(id++);
        }
        writeText(path / "vocab.json", vocabulary + "}");
        // A header without merge rules leaves words split into letters, so "cat" becomes c, a,
        // t</w>, or 7, 3, 42.
        writeText(path / "merges.txt", "#version: 0.2\n");
        writeText(path / "tokenizer_config.json", R"({"eos_token": "</s>"})");
        // A unigram model picks the split with the highest total score. For "a cat", the whole
        // pieces at -3 each beat their letters, since "▁cat" spelled out scores -2 - 4 - 4 - 4 =
        // -14. The ids are 7 and 8, then 1 for the end token.
        writeText(path / "tokenizer.json", R"({
            "added_tokens": [{"id": 0, "content": "<pad>", "special": true}, {"id": 1, "content": "</s>", "special": true}],
            "normalizer": {"type": "Lowercase"},
            "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true},
            "post_processor": {"type": "TemplateProcessing",
                "single": [{"Sequence": {"id": "A"}}, {"SpecialToken": {"id": "</s>"}}], "pair": []},
            "decoder": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true},
            "model": {"type": "Unigram", "unk_id": 2, "vocab": [["<pad>", 0], ["</s>", 0], ["<unk>", 0],
                ["\u2581", -2], ["a", -4], ["c", -4], ["t", -4], ["\u2581a", -3], ["\u2581cat", -3]]}
        })");
        testsupport::writeModelFolder(path / "TextEncoder.mlmodelc", clipEncoder(768, 1));
        testsupport::writeModelFolder(path / "TextEncoder2.mlmodelc", clipEncoder(1280, 3));
        testsupport::writeModelFolder(path / "TextEncoderT5.mlmodelc", t5Encoder());
        // Reading size() here fixes the scale of the folder for the rest of the process.
        testsupport::writeModelFolder(path / "MultiModalDiffusionTransformer.mlmodelc", transformer(size()));
        testsupport::writeModelFolder(path / "VAEDecoder.mlmodelc", decoderModel(size()));
    }
};

// Built on the first call and shared by both benchmarks, so the weights are written once, outside
// the timed loops.
Folder& folder() {
    static Folder f;
    return f;
}

// The prompts stay within the letters and pieces of the generated vocabularies; other text would
// need more entries there.
PipelineConfiguration request() {
    PipelineConfiguration c("a cat");
    c.negativePrompt = "a";
    c.stepCount = size().steps;
    c.seed = 7;
    c.guidanceScale = 5.0f;
    c.decoderScaleFactor = 1.5305f;
    c.decoderShiftFactor = 0.0609f;
    c.useDenoisedIntermediates = true;
    return c;
}

// The model predictions a generation makes, run straight on the models with inputs of the same
// shapes: what the pipeline could not do without.
struct ModelReplay {
    // Loading happens when the replay is constructed, so it never counts in the seconds that run()
    // returns.
    std::unique_ptr<MLModel> clip1 = MLModel::load(folder().path / "TextEncoder.mlmodelc", {});
    std::unique_ptr<MLModel> clip2 = MLModel::load(folder().path / "TextEncoder2.mlmodelc", {});
    std::unique_ptr<MLModel> t5 = MLModel::load(folder().path / "TextEncoderT5.mlmodelc", {});
    std::unique_ptr<MLModel> mmdit = MLModel::load(folder().path / "MultiModalDiffusionTransformer.mlmodelc", {});
    std::unique_ptr<MLModel> decoder = MLModel::load(folder().path / "VAEDecoder.mlmodelc", {});

    double run(int steps) const {
        const int side = size().latent;
        // The clock starts before the inputs are made, so filling them counts as model time and is
        // not charged to the pipeline.
        const double start = now();
        const MLFeatureProvider ids({{"input_ids", MLMultiArray(ramp({1, tokens}))}});
        const MLFeatureProvider t5Inputs(
            {{"input_ids", MLMultiArray(ramp({1, tokens}))}, {"attention_mask", MLMultiArray(ramp({1, tokens}))}});
        // Once for the prompt and once for the negative prompt: six encoder predictions in total,
        // whatever the step count.
        for (int prompt = 0; prompt < 2; ++prompt) {
            benchmark::DoNotOptimize(clip1->prediction(ids));
            benchmark::DoNotOptimize(clip2->prediction(ids));
            benchmark::DoNotOptimize(t5->prediction(t5Inputs));
        }
        // One provider whose arrays already hold both batch entries, so each step is a single
        // prediction. It is built once and reused by the loop.
        const MLBatchProvider batch({MLFeatureProvider({
            {"latent_image_embeddings", MLMultiArray(ramp({2, 16, side, side}))},
            {"timestep", MLMultiArray(ramp({2}))},
            {"token_level_text_embeddings", MLMultiArray(ramp({2, 4096, 1, 154}))},
            {"pooled_text_embeddings", MLMultiArray(ramp({2, 2048}))},
        })});
        for (int i = 0; i < steps; ++i) benchmark::DoNotOptimize(mmdit->predictions(batch));
        const MLBatchProvider z({MLFeatureProvider({{"z", MLMultiArray(ramp({1, 16, side, side}))}})});
        benchmark::DoNotOptimize(decoder->predictions(z));
        return now() - start;
    }
};

// Resources are loaded ahead of the measurement. The lambda passes on the number of steps the
// generation reported, so the replay makes as many transformer calls.
void BM_PipelineOverhead(benchmark::State& state) {
    StableDiffusion3Pipeline pipeline(folder().path);
    pipeline.loadResources();
    ModelReplay replay;
    pipelinebench::reportOverhead(state, "SD3", pipeline, request(),
                                  [&](int steps) { return replay.run(steps); });
}

// The preview exists to be cheaper than a decode; both on the same latent, alternated.
void BM_LatentPreview(benchmark::State& state) {
    StableDiffusion3Pipeline pipeline(folder().path);
    const auto configuration = request();
    const std::vector<MLShapedArray<float>> latent{ramp({1, 16, size().latent, size().latent})};
    // An untimed decode first, since loadResources() is not called here: first-use costs would
    // otherwise land in the first decode sample.
    benchmark::DoNotOptimize(pipeline.decodeToImages(latent, configuration));
    std::vector<double> previews, decodes;
    for (auto _ : state) {
        double start = now();
        benchmark::DoNotOptimize(pipeline.previewImage(latent));
        previews.push_back(now() - start);
        start = now();
        benchmark::DoNotOptimize(pipeline.decodeToImages(latent, configuration));
        decodes.push_back(now() - start);
    }
    // Medians keep one slow iteration from moving the result; with ten samples, median() takes the
    // sixth smallest.
    const double preview = median(previews), decode = median(decodes);
    state.counters["preview_ms"] = preview * 1e3;
    state.counters["decode_ms"] = decode * 1e3;
    // Below 1 the preview is the cheaper of the two; 0.25 would mean four previews in the time of
    // one decode.
    state.counters["preview_over_decode"] = preview / decode;
    std::printf("latent preview %.2f ms, decode %.2f ms, preview / decode = %.2f\n", preview * 1e3, decode * 1e3,
                preview / decode);
}

// Fixed iteration counts take precedence over the minimum time, so that flag changes the model
// size here and not the number of repetitions.
void registerBenchmarks() {
    benchmark::RegisterBenchmark("BM_PipelineOverhead", BM_PipelineOverhead)
        ->Iterations(3)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_LatentPreview", BM_LatentPreview)
        ->Iterations(10)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    registerBenchmarks();
    // Must come before runBenchmarks(), whose Initialize call removes the flags it recognizes from
    // argv. Registering earlier is fine, as it stores the functions without running them.
    smokeRun = pipelinebench::isSmokeRun(argc, argv);
    return pipelinebench::runBenchmarks(argc, argv);
}

}  // namespace Pipeline3Bench

KAVRO_BENCH_PROGRAM(Pipeline3Bench);
