#pragma once

// The app's wrapper of one loaded diffusion pipeline: it turns one generation request into a
// batch of images. It picks the seed, joins and censors the prompt, fills the library's
// configuration, runs the library once per image, publishes per-step progress with previews,
// tests every image with the safe-content classifier, hands each result to the batch store on the
// main thread and returns the outcome.
//
// Plain C++ with no event loop of its own: the run is synchronous on the caller's thread, and
// everything for the main thread goes through MainPoster.

#include "core/request/GenerationRequest.h"
#include "core/request/Seeds.h"
#include "core/engine/HiresSettings.h"
#include "core/catalogue/ModelInfo.h"
#include "core/common/FileHash.h"
#include "core/engine/GenerationEnums.h"
#include "core/common/ImageHandle.h"
#include "core/engine/NSFWDetector.h"
#include "core/engine/PromptCensoring.h"
#include "core/engine/StableDiffusionProgress.h"
#include "core/engine/ControlNetLibrary.h"
#include "core/recipes/ControlNetRecipe.h"
#include "platform/CurrentValueSubject.h"

#include <StableDiffusion/CancellationToken.h>
#include <StableDiffusion/LoRA.h>
#include <StableDiffusion/PipelineConfiguration.h>
#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/PromptWeighting.h>
#include <StableDiffusion/StableDiffusionPipelineProtocol.h>

#include <QString>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class QObject;

namespace StableDiffusion {
class SampleTimer;
}

namespace Kavro {

struct BatchImage;
class BatchResults;
class LastGeneration;

// Which library pipeline class the loader built; the library's pipelines cannot be asked.
enum class PipelineModelKind { sd, sdxl, sd3 };

// The package a pipeline was loaded from: the entry, its variant and the compute units it was
// loaded with. What it generates (its output size, its precision) follows these, not the
// settings chosen since.
struct LoadedPackage {
    ModelInfo model;
    AttentionVariant variant = AttentionVariant::original;
    StableDiffusion::MLComputeUnits computeUnits = StableDiffusion::MLComputeUnits::cpuAndNeuralEngine;
    // An imported model's checkpoint hash (10 hex digits), which recipes name it by; empty for
    // built-in models and imports that kept none.
    QString modelHash;
    // Whether its models were allowed 8-bit products.
    bool eightBitProducts = true;
    // The device its models were configured to compute on ("auto", "cpu" or a device's name).
    std::string device = "auto";
};

// What a run returns, passed unchanged through the settings hub to the main screen.
struct GenerationOutcome {
    // The last image after its safe-content step; none when there was none to keep.
    ImageHandle image;
    // The seed of the last image's slot.
    std::uint32_t lastSeed = 0;
    // How long the last image took, in seconds (a duration, unlike BatchImage::interval).
    std::optional<double> interval;
    bool userCanceled = false;
    // 1 / the median step time; none when no step was timed.
    std::optional<double> itsPerSecond;
    bool isNSFW = false;
    // The safe-content check failed on an image while the filter was on; that image was dropped.
    bool safetyCheckFailed = false;
};

// The safe-content filter is on but its classifier cannot run: the run refuses to start rather
// than show unchecked images.
class SafetyFilterUnavailable : public std::runtime_error {
public:
    SafetyFilterUnavailable(const std::string& folder, const std::string& cause);
};

// What the run asks of the safe-content check.
class ContentClassifier {
public:
    virtual ~ContentClassifier() = default;
    virtual bool isAvailable() const = 0;
    // The model folder that should have loaded, and why it did not.
    virtual std::string modelFolder() const = 0;
    virtual std::string loadError() const = 0;
    virtual NSFWDetector::DetectionResult check(const QImage& image) const = 0;
};

// The classifier of an NSFWDetector.
class DetectorClassifier final : public ContentClassifier {
public:
    explicit DetectorClassifier(const NSFWDetector& detector) : detector_(detector) {}
    bool isAvailable() const override { return detector_.isAvailable(); }
    std::string modelFolder() const override { return detector_.modelFolder().string(); }
    std::string loadError() const override { return detector_.loadError(); }
    NSFWDetector::DetectionResult check(const QImage& image) const override { return detector_.detect(image); }

private:
    const NSFWDetector& detector_;
};

// n Booleans with k of them (fewer when they collide) spread evenly from step 0.
std::vector<bool> evenlySpacedStepMask(int stepCount, int previews);


// The picture a run of width × height makes: a side of 0 takes the model's own (`native`), and
// 512 where the model cannot say. The one rule for a run's size, its first pass's with a hires fix.
QSize runImageSize(int width, int height, std::optional<QSize> native);

// The picture a run from a guide image of `picture` makes: the picture's size fitted to the nearest
// size the model runs at, or the model's own when it makes no other.
QSize startingImageRunSize(QSize picture, std::optional<QSize> native, bool ownSizeOnly);

// What a run uses besides the library pipeline; tests inject their own.
struct PipelineServices {
    // Empty: the shared NSFW detector.
    std::shared_ptr<const ContentClassifier> classifier;
    // 32-bit random draws; empty: the system's random source.
    std::function<std::uint32_t()> randomDraw;
    // Seconds on a steady clock, for step timing and durations; empty: the library's clock.
    std::function<double()> clock;
    // Seconds since 1970, for the images' time stamps; empty: the system clock.
    std::function<double()> wallClock;
    // Main-thread stores the run writes; null: the shared ones.
    BatchResults* batchResults = nullptr;
    LastGeneration* lastGeneration = nullptr;
    // Store steps are dropped once this object is gone (null: never dropped).
    QObject* storeContext = nullptr;
    // Enlarges a hires run's first pass with a bundled upscaler; null: the shared one.
    Upscaler* upscaler = nullptr;
};

class Pipeline {
public:
    using Services = PipelineServices;

