#include "headless/HeadlessEngine.h"

#include "core/engine/BundledModels.h"
#include "core/engine/NSFWDetector.h"
#include "core/engine/ResultStores.h"
#include "core/engine/RunFlags.h"
#include "core/request/RequestPreparation.h"
#include "core/preparation/DeviceChoice.h"
#include "core/request/SamplingRanges.h"
#include "core/preparation/PipelineLoader.h"
#include "platform/ConsoleLog.h"
#include "platform/UserDefaults.h"

#include <QFuture>
#include <QObject>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

namespace Kavro {

namespace fs = std::filesystem;

namespace {

// The app's bundled classifier, loaded when a run with the filter on first asks: a job with the
// filter off never pays for it.
class LazyBundledClassifier final : public ContentClassifier {
public:
    LazyBundledClassifier(fs::path folder, fs::path decisions) : folder_(std::move(folder)), decisions_(std::move(decisions)) {}
    bool isAvailable() const override { return detector().isAvailable(); }
    std::string modelFolder() const override { return detector().modelFolder().string(); }
    std::string loadError() const override { return detector().loadError(); }
    NSFWDetector::DetectionResult check(const QImage& image) const override { return detector().detect(image); }

private:
    const NSFWDetector& detector() const
    {
        std::call_once(loaded_, [this] { detector_ = std::make_unique<NSFWDetector>(folder_, decisions_); });
        return *detector_;
    }
    fs::path folder_;
    fs::path decisions_;
    mutable std::once_flag loaded_;
    mutable std::unique_ptr<NSFWDetector> detector_;
};

}  // namespace

struct HeadlessEngine::State {
    Options options;
    std::shared_ptr<const ContentClassifier> classifier;
    std::unique_ptr<Upscaler> upscaler;
    // The stores a Pipeline reports each image to, on the main thread; nobody reads them here, and
    // their steps are dropped with `storeContext` once the engine is gone.
    std::shared_ptr<UserDefaults> storeDefaults = UserDefaults::inMemory();
    std::unique_ptr<BatchResults> batchResults = std::make_unique<BatchResults>();
    std::unique_ptr<LastGeneration> lastGeneration = std::make_unique<LastGeneration>(*storeDefaults);
    std::unique_ptr<QObject> storeContext = std::make_unique<QObject>();

    // One job (or load) at a time.
    std::mutex jobs;
    // Guards the fields below, which free() and the readers take without waiting for a job.
    mutable std::mutex held;
    std::shared_ptr<Pipeline> pipeline;
    std::optional<InstalledModel> model;
    int loads = 0;

