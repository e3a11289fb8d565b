// What a few-step user waits for, in one process once the model is loaded: a 4-step picture at
// guidance 1 with the LCM scheduler, from the prompt to the PNG saved as the app saves a result
// (its recipe in a text chunk of our own, written through QSaveFile), split into
// - text_s: the text encoding (the time to the first step's end less one step),
// - steps_s: the four steps (one UNet call each, of the prompt's row alone),
// - decode_s: decoding the latents,
// - save_s: the image made a QImage, encoded as PNG with its recipe and written.
// Beside them: decode_over_unet_call, decoding over one step's UNet call of the same run (target
// <= 1.5), and guided_step_over_one, a step at guidance 7.5 (both rows) over one at guidance 1,
// from a guided run in the same process (the guidance-1 step's target is <= 0.55 of it).
//
// SD: 512 x 512 on a folder of Stable Diffusion 1.5's layout and size with random weights written
// for the run, or the imported folder KAVRO_BENCH_SD_FOLDER names. SDXL: 1024 x 1024 on the
// imported folder KAVRO_BENCH_XL_FOLDER names; without it that benchmark is skipped and says so.
// Every run of a model comes after one untimed run, which makes its precision decisions.

#include "BenchMain.h"
#include "core/common/ImageHandle.h"
#include "core/recipes/PngTextChunks.h"
#include "core/recipes/RunRecipe.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/SD15SizeFolder.h"

#include <StableDiffusion/StableDiffusionPipeline.h>
#include <StableDiffusion/StableDiffusionXLPipeline.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QSaveFile>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace FewStepBench {

namespace {

using namespace Kavro;
namespace Library = StableDiffusion;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

bool smokeRun = false;
constexpr int stepCount = 4;

Library::PipelineConfiguration request(float guidance)
{
    Library::PipelineConfiguration c("a lighthouse on a cliff at dusk, oil painting");
    c.negativePrompt = "blurry";
    c.stepCount = stepCount;
    c.guidanceScale = guidance;
    c.seed = 11;
    c.schedulerType = Library::StableDiffusionScheduler::lcmScheduler;
    c.disableSafety = true;
    return c;
}

struct Split {
    double text = 0, steps = 0, step = 0, decode = 0, save = 0;
};

// One picture from the prompt to the saved file, its time split by the progress reports.
Split makePicture(const Library::StableDiffusionPipelineProtocol& pipeline, const Library::PipelineConfiguration& c,
                  const fs::path& file)
{
    std::vector<double> reports;
    const double start = now();
    const auto images = pipeline.generateImages(c, [&](const Library::PipelineProgress&) {
        reports.push_back(now());
        return true;
    });
    const double made = now();
    if (images.empty() || !images.front() || reports.size() != static_cast<std::size_t>(stepCount))
        throw std::runtime_error("the run made no picture");
    const ImageHandle image = imageFromCGImage(*images.front());
    QImage withRecipe = *image;
    withRecipe.setText(parametersKey, QString::fromStdString(c.prompt) + QStringLiteral("\nSteps: 4, CFG scale: 1"));
    const std::optional<QByteArray> png = pngDataWithText(withRecipe, parametersKey);
    QSaveFile out(QString::fromStdString(file.string()));
    if (!png || !out.open(QIODevice::WriteOnly) || out.write(*png) != png->size() || !out.commit())
        throw std::runtime_error("the picture was not saved");
    const double saved = now();

    Split split;
    // The first report ends the text encoding and the first step: the first step costs what the
    // others do.
    split.step = (reports.back() - reports.front()) / static_cast<double>(reports.size() - 1);
    split.text = std::max(0.0, reports.front() - start - split.step);
    split.steps = reports.back() - start - split.text;
    split.decode = made - reports.back();
    split.save = saved - made;
    return split;
}

void measure(benchmark::State& state, const Library::StableDiffusionPipelineProtocol& pipeline, const fs::path& folder)
{
    const fs::path file = folder / "picture.png";
    makePicture(pipeline, request(1.0f), file);  // the precision decisions, untimed
    Split total;
    double guidedStep = 0;
    int rounds = 0;
    for (auto _ : state) {
        const Split one = makePicture(pipeline, request(1.0f), file);
        total.text += one.text;
        total.steps += one.steps;
        total.step += one.step;
        total.decode += one.decode;
        total.save += one.save;
        guidedStep += makePicture(pipeline, request(7.5f), file).step;
        ++rounds;
    }
    const double n = rounds;
    state.counters["text_s"] = total.text / n;
    state.counters["steps_s"] = total.steps / n;
    state.counters["decode_s"] = total.decode / n;
    state.counters["save_s"] = total.save / n;
    state.counters["picture_s"] = (total.text + total.steps + total.decode + total.save) / n;
    state.counters["unet_call_s"] = total.step / n;
    state.counters["decode_over_unet_call"] = total.decode / total.step;
    state.counters["guided_step_s"] = guidedStep / n;
    state.counters["guided_step_over_one"] = guidedStep / total.step;
    state.counters["one_over_guided_step"] = total.step / guidedStep;
}

void BM_FewStepPicture(benchmark::State& state)
{
    testsupport::TemporaryDirectory dir;
    fs::path model = dir / "Model";
    if (const char* given = std::getenv("KAVRO_BENCH_SD_FOLDER"); given && !smokeRun)
        model = given;
    else
        testsupport::writeSD15SizeFolder(model, smokeRun ? testsupport::sd15Miniature : testsupport::sd15Size);
    Library::StableDiffusionPipeline pipeline(model, {}, Library::MLModelConfiguration{Library::MLComputeUnits::all},
                                              /*disableSafety=*/true);
    pipeline.loadResources();
    measure(state, pipeline, dir.path());
}

void BM_FewStepPictureXL(benchmark::State& state)
{
    const char* folder = std::getenv("KAVRO_BENCH_XL_FOLDER");
    if (!folder || !fs::is_directory(fs::path(folder) / "Unet.mlmodelc")) {
        state.SkipWithError("KAVRO_BENCH_XL_FOLDER does not name an imported SDXL folder");
        std::printf("SDXL few-step picture at 1024 x 1024: skipped; KAVRO_BENCH_XL_FOLDER does not name an imported "
                    "SDXL folder\n");
        return;
    }
    testsupport::TemporaryDirectory dir;
    Library::StableDiffusionXLPipeline pipeline(folder, Library::MLModelConfiguration{Library::MLComputeUnits::all});
    pipeline.loadResources();
    measure(state, pipeline, dir.path());
}

void registerBenchmarks()
{
    benchmark::RegisterBenchmark("FewStepPicture/small", BM_FewStepPicture)
        ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
    benchmark::RegisterBenchmark("FewStepPicture/full", BM_FewStepPicture)
        ->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
    benchmark::RegisterBenchmark("FewStepPictureXL/full", BM_FewStepPictureXL)
        ->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    smokeRun = bench::selectsSmokeRun(argc, argv);
    registerBenchmarks();
    return bench::runSpecified(argc, argv);
}

}  // namespace FewStepBench

KAVRO_BENCH_PROGRAM(FewStepBench);
