#pragma once

// The generate button's action: one tap starts one run of the generation engine and ends it as
// complete, cancelled or failed in the shared GenerationState. When an upscaling model is chosen,
// the finished image is enlarged first and the state stays running until the enlarged image (or
// none) comes back. Main thread only.

#include "core/common/ImageHandle.h"
#include "core/engine/Pipeline.h"

#include <QFuture>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace Kavro {

class GenIsRunning;
class GenerationContext;
class ImageSlots;
class LastGeneration;
class TextEditing;

// How far an upscale has come, on the main thread: windows done out of windows in all, first
// (0, all) once the model is ready, then after each window.
using UpscaleProgress = std::function<void(int done, int total)>;
// Hands an image to the upscaler with a model name ("" follows the user's setting); the
// completion runs once on the main thread, with the enlarged image or none (also when
// `cancellation` stopped it). It and `progress` are dropped when `context` is destroyed first.
using UpscaleFunction =
    std::function<void(ImageHandle image, const QString& modelName, StableDiffusion::CancellationToken cancellation,
                       std::function<void(ImageHandle)> completion, QObject* context, UpscaleProgress progress)>;
// The shared upscaler's entry (reads the user's setting on the calling thread).
UpscaleFunction sharedUpscaler();

class GenerateAction : public QObject {
    Q_OBJECT
    // False while the result pane enlarges an image: the pane has one owner at a time.
    Q_PROPERTY(bool canGenerate READ canGenerate NOTIFY canGenerateChanged)

public:
    struct Parts {
        GenerationContext* generation = nullptr;
        GenIsRunning* genIsRunning = nullptr;
        // For `selectedUpscalingModel`.
        LastGeneration* lastGeneration = nullptr;
        ImageSlots* imageSlots = nullptr;
        TextEditing* textEditing = nullptr;  // null: editing is ended by the caller
        // The engine call with the run's own token; empty: the hub's generate.
        std::function<QFuture<GenerationOutcome>(StableDiffusion::CancellationToken)> generate;
        // Empty: the shared upscaler.
        UpscaleFunction upscale;
        // The app's shared objects.
        static Parts shared();
    };

    // The app's shared objects (as QML creates it).
    explicit GenerateAction(QObject* parent = nullptr);
    explicit GenerateAction(Parts parts, QObject* parent = nullptr);

    // Ends editing, then starts a run unless one is under way.
    Q_INVOKABLE void generateTapped();
    bool canGenerate() const;
    // Starts a run unless the state is running or an upscale is. The state becomes running in
    // this same call, so a second tap before the engine has answered starts nothing.
    void startGenerationTask();
    // The automatic upscale's completion: ends the run with the enlarged image, or with the
    // generated one when none came back. A call with no upscale pending is ignored.
    void finishGeneration(ImageHandle upscaled);

signals:
    void canGenerateChanged();

private:
    // What a finished run keeps for the automatic upscale's completion.
    struct PendingResult {
        QString name;
        ImageHandle image;
        std::uint32_t seed = 0;
        std::optional<double> interval;
    };

    void runGeneration();
    void generationReturned(QFuture<GenerationOutcome> future);
    // Whether the cancel control stopped the run in hand, also after its engine call returned.
    bool runWasCancelled() const { return run_.isCancelled(); }
    // The cancel control during the automatic upscale: the generated image stays, at once.
    void upscaleCancelled();

    Parts parts_;
    std::optional<PendingResult> pendingUpscale_;
    // The run in hand's token, from the tap to the end of its automatic upscale.
    StableDiffusion::CancellationToken run_;
};

}  // namespace Kavro
