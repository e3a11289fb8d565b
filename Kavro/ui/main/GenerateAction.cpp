/*
 * Takes a run from the tap to its final state: runGeneration marks the state running and gives the
 * engine a fresh token, generationReturned reads the future once it ends, and finishGeneration
 * closes the runs that went through the upscaler. pendingUpscale_ links the last two: while it is
 * set, the engine is done but the state is still running, and whichever comes first, the
 * upscaler's completion or a cancel, empties it and ends the run. Each way out sets the final
 * state before it lowers the flag in genIsRunning.
 */
#include "ui/main/GenerateAction.h"

#include "core/engine/GenerationContext.h"
#include "core/engine/ImageSlots.h"
#include "core/engine/RunFlags.h"
#include "core/engine/Upscaler.h"
#include "ui/kit/PlatformSeams.h"

#include <QFutureWatcher>

namespace Kavro {

UpscaleFunction sharedUpscaler()
{
    // Only reorders the arguments: upscaleInBackground takes the completion and its context ahead
    // of the token.
    return [](ImageHandle image, const QString& modelName, StableDiffusion::CancellationToken cancellation,
              std::function<void(ImageHandle)> completion, QObject* context, UpscaleProgress progress) {
        Upscaler::upscaleInBackground(std::move(image), modelName, std::move(completion), context, std::move(cancellation),
                                      std::move(progress));
    };
}

GenerateAction::Parts GenerateAction::Parts::shared()
{
    Parts parts;
    parts.generation = &GenerationContext::shared();
    parts.genIsRunning = &GenIsRunning::shared();
    parts.lastGeneration = &LastGeneration::shared();
    parts.imageSlots = &ImageSlots::shared();
    return parts;
}

GenerateAction::GenerateAction(QObject* parent) : GenerateAction(Parts::shared(), parent) {}

GenerateAction::GenerateAction(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts))
{
    // The default captures the context pointer, not this, so the context must outlive the calls.
    // It must not be null either: the connects below and canGenerate use it unchecked.
    if (!parts_.generate) {
        GenerationContext* generation = parts_.generation;
        parts_.generate = [generation](StableDiffusion::CancellationToken run) { return generation->generate(std::move(run)); };
    }
    if (!parts_.upscale)
        parts_.upscale = sharedUpscaler();
    connect(parts_.generation, &GenerationContext::isUpscalingImageChanged, this, &GenerateAction::canGenerateChanged);
    // Acts only on a cancel during the automatic upscale. While the engine still works nothing is
    // pending, and generationReturned checks the token instead.
    connect(parts_.generation, &GenerationContext::runInHandChanged, this, [this] {
        if (pendingUpscale_ && run_.isCancelled())
            upscaleCancelled();
    });
}

bool GenerateAction::canGenerate() const { return !parts_.generation->isUpscalingImage(); }

void GenerateAction::generateTapped()
{
    if (parts_.textEditing)
        parts_.textEditing->endEditing();
    startGenerationTask();
}

void GenerateAction::startGenerationTask()
{
    // The running state lasts through the automatic upscale, so a tap is refused then too;
    // canGenerate adds the case of an upscale outside a run.
    if (std::holds_alternative<GenerationStates::Running>(parts_.generation->state()) || !canGenerate())
        return;
    runGeneration();
}

void GenerateAction::runGeneration()
{
    parts_.generation->setState(GenerationStates::Running{});
    // Cleared before the engine starts, so that a finding from the previous run is not taken for
    // one of this run.
    sensitiveContentDetected().store(false);
    safetyCheckFailed().store(false);
    parts_.genIsRunning->setGenerationIsRunning(true);
    // A token of its own: a model switch or retry meanwhile cannot clear or redirect a cancel.
    run_ = StableDiffusion::CancellationToken();
    // Copies of a token share one flag, so a cancel made through the context is seen by run_, the
    // engine and the upscaler alike.
    parts_.generation->setRunInHand(run_);

    auto* watcher = new QFutureWatcher<GenerationOutcome>(this);
    // Connected before setFuture, so a future that is already finished is still reported. The
    // watcher is inside its own signal here, hence deleteLater rather than delete.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        generationReturned(watcher->future());
    });
    watcher->setFuture(parts_.generate(run_));
}

void GenerateAction::generationReturned(QFuture<GenerationOutcome> future)
{
    GenerationOutcome outcome;
    try {
        // Rethrows what the engine threw. A future without a result must not be asked for one, so
        // that case is turned into an exception too and both end as Failed.
        future.waitForFinished();
        if (future.resultCount() == 0)
            throw std::runtime_error("The generation ended without a result");
        outcome = future.result();
    } catch (...) {
        parts_.generation->setState(GenerationStates::Failed{std::current_exception()});
        parts_.genIsRunning->setGenerationIsRunning(false);
        return;
    }

    // A cancel that came too late for the engine to notice still counts: the token is checked as
    // well, and the image goes neither to the slots nor to the state.
    if (outcome.userCanceled || runWasCancelled()) {
        parts_.generation->setState(GenerationStates::UserCanceled{});
        parts_.genIsRunning->setGenerationIsRunning(false);
        return;
    }

    // The texts as they are now: editing the prompt during the run renames the result.
    PendingResult result{parts_.generation->positivePrompt() + QLatin1Char(' ') + parts_.generation->stylePrompt(),
                         outcome.image, outcome.lastSeed, outcome.interval};
    parts_.imageSlots->setImageBeforeUpscale(outcome.image);

    // A run that returned no image skips the upscaler and ends as Complete with an empty image.
    if (outcome.image && parts_.lastGeneration->selectedUpscalingModel() != QLatin1String("OFF")) {
        // Stored before the upscaler is called, since finishGeneration ignores a completion that
        // finds nothing pending.
        pendingUpscale_ = std::move(result);
        parts_.generation->setImageUpscaleProgress(ImageUpscaleProgress{});
        // The next run replaces run_, so the progress callback keeps its own copy to tell whether
        // a report belongs to the run in hand.
        const StableDiffusion::CancellationToken run = run_;
        parts_.upscale(
            outcome.image, QString(), run_, [this](ImageHandle upscaled) { finishGeneration(std::move(upscaled)); }, this,
            [this, run](int done, int total) {
                // Reports of an upscale already ended or cancelled come too late to show.
                if (pendingUpscale_ && run_.sharesFlagWith(run) && !run.isCancelled())
                    parts_.generation->setImageUpscaleProgress(ImageUpscaleProgress{done, total});
            });
        return;
    }
    parts_.generation->setState(
        GenerationStates::Complete{result.name, result.image, result.seed, result.interval, true});
    parts_.genIsRunning->setGenerationIsRunning(false);
}

void GenerateAction::finishGeneration(ImageHandle upscaled)
{
    if (!pendingUpscale_)
        return;
    // Emptied before the state changes, so a second call, from a listener or from the late
    // completion of a cancelled upscale, returns at the check above.
    PendingResult result = std::move(*pendingUpscale_);
    pendingUpscale_.reset();
    // An upscale cancelled meanwhile keeps the generated image.
    if (runWasCancelled())
        upscaled = nullptr;
    parts_.generation->setState(GenerationStates::Complete{result.name, upscaled ? std::move(upscaled) : result.image,
                                                           result.seed, result.interval, true});
    parts_.generation->setImageUpscaleProgress(std::nullopt);
    parts_.genIsRunning->setGenerationIsRunning(false);
}

void GenerateAction::upscaleCancelled()
{
    // The upscale stops on its own; its completion then finds nothing pending.
    finishGeneration(nullptr);
}

}  // namespace Kavro