    Pipeline(std::shared_ptr<StableDiffusion::StableDiffusionPipelineProtocol> pipeline, std::uint32_t maxSeed,
             PipelineModelKind modelKind = PipelineModelKind::sd, Services services = {});
    // Unloads the library pipeline's models.
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // The library pipeline in use; a run with another set of ControlNets replaces it.
    std::shared_ptr<StableDiffusion::StableDiffusionPipelineProtocol> pipeline() const;
    std::uint32_t maxSeed() const { return maxSeed_; }
    PipelineModelKind modelKind() const { return modelKind_; }
    // An SD3 model makes its own size only; the others any size of their range.
    bool makesOwnSizeOnly() const { return modelKind_ == PipelineModelKind::sd3; }
    // Set by the loader before it hands the pipeline over; none for pipelines made otherwise.
    void setLoadedPackage(std::optional<LoadedPackage> package) { loadedPackage_ = std::move(package); }
    const std::optional<LoadedPackage>& loadedPackage() const { return loadedPackage_; }
    // The slot the library pipeline's models take their weight changes from, and the model folder
    // LoRAs are matched against; set by the loader. Without it a run with LoRAs is refused.
    void setWeightChanges(std::shared_ptr<StableDiffusion::MLWeightChangesSlot> slot, std::filesystem::path modelFolder)
    {
        weightChanges_ = std::move(slot);
        modelFolder_ = std::move(modelFolder);
    }
    // The folder of the tiny decoders the user added (PreviewDecoderLibrary's); set by the loader.
    // A run takes the one of the model's family for its previews and, when it asks, its final
    // decode; without the folder every run keeps the colour map and the model's own decoder.
    void setPreviewDecoderFolder(std::filesystem::path folder) { previewDecoderFolder_ = std::move(folder); }
    // The tiny decoder of the loaded model's family among those in that folder; null when none.
    std::shared_ptr<const StableDiffusion::TinyDecoder> tinyDecoder();
    // The model folder LoRAs are matched against; empty where none was set.
    const std::filesystem::path& modelFolder() const { return modelFolder_; }
    // Makes the library pipeline again for another set of ControlNet names; set by the loader
    // with the names it prepared the pipeline with. A run naming another set is run by a
    // pipeline prepared for it (the one before is unloaded first); without a preparer such a run
    // is refused.
    using ControlNetPreparer =
        std::function<std::shared_ptr<StableDiffusion::StableDiffusionPipelineProtocol>(const std::vector<std::string>&)>;
    void setControlNetPreparer(std::vector<std::string> prepared, ControlNetPreparer prepare);
    std::vector<std::string> controlNetNames() const;
    // The model family ControlNets are matched against ("Stable Diffusion 1.x"), read from the
    // model folder; empty when it cannot say.
    QString modelFamily() const;
    // Whether the loaded models can start from an image: false when the folder had no image
    // encoder. A pipeline of another kind (a test's) is taken to have one.
    bool canStartFromImage() const;
    // Whether an SD 1.x/2.x model's text encoder takes a clip skip (one imported before it could
    // does not); false for the other kinds, which read none.
    bool textEncoderSkipsLayers() const;
    // Whether the loaded model is an inpainting model (its UNet takes a mask and the masked
    // image); the library feeds those itself, so a masked run needs nothing more from the app.
    bool isInpaintingModel() const;
    // The size the loaded model was made for (its UNet's or transformer's declared latents × 8);
    // none when no model that can say is loaded.
    std::optional<QSize> nativeImageSize() const;
    // The request as it runs: one that starts from a picture takes the picture's size, fitted to
    // the nearest size the model runs at (the picture is then resized to it), and makes no second
    // pass, as image-to-image and inpainting do in the web UI. An "only masked" run keeps its size:
    // its region is generated at that size, whatever the picture's.
    GenerationRequest sizedToStartingImage(GenerationRequest request) const;
    // The picture a run of `request` with the loaded model makes (see the free function).
    QSize runImageSize(const GenerationRequest& request) const;
    // How many tokens the loaded model's CLIP tokenizer makes of `text` (without its start and end
    // tokens); none when the model has no CLIP tokenizer the app can reach.
    std::optional<int> promptTokenCount(const QString& text) const;

