#pragma once

// Enlarges an image to a long side of 2048 pixels with one of the two bundled Real-ESRGAN models,
// or by its own scale with an upscaler the user added, off the main thread. The completion runs exactly once, on the main thread, with the enlarged
// image or none, whatever happens on the way.
//
// Only one model stays resident: choosing one releases the other. Loading is serialised by a
// lock, and a model that fails to load is not cached, so a later call tries again.

#include "core/engine/BundledModels.h"
#include "core/engine/UpscalerLibrary.h"
#include "core/engine/UpscalerNetwork.h"
#include "core/common/ImageHandle.h"

#include <StableDiffusion/CancellationToken.h>

#include <QObject>
#include <QSize>
#include <QString>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace Kavro {

enum class UpscalerModel { general, anime };

// The model for the caller's name under the user's setting (`selectedUpscalingModel`). While the
// setting is "OFF" only the exact name "Real-ESRGAN" picks the general model; while it is
// "Real-ESRGAN" the general model is used whatever the name; any other setting means anime.
UpscalerModel chooseUpscalerModel(const QString& setting, const QString& name);

// The size the output is cut to: the long side 2048, the short side 2048 scaled by the aspect and
// rounded half away from zero. A side that rounds to 0 gives nothing.
std::optional<QSize> upscaleTargetSize(int width, int height);

class Upscaler {
public:
    static constexpr int outputSide = 2048;
    // Windows of the 512² input both models run on: each call is under half the whole, so a
    // cancel waits one window at most. Both models are convolutions only, the anime one 92 of
    // 3 × 3 before its two enlargements and four after, so an output pixel depends on input pixels
    // up to 94 away: with a margin of 96 each window gives exactly what the whole-input call
    // gives in the same precision.
    static constexpr ImageTiling tiling{352, 96};
    using Completion = std::function<void(ImageHandle)>;
    // Windows done out of windows in all: (0, all) once the model is ready, then after each window.
    using Progress = std::function<void(int done, int total)>;

    // The windowed forms of the models, with their precision decisions, are kept in
    // `windowsFolder` (in a scratch folder per load when empty). `library`: the upscalers the
    // user added, run when a choice names one.
    explicit Upscaler(std::filesystem::path bundledModelsFolder, std::filesystem::path windowsFolder = {},
                      std::optional<UpscalerLibrary> library = std::nullopt);
    const std::optional<UpscalerLibrary>& library() const { return library_; }
    // The upscaler the user added under `name`, if any (a file, not yet read).
    std::optional<UpscalerLibrary::Entry> addedUpscaler(const QString& name) const;
    // The upscaler of the app's bundled models.
    static Upscaler& shared();

    // Reads the setting on the calling (main) thread, then works on a thread of its own. A setting
    // that names an upscaler the user added runs that one. The
    // completion runs on the main thread; it is dropped if `context` is destroyed first. Once
    // `cancellation` is cancelled (or the app quits) the upscale stops at its next tile and
    // completes with none; a thread that cannot be started completes it with none at once.
    // `progress`, when given, runs on the main thread after each window (dropped with `context`).
    static void upscaleInBackground(ImageHandle image, const QString& modelName, Completion completion,
                                    QObject* context = nullptr,
                                    StableDiffusion::CancellationToken cancellation = {}, Progress progress = {});
    void upscaleInBackground(ImageHandle image, const QString& modelName, const QString& selectedUpscalingModel,
                             Completion completion, QObject* context = nullptr,
                             StableDiffusion::CancellationToken cancellation = {}, Progress progress = {});

    // Times a model has been loaded from disk (for tests and the benchmark).
    int modelLoads() const { return modelLoads_; }
    // Lets go of the resident model; an upscale running keeps it until it ends, the next loads it.
    void releaseModels();

    // The synchronous body, for the benchmark: the upscaled image or none (also when cancelled).
    // `progress` runs on the calling thread.
    ImageHandle performUpscale(const ImageHandle& image, UpscalerModel choice,
                               const StableDiffusion::CancellationToken& cancellation = {},
                               const Progress& progress = {});

    // With an upscaler the user added: the picture as many times larger as the model enlarges,
    // in tiles, keeping its recipe with the upscaler named. None when cancelled; throws
    // std::runtime_error saying what went wrong (a file that no longer imports, a failed model).
    ImageHandle performUpscale(const ImageHandle& image, const UpscalerLibrary::Entry& added,
                               const StableDiffusion::CancellationToken& cancellation = {},
                               const Progress& progress = {});

private:
    std::shared_ptr<const ImageToImageModel> loadUpscalerModel(UpscalerModel choice);
    std::shared_ptr<const UpscalerNetwork> loadAddedUpscaler(const UpscalerLibrary::Entry& added);

    std::filesystem::path bundledModelsFolder_;
    std::filesystem::path windowsFolder_;
    std::mutex modelInitialization_;
    std::shared_ptr<const ImageToImageModel> cachedGeneralUpscaler_;
    std::shared_ptr<const ImageToImageModel> cachedAnimeUpscaler_;
    std::optional<UpscalerLibrary> library_;
    // The one added upscaler kept loaded, and the file (with its stamp) it was made from.
    std::shared_ptr<const UpscalerNetwork> cachedAddedUpscaler_;
    std::string cachedAddedSource_;
    std::atomic<int> modelLoads_ = 0;
};

}  // namespace Kavro