    PipelineServices services() const
    {
        PipelineServices services;
        services.classifier = classifier;
        services.batchResults = batchResults.get();
        services.lastGeneration = lastGeneration.get();
        services.storeContext = storeContext.get();
        services.upscaler = upscaler.get();
        return services;
    }
};

HeadlessEngine::HeadlessEngine(HeadlessCatalogue catalogue, Options options)
    : catalogue_(std::move(catalogue)), state_(std::make_unique<State>())
{
    const AppPaths& paths = catalogue_.paths();
    state_->options = std::move(options);
    state_->classifier = state_->options.classifier
        ? state_->options.classifier
        : std::make_shared<LazyBundledClassifier>(bundledModelPath(paths.bundledModelsFolder(), nsfwModelName),
                                                  paths.bundledModelDecisionsFolder());
    state_->upscaler = std::make_unique<Upscaler>(paths.bundledModelsFolder(),
                                                  paths.applicationSupport() / "bundled-model-windows",
                                                  UpscalerLibrary(paths.upscalersFolder(), paths.upscalerModelsFolder()));
}

HeadlessEngine::~HeadlessEngine()
{
    std::lock_guard job(state_->jobs);
    free();
}

std::optional<InstalledModel> HeadlessEngine::loadedModel() const
{
    std::lock_guard lock(state_->held);
    return state_->model;
}

std::shared_ptr<Pipeline> HeadlessEngine::pipeline() const
{
    std::lock_guard lock(state_->held);
    return state_->pipeline;
}

int HeadlessEngine::loadCount() const
{
    std::lock_guard lock(state_->held);
    return state_->loads;
}

void HeadlessEngine::free()
{
    std::shared_ptr<Pipeline> released;
    {
        std::lock_guard lock(state_->held);
        released = std::move(state_->pipeline);
        state_->pipeline.reset();
        state_->model.reset();
    }
    // The last reference unloads the models; a job running still holds its own.
    released.reset();
    state_->upscaler->releaseModels();
}

namespace {

// Waits for the loader's preparation, passing a cancel on to it.
std::shared_ptr<Pipeline> awaitPreparation(PipelineLoader& loader, QFuture<std::shared_ptr<Pipeline>> future,
                                           const StableDiffusion::CancellationToken& cancellation)
{
    bool cancelPassed = false;
    while (!future.isFinished()) {
        if (!cancelPassed && cancellation.isCancelled()) {
            loader.cancelPreparation();
            cancelPassed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return future.result();  // rethrows the preparation's error
}

}  // namespace

void HeadlessEngine::loadLocked(const InstalledModel& model, const StableDiffusion::CancellationToken& cancellation)
{
    State& state = *state_;
    {
        std::lock_guard lock(state.held);
        if (state.model && state.model->folder == model.folder && state.pipeline)
            return;
    }
    // With reduced memory only one model fits: the one before goes first.
    free();
    if (cancellation.isCancelled())
        throw PreparationError(PreparationError::Reason::cancelled, "The model load was cancelled");

    const HeadlessCatalogue& catalogue = catalogue_;
    const AppRunSettings run = catalogue.runSettings();
    PipelineLoader::Environment environment{catalogue.paths(), catalogue.profile()};
    environment.factory = state.options.factory;
    environment.pipelineServices = state.services();
    environment.modelFolder = model.folder;
    environment.eightBitProducts = run.eightBitProducts;
    // As in the app: a stored device that is gone (a command line's is checked before) loads the
    // automatic choice, the choice kept for its return.
    const DeviceLookup device = lookUpDevice(run.device, StableDiffusion::computeDevices());
    if (!device.found())
        consoleLog(device.error + " The automatic choice loads instead.");
    environment.device = device.found() ? device.device : std::string(StableDiffusion::automaticDevice);
    auto loader = std::make_shared<PipelineLoader>(model.model, run.computeUnits, false,
                                                   SamplingRanges::seedMaximum, std::move(environment));
    std::shared_ptr<Pipeline> loaded = awaitPreparation(*loader, loader->preparePipeline({}), cancellation);
    std::lock_guard lock(state.held);
    state.pipeline = std::move(loaded);
    state.model = model;
    ++state.loads;
}

void HeadlessEngine::load(const QString& modelName, const StableDiffusion::CancellationToken& cancellation)
{
    const InstalledModel model = catalogue_.requireModel(modelName);
    std::lock_guard job(state_->jobs);
    loadLocked(model, cancellation);
}

JobResult HeadlessEngine::generate(const GenerationSettings& job, const JobProgressHandler& progress,
                                   const StableDiffusion::CancellationToken& cancellation, const JobImageHandler& finished)
{
    return generate(prepareJob(job, catalogue_), progress, cancellation, finished);
}

JobResult HeadlessEngine::generate(const PreparedJob& job, const JobProgressHandler& progress,
                                   const StableDiffusion::CancellationToken& cancellation, const JobImageHandler& finished)
{
    std::lock_guard running(state_->jobs);
    loadLocked(job.model, cancellation);
    const std::shared_ptr<Pipeline> pipeline = this->pipeline();
    if (!pipeline)
        throw HeadlessError("The model was freed before the job could start");

    JobResult result;
    result.notices = job.notices;
    // The checks and notices the app makes as a run starts.
    GenerationRequest request;
    try {
        PreparedRun run = prepareRun(job.request, *pipeline, catalogue_.paths().embeddingsFolder());
        request = std::move(run.request);
        result.notices << run.notices();
    } catch (const GenerationRequestError& error) {
        throw HeadlessError(error.what());
    }

    // One image per run of the Pipeline, so each comes back with its seed; the seeds after the
    // first follow on from it, or are drawn as the app's batch draws them.
    const int imageCount = std::max(request.imageCount, 1);
    for (int index = 0; index < imageCount && !cancellation.isCancelled(); ++index) {
        GenerationRequest one = request;
        one.imageCount = 1;
        if (index > 0 && job.seedsFollowOn && request.seed)
            one.seed = static_cast<std::uint32_t>(*request.seed + static_cast<std::uint32_t>(index));
        else if (index > 0)
            one.seed.reset();
        std::atomic<bool> inRun = false;
        Subscription steps;
        if (progress)
            steps = pipeline->progressPublisher().subscribe([&](const std::optional<StableDiffusionProgress>& value) {
                // The value the subject holds from before is delivered at once: not this run's.
                if (!value || !inRun.load())
                    return;
                JobProgress report;
                report.image = index;
                report.imageCount = imageCount;
                // PLMS runs one step of each pass's warm-up twice; the user asked for one fewer.
                const int repeated = request.scheduler == StableDiffusionScheduler::pndmScheduler ? (request.hires ? 2 : 1) : 0;
                report.stepCount = std::max(value->progress.stepCount - repeated, 1);
                report.step = std::min(value->progress.step + 1, report.stepCount);
                if (!value->currentImages.empty() && value->currentImages.front())
                    report.preview = *value->currentImages.front();
                progress(report);
            });
        inRun = true;
        const GenerationOutcome outcome = pipeline->generate(one, cancellation);
        inRun = false;
        steps.cancel();
        if (outcome.userCanceled)
            break;
        if (outcome.image) {
            result.images.push_back({*outcome.image, outcome.lastSeed});
            if (finished)
                finished(index, result.images.back());
        } else {
            ++result.withheld;
        }
    }
    result.cancelled = cancellation.isCancelled();
    return result;
}

QImage HeadlessEngine::upscale(const QImage& image, const QString& upscalerName,
                               const StableDiffusion::CancellationToken& cancellation,
                               const std::function<void(int, int)>& progress)
{
    const InstalledUpscaler upscaler = catalogue_.requireUpscaler(upscalerName);
    if (image.isNull())
        throw HeadlessError("There is no image to upscale");
    std::lock_guard running(state_->jobs);
    ImageHandle enlarged;
    if (!upscaler.file.empty()) {
        try {
            enlarged = state_->upscaler->performUpscale(makeImageHandle(image), UpscalerLibrary::Entry{upscaler.name, upscaler.file, {}, {}},
                                                        cancellation, progress);
        } catch (const std::runtime_error& error) {
            throw HeadlessError(error.what());
        }
    } else {
        enlarged = state_->upscaler->performUpscale(makeImageHandle(image), upscaler.model, cancellation, progress);
    }
    if (!enlarged && !cancellation.isCancelled())
        throw HeadlessError("The upscaler \"" + upscaler.name.toStdString() + "\" could not enlarge the image");
    return enlarged ? *enlarged : QImage();
}

}  // namespace Kavro
