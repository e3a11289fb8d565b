#pragma once

// The engine of a headless process: one model loaded at a time, through the app's own loader,
// kept loaded from one job to the next and swapped only when a job names another model. A job is
// the app's GenerationRequest, run by the app's Pipeline, so the same settings give the same
// picture as the app. One job runs at a time; every call may come from any thread.

#include "core/engine/Pipeline.h"
#include "core/preparation/PipelineFactory.h"
#include "headless/HeadlessCatalogue.h"
#include "headless/HeadlessJob.h"

#include <StableDiffusion/CancellationToken.h>

#include <QImage>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Kavro {

// After every denoising step of every image.
struct JobProgress {
    int image = 0;  // 0-based, of imageCount
    int imageCount = 1;
    // 1-based step of stepCount (a hires run counts both passes).
    int step = 0;
    int stepCount = 0;
    // The step's preview when the job asked for previews and this step has one; else null.
    QImage preview;
};
using JobProgressHandler = std::function<void(const JobProgress&)>;

struct GeneratedImage {
    // Carries its recipe as the text "parameters" (QImage::text), as the app's results do.
    QImage image;
    std::uint32_t seed = 0;
};

// Each image as it is finished (`index` in batch order), before the next one starts.
using JobImageHandler = std::function<void(int index, const GeneratedImage& image)>;

struct JobResult {
    // In batch order. An image the safe-content filter withheld is left out (see `withheld`).
    std::vector<GeneratedImage> images;
    int withheld = 0;
    bool cancelled = false;
    // What the app would tell about the job: the values brought into their ranges, the prompt's
    // and the embeddings' notices.
    QStringList notices;
};

class HeadlessEngine {
public:
    struct Options {
        // Empty: the library's pipelines.
        std::shared_ptr<const PipelineFactory> factory;
        // Empty: the bundled safe-content classifier (loaded when a job first needs it).
        std::shared_ptr<const ContentClassifier> classifier;
    };

    explicit HeadlessEngine(HeadlessCatalogue catalogue, Options options = {});
    ~HeadlessEngine();
    HeadlessEngine(const HeadlessEngine&) = delete;
    HeadlessEngine& operator=(const HeadlessEngine&) = delete;

    const HeadlessCatalogue& catalogue() const { return catalogue_; }

    // Loads the installed model of that name unless it is the one loaded (the one before is freed
    // first). Throws HeadlessError for a name not installed, and whatever the load throws; a
    // cancelled load throws and leaves nothing loaded.
    void load(const QString& modelName, const StableDiffusion::CancellationToken& cancellation = {});
    // The loaded model; none after free() or before the first load.
    std::optional<InstalledModel> loadedModel() const;
    // The loaded model's Pipeline (for its native size, its kind …); null when none is loaded. Not
    // to be kept beyond the engine.
    std::shared_ptr<Pipeline> pipeline() const;
    // How many times a model was loaded from disk, since the engine was made.
    int loadCount() const;
    // Unloads the model and the upscaler's. A job running keeps what it uses until it ends.
    void free();

    // Loads `job.model` if needed, then runs the job's images one after the other. Progress comes
    // on the calling thread. Cancelling stops within a step; the images finished before are
    // returned with `cancelled` set. Throws HeadlessError for a size the model does not run at,
    // and whatever the run throws.
    JobResult generate(const PreparedJob& job, const JobProgressHandler& progress = {},
                       const StableDiffusion::CancellationToken& cancellation = {}, const JobImageHandler& finished = {});
    // The same for the settings in names (prepareJob first).
    JobResult generate(const GenerationSettings& job, const JobProgressHandler& progress = {},
                       const StableDiffusion::CancellationToken& cancellation = {}, const JobImageHandler& finished = {});

    // Enlarges `image` with the named upscaler as the app does (long side 2048). Throws
    // HeadlessError for an unknown upscaler; a null image when cancelled.
    QImage upscale(const QImage& image, const QString& upscalerName,
                   const StableDiffusion::CancellationToken& cancellation = {},
                   const std::function<void(int done, int total)>& progress = {});

private:
    struct State;
    // Callers hold the job lock.
    void loadLocked(const InstalledModel& model, const StableDiffusion::CancellationToken& cancellation);
    HeadlessCatalogue catalogue_;
    std::unique_ptr<State> state_;
};

}  // namespace Kavro
