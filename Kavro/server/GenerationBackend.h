#pragma once

// What the server asks of the engine that generates: the names it can offer, one generation run
// of a checked graph, an enlargement with an upscaler model, and unloading. The server never
// loads models itself; one backend serves one server, and its runs come one at a time from the
// queue's worker thread.

#include "core/engine/GenerationEnums.h"
#include "core/engine/HiresSettings.h"

#include <StableDiffusion/CancellationToken.h>
#include <StableDiffusion/ControlImage.h>

#include <QImage>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Kavro::Server {

// The names users see in the app, by ComfyUI's model folders.
struct ServerCatalogue {
    QStringList checkpoints;
    QStringList loras;
    QStringList embeddings;
    QStringList controlNets;
    QStringList upscaleModels;
};

struct ControlNetUse {
    QString name;
    QImage image;
    double strength = 1.0;
    double start = 0.0;
    double end = 1.0;
    // Unset: what the app keeps for this ControlNet.
    std::optional<StableDiffusion::ControlPreprocessor> preprocessor;
    std::optional<StableDiffusion::ControlImageResizeMode> resizeMode;
};

// One run of the app's generation path, in the app's terms.
struct GenerationJob {
    QString checkpoint;
    std::vector<std::pair<QString, double>> loras;
    QString prompt;
    QString negativePrompt;
    std::uint32_t seed = 0;
    int steps = 20;
    double guidance = 7.5;
    StableDiffusionScheduler scheduler = StableDiffusionScheduler::eulerDiscreteScheduler;
    TimeStepSpacing spacing = TimeStepSpacing::linspace;
    // Below 1 with a starting image: image to image.
    double strength = 1.0;
    int width = 0;
    int height = 0;
    int batch = 1;
    QImage startingImage;
    // White repaints, black keeps; only with a starting image.
    QImage maskImage;
    int maskBlur = 4;
    // Only the masked part, enlarged to the run's size, is repainted.
    bool onlyMasked = false;
    std::vector<ControlNetUse> controlNets;
    std::optional<HiresSettings> hires;
    // Step previews for the client; none unless the server was started with a preview method.
    bool previews = false;
    // Left to the model's own defaults, for an API that has no field for them; the values above
    // are then what the graph shows, not what runs.
    bool defaultSteps = false;
    bool defaultGuidance = false;
    // The sampler and its spacing.
    bool defaultSampler = false;
};

struct GeneratedImage {
    QImage image;
    // The app's recipe of the image ("parameters").
    QString parameters;
};

struct StepReport {
    // 0 for the first pass, 1 for the second pass of a two-pass run.
    int pass = 0;
    // 1-based step of the pass's `stepCount`.
    int step = 0;
    int stepCount = 0;
    // The run's current picture; null when the backend made none for this step.
    QImage preview;
};

// A backend failure the client is told about; its text is shown as the exception's message.
class GenerationFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class GenerationBackend {
public:
    virtual ~GenerationBackend() = default;

    // Safe to call from any thread.
    virtual ServerCatalogue catalogue() const = 0;
    // The largest seed the app's generator takes.
    virtual std::uint32_t maxSeed() const { return 0xffffffffu; }

    // Called on the queue's worker thread. Throws on failure; returns nothing once `cancellation`
    // was cancelled (the caller tells), and without the images the safe-content filter withheld
    // (nothing when it withheld them all).
    virtual std::vector<GeneratedImage> generate(const GenerationJob& job,
                                                 const std::function<void(const StepReport&)>& onStep,
                                                 StableDiffusion::CancellationToken cancellation) = 0;
    virtual QImage upscale(const QImage& image, const QString& upscaleModel, StableDiffusion::CancellationToken cancellation) = 0;
    // Unloads what is loaded; the next run loads again.
    virtual void free() = 0;
};

}  // namespace Kavro::Server
