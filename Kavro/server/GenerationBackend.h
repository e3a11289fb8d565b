#pragma once

// What the server asks of the engine that generates: the names it can offer, one generation run
// of a checked graph, an enlargement with an upscaler model, and unloading. The server never
// loads models itself; one backend serves one server, and its runs come one at a time from the
// queue's worker thread.

#include "core/request/GenerationSettings.h"
#include "core/request/ModelDefaults.h"
#include "core/request/SamplingRanges.h"

#include <StableDiffusion/CancellationToken.h>

#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Kavro::Server {

// What a graph is checked against of an installed checkpoint.
struct CheckpointTraits {
    bool isLCM = false;
    // The size it makes when none is chosen, which its sizes are judged by; empty: not judged.
    QSize ownSize;
    bool ownSizeOnly = false;
    bool isXL = false;
};

// The names users see in the app, by ComfyUI's model folders.
// A VAE the app has: the name runs know it by, and the file it was added from (the name the web
// UI's lists and recipes give it).
struct ServerVAE {
    QString name;
    QString file;
};

struct ServerCatalogue {
    QStringList checkpoints;
    QStringList loras;
    QStringList embeddings;
    QStringList controlNets;
    QStringList upscaleModels;
    // The same as ComfyUI's loader lists them: an added upscaler by its file's name
    // ("4x-UltraSharp.pth"); empty: as `upscaleModels`.
    QStringList upscaleModelFiles;
    // How many times larger each upscaler makes a side, by name.
    std::map<QString, int> upscaleModelScales;
    // By checkpoint name; a checkpoint not here is not judged before its run.
    std::map<QString, CheckpointTraits> checkpointTraits;
    std::vector<ServerVAE> vaes;

    // What a job on `model` takes for each value it leaves unset (ModelDefaults.h).
    ModelDefaults defaultsFor(const QString& model) const
    {
        const auto traits = checkpointTraits.find(model);
        return traits == checkpointTraits.end() ? plainModelDefaults : defaultsForModel(traits->second.isLCM, traits->second.isXL);
    }
};

struct GeneratedImage {
    QImage image;
    // The app's recipe of the image ("parameters").
    QString parameters;
    // What the app would tell about the run that made it (a prompt beyond what the model reads …).
    QStringList notices;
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

// The device the models compute on, as the web UI's answers name it.
struct ComputeDeviceReport {
    // "auto", "cpu" or a device's name: the loaded model's, else the one the next load takes.
    QString name = QStringLiteral("cpu");
    // The device's own memory, where it has some apart from the machine's.
    std::uint64_t memoryBytes = 0;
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
    virtual std::uint32_t maxSeed() const { return SamplingRanges::seedMaximum; }

    // Called on the queue's worker thread. Throws on failure; returns nothing once `cancellation`
    // was cancelled (the caller tells), and without the images the safe-content filter withheld
    // (nothing when it withheld them all).
    virtual std::vector<GeneratedImage> generate(const GenerationSettings& job,
                                                 const std::function<void(const StepReport&)>& onStep,
                                                 StableDiffusion::CancellationToken cancellation) = 0;
    virtual QImage upscale(const QImage& image, const QString& upscaleModel, StableDiffusion::CancellationToken cancellation) = 0;
    // Unloads what is loaded; the next run loads again.
    virtual void free() = 0;
    // Safe to call from any thread.
    virtual ComputeDeviceReport device() const { return {}; }
};

}  // namespace Kavro::Server