    CurrentValueSubject<std::optional<StableDiffusionProgress>>& progressPublisher() { return progressPublisher_; }

    // Asks every run of this pipeline begun and not yet ended to stop, at the next point it can.
    // Each run has its own token (see generate); this reaches only the runs in hand, never a
    // later one.
    void setCanceled(bool canceled);
    // Whether a run in hand (or, when none is, the last run) was asked to stop.
    bool canceled() const;
    // A cancellation that arrived before the run: the next run starts cancelled.
    void setNembaArtistAlreadyCancelled(bool value) { nembaArtistAlreadyCancelled_.store(value); }
    // Called where a run is requested, before its thread starts: from here on the run counts as
    // in hand, so a cancel tapped before its thread starts stops it.
    void beginRun(const StableDiffusion::CancellationToken& cancellation);
    bool isNSFW() const { return isNSFW_; }

    // Runs the whole batch on the calling thread. Throws SafetyFilterUnavailable before any
    // diffusion when the filter is on and its classifier cannot run, and whatever the library
    // throws (images finished before stay stored).
    // `cancellation` is the run's own: whoever holds it stops this run and no other.
    GenerationOutcome generate(const GenerationRequest& request,
                               StableDiffusion::CancellationToken cancellation = StableDiffusion::CancellationToken());

private:
    struct Run;

    std::uint32_t drawSeed() const;
    // The tiny decoders' family of the loaded model.
    StableDiffusion::TinyDecoderFamily tinyFamily() const;
    // The steps of a run, in the order generate takes them.
    void clearSafetyFlags();
    void applyLoRAs(const GenerationRequest& request);
    // The prompt the model reads (joined with the style, censored while the filter is on) and
    // the one the result records.
    void writePrompts(Run& run) const;
    StableDiffusion::PipelineConfiguration makeConfiguration(const GenerationRequest& request, const QString& fullPrompt,
                                                             std::uint32_t seed) const;
    // Times the steps, publishes each with its preview, and stops a cancelled run.
    StableDiffusion::PipelineProgressHandler progressHandler(Run& run, StableDiffusion::SampleTimer& stepTimer);
    // Throws std::invalid_argument when the second pass's size is one the model refuses.
    void prepareHiresFix(Run& run) const;
    // One image of the batch at `configuration`'s seed, with its recipe and its safety check.
    BatchImage generateImage(Run& run, const StableDiffusion::PipelineConfiguration& configuration,
                             const StableDiffusion::PipelineProgressHandler& handleProgress);
    // Hands the batch's `index`th image to the stores on the main thread.
    void storeResult(const Run& run, int index, const BatchImage& entry) const;

    // The safe-content check.
    const ContentClassifier& classifier() const;
    void publishProgress(StableDiffusionProgress value, bool disableSafety);
    void applyNSFWResult(const NSFWDetector::DetectionResult& result, ImageHandle& image, bool disableSafety);
    void applyPreviewNSFWResult(const NSFWDetector::DetectionResult& result, ImageHandle& preview);

    // The library pipeline for the run's ControlNets, prepared anew when they changed.
    std::shared_ptr<StableDiffusion::StableDiffusionPipelineProtocol> pipelineFor(const std::vector<std::string>& controlNets);

    std::mutex preparationMutex_;
    mutable std::mutex pipelineMutex_;
    std::shared_ptr<StableDiffusion::StableDiffusionPipelineProtocol> pipeline_;
    std::vector<std::string> controlNetNames_;
    ControlNetPreparer prepareControlNets_;
    std::uint32_t maxSeed_;
    PipelineModelKind modelKind_;
    std::optional<LoadedPackage> loadedPackage_;
    std::shared_ptr<StableDiffusion::MLWeightChangesSlot> weightChanges_;
    std::filesystem::path modelFolder_;
    Services services_;
    std::optional<StableDiffusionProgress> progress_;
    PreviewMaker previewMaker_;
    std::filesystem::path previewDecoderFolder_;
    // The tiny decoder last taken, kept loaded from run to run while it is still the one chosen.
    std::mutex tinyDecoderMutex_;
    std::shared_ptr<const StableDiffusion::TinyDecoder> tinyDecoder_;
    std::once_flag keptColoursRead_;
    CurrentValueSubject<std::optional<StableDiffusionProgress>> progressPublisher_{std::nullopt};
    void endRun(const StableDiffusion::CancellationToken& cancellation);

    mutable std::mutex runsMutex_;
    // The tokens of the runs begun and not ended, and of the last run.
    std::vector<StableDiffusion::CancellationToken> runsInHand_;
    std::optional<StableDiffusion::CancellationToken> lastRun_;
    std::atomic<bool> nembaArtistAlreadyCancelled_ = false;
    bool isNSFW_ = false;
    bool safetyCheckFailed_ = false;
};

}  // namespace Kavro
