// Writes a model folder of Stable Diffusion 1.5's layout and size with random weights, for the
// generation benchmarks' real-size runs:
//
//   WriteSD15SizeFolder <folder>                 about 4 GB, written in seconds
//   KAVRO_BENCH_SD_FOLDER=<folder> GenerationPerProcessBench
//
//   WriteSD15SizeFolder --checkpoint <file>      a single-file checkpoint of that size at 16 bits,
//                                                for kavro-import to make the folder users run
//   WriteSD15SizeFolder --traced-form <folder>   rewrites the folder's convolutions as a traced
//                                                model calls them (aten::_convolution)
//
// With --miniature it writes the same graphs at a tiny size and runs one generation on them, so
// CI sees that the real-size graphs still load and run, and that the runtime finds every
// attention in them to run in slices.

#include <StableDiffusion/StableDiffusionPipeline.h>

#include "runtime/AttentionSlicing.h"

#include <testsupport/BenchPrograms.h>
#include <testsupport/Checkpoints.h>
#include <testsupport/ModelFolder.h>
#include <testsupport/SD15SizeFolder.h>

#include <torch/csrc/jit/passes/inliner.h>
#include <torch/script.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace WriteSD15SizeFolder {

namespace {

// Attentions the runtime rewrites into row slices in one model of the folder.
int slicedAttentions(const std::filesystem::path& model) {
    torch::jit::Module module = torch::jit::load((model / "model.pt").string());
    auto graph = module.get_method("forward").graph()->copy();
    torch::jit::Inline(*graph);
    return StableDiffusion::runtime::sliceAttention(graph);
}

// Rewrites every conv1d/conv2d/conv3d of the folder's models into the aten::_convolution call a
// tracer records, and saves each model in place. Returns how many were rewritten.
int rewriteAsTraced(const std::filesystem::path& folder) {
    int rewritten = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const auto program = entry.path() / "model.pt";
        if (entry.path().extension() != ".mlmodelc" || !std::filesystem::exists(program)) continue;
        torch::jit::Module module = torch::jit::load(program.string());
        auto graph = module.get_method("forward").graph();
        std::vector<torch::jit::Node*> convolutions;
        for (auto* node : graph->nodes()) {
            const std::string kind = node->kind().toQualString();
            if (kind == "aten::conv1d" || kind == "aten::conv2d" || kind == "aten::conv3d") convolutions.push_back(node);
        }
        for (auto* node : convolutions) {
            torch::jit::WithInsertPoint here(node);
            const std::size_t dims = node->kind().toQualString()[10] - '0';
            auto* g = graph.get();
            auto list = [&](std::int64_t v) { return g->insertConstant(c10::List<std::int64_t>(std::vector<std::int64_t>(dims, v))); };
            auto* traced = g->insert(c10::Symbol::aten("_convolution"),
                                     {node->input(0), node->input(1), node->input(2), node->input(3), node->input(4),
                                      node->input(5), g->insertConstant(false), list(0), node->input(6),
                                      g->insertConstant(false), g->insertConstant(false), g->insertConstant(true),
                                      g->insertConstant(true)});
            node->output()->replaceAllUsesWith(traced);
            node->destroy();
            ++rewritten;
        }
        module.save(program.string());
    }
    return rewritten;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace StableDiffusion;
    try {
        if (argc == 2 && std::strcmp(argv[1], "--miniature") == 0) {
            testsupport::TemporaryDirectory folder;
            testsupport::writeSD15SizeFolder(folder.path(), testsupport::sd15Miniature);
            // Two attentions in each UNet transformer block: two blocks down and three up at every
            // level but the deepest, one in the middle. One attention in the decoder.
            const int attending = static_cast<int>(testsupport::sd15Miniature.unetLevels.size()) - 1;
            const int expected = 2 * (5 * attending + 1);
            const int unet = slicedAttentions(folder / "Unet.mlmodelc");
            const int decoder = slicedAttentions(folder / "VAEDecoder.mlmodelc");
            if (unet != expected || decoder != 1) {
                std::fprintf(stderr, "Attentions sliced: %d in the UNet (%d expected), %d in the decoder (1)\n", unet,
                             expected, decoder);
                return 1;
            }
            StableDiffusionPipeline pipeline(folder.path(), {}, MLModelConfiguration{MLComputeUnits::cpuOnly});
            pipeline.loadResources();
            PipelineConfiguration request("a lighthouse");
            request.stepCount = 2;
            const auto images = pipeline.generateImages(request, [](const PipelineProgress&) { return true; });
            if (images.size() != 1 || !images.front()) {
                std::fprintf(stderr, "The miniature generated no image\n");
                return 1;
            }
            std::printf("The miniature generates an image\n");
            return 0;
        }
        if (argc == 3 && std::strcmp(argv[1], "--checkpoint") == 0) {
            testsupport::writeSDCheckpoint(argv[2], testsupport::sd15CheckpointSize, at::kHalf, 7);
            std::printf("Wrote %s\n", argv[2]);
            return 0;
        }
        if (argc == 3 && std::strcmp(argv[1], "--traced-form") == 0) {
            std::printf("Rewrote %d convolutions in %s\n", rewriteAsTraced(argv[2]), argv[2]);
            return 0;
        }
        if (argc != 2) {
            std::fprintf(stderr, "usage: %s <folder> | --checkpoint <file> | --traced-form <folder> | --miniature\n", argv[0]);
            return 2;
        }
        testsupport::writeSD15SizeFolder(argv[1], testsupport::sd15Size);
        std::printf("Wrote %s\n", argv[1]);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}

}  // namespace WriteSD15SizeFolder

KAVRO_BENCH_PROGRAM(WriteSD15SizeFolder);
