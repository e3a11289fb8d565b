// The app's generation run around a real SD pipeline (the generated benchmark model folder), with
// a fake safe-content classifier, in one run:
// - generate_vs_work: time in Pipeline::generate over the time of the work it cannot avoid (the
//   library's own generation, the preview decodes and the classifier's checks), target <= 1.02;
// - previews_over_none: runs with 5 previews over the same runs without (six pairs, the first of
//   each pair alternating), target <= 1.05: after the model's first decode has taught the latent
//   colours, every step shows the latent preview (a linear map of the latents, no decode), checked
//   by the classifier as shown;
// - preview_decode_share: what the decodes the runs made for previews took, as a share of five
//   decodes timed alone (0 once the colours are known).

#include "BenchMain.h"
#include "core/engine/Pipeline.h"
#include "platform/MainPoster.h"
#include "testsupport/SDBenchFolder.h"

#include <StableDiffusion/StableDiffusionPipeline.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <chrono>
#include <memory>

namespace GenerationBench {

namespace {

using namespace Kavro;
namespace Library = StableDiffusion;
using Clock = std::chrono::steady_clock;

double now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

bool smokeRun = false;
const testsupport::SDBenchSize& size() { return smokeRun ? testsupport::sdBenchMiniature : testsupport::sdBenchRealistic; }

// Forwards to the real pipeline and keeps the time the library itself spends: its generation less
// the time inside the run's progress handler, and every decode. Progress reports name this
// wrapper, so the run's preview decodes come back through it and are timed too.
class TimedPipeline final : public Library::StableDiffusionPipelineProtocol,
                            public std::enable_shared_from_this<TimedPipeline> {
public:
    explicit TimedPipeline(std::shared_ptr<Library::StableDiffusionPipelineProtocol> inner) : inner_(std::move(inner)) {}

    void loadResources() override { inner_->loadResources(); }
    void unloadResources() noexcept override { inner_->unloadResources(); }
    bool canSafetyCheck() const override { return inner_->canSafetyCheck(); }

    Library::PipelineImages generateImages(const Library::PipelineConfiguration& configuration,
                                           const Library::PipelineProgressHandler& handler) const override
    {
        double inHandler = 0;
        const double start = now();
        auto images = inner_->generateImages(configuration, [&](const Library::PipelineProgress& progress) {
            const double handlerStart = now();
            Library::PipelineProgress reported = progress;
            reported.pipeline = std::const_pointer_cast<TimedPipeline>(shared_from_this());
            const bool goOn = handler(reported);
            inHandler += now() - handlerStart;
            return goOn;
        });
        librarySeconds += now() - start - inHandler;
        return images;
    }

    Library::PipelineImages decodeToImages(const std::vector<Library::MLShapedArray<float>>& latents,
                                           const Library::PipelineConfiguration& configuration) const override
    {
        const double start = now();
        auto images = inner_->decodeToImages(latents, configuration);
        decodeSeconds += now() - start;
        return images;
    }

    mutable double librarySeconds = 0;
    mutable double decodeSeconds = 0;

private:
    std::shared_ptr<Library::StableDiffusionPipelineProtocol> inner_;
};

class TimedClassifier final : public ContentClassifier {
public:
    bool isAvailable() const override { return true; }
    std::string modelFolder() const override { return {}; }
    std::string loadError() const override { return {}; }
    NSFWDetector::DetectionResult check(const QImage& image) const override
    {
        const double start = now();
        // Touch every pixel once, as a classifier's input conversion would.
        double sum = 0;
        for (int y = 0; y < image.height(); ++y)
            sum += image.constScanLine(y)[0];
        seconds += now() - start;
        return NSFWDetector::Success{static_cast<float>(sum > 0 ? 0.1 : 0.0)};
    }
    mutable double seconds = 0;
};

struct Fixture {
    testsupport::TemporaryDirectory folder;
    std::shared_ptr<Library::StableDiffusionPipeline> library;
    Fixture()
    {
        testsupport::writeSDBenchFolder(folder.path(), size());
        library = std::make_shared<Library::StableDiffusionPipeline>(folder.path(), std::vector<std::string>{});
        library->loadResources();
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

GenerationRequest request(int previews)
{
    GenerationRequest r;
    r.prompt = QStringLiteral("a photo of a cat");
    r.stylePrompt = QStringLiteral("oil painting");
    r.stepCount = size().steps;
    r.seed = 7;
    r.previews = previews;
    r.imageCount = 1;
    return r;
}

void BM_GenerationRun(benchmark::State& state)
{
    auto timed = std::make_shared<TimedPipeline>(fixture().library);
    auto classifier = std::make_shared<TimedClassifier>();
    PipelineServices services;
    services.classifier = classifier;
    Pipeline pipeline(timed, 0xFFFFFFFFu, PipelineModelKind::sd, services);
    pipeline.generate(request(1));  // warm-up: loads and touches every model once

    double generateSeconds = 0, workSeconds = 0, withPreviews = 0, withoutPreviews = 0, previewDecodes = 0;
    const auto runWithPreviews = [&] {
        timed->librarySeconds = timed->decodeSeconds = classifier->seconds = 0;
        const double start = now();
        pipeline.generate(request(5));
        const double previewRun = now() - start;
        generateSeconds += previewRun;
        workSeconds += timed->librarySeconds + timed->decodeSeconds + classifier->seconds;
        previewDecodes += timed->decodeSeconds;
        withPreviews += previewRun;
    };
    const auto runWithout = [&] {
        const double start = now();
        pipeline.generate(request(0));
        withoutPreviews += now() - start;
    };
    bool previewsFirst = true;
    for (auto _ : state) {
        // The first of the pair alternates, so a drift in the machine's speed weighs on both.
        if (previewsFirst) {
            runWithPreviews();
            runWithout();
        } else {
            runWithout();
            runWithPreviews();
        }
        previewsFirst = !previewsFirst;
        QCoreApplication::processEvents();  // the store steps the runs posted
    }

    // Five preview decodes alone, on latents of the run's shape.
    Library::PipelineConfiguration configuration("a photo of a cat");
    const std::vector<Library::MLShapedArray<float>> latents{
        Library::MLShapedArray<float>(0.1f, {1, 4, size().latent, size().latent})};
    double decodes = 0;
    for (auto _ : std::vector<int>(static_cast<std::size_t>(state.iterations()))) {
        (void)_;
        const double start = now();
        for (int i = 0; i < 5; ++i)
            benchmark::DoNotOptimize(fixture().library->decodeToImages(latents, configuration));
        decodes += now() - start;
    }
    state.counters["generate_vs_work"] = generateSeconds / workSeconds;          // target <= 1.02
    state.counters["previews_over_none"] = withPreviews / withoutPreviews;       // target <= 1.05
    state.counters["preview_decode_share"] = previewDecodes / decodes;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    smokeRun = bench::selectsSmokeRun(argc, argv);
    benchmark::RegisterBenchmark("GenerationRun/small", BM_GenerationRun)
        ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
    benchmark::RegisterBenchmark("GenerationRun/full", BM_GenerationRun)
        ->Iterations(6)->Unit(benchmark::kSecond)->UseRealTime();
    return bench::runSpecified(argc, argv);
}

}  // namespace GenerationBench

KAVRO_BENCH_PROGRAM(GenerationBench);
