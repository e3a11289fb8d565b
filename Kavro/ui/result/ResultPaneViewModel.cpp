#include "ui/result/ResultPaneViewModel.h"
#include "ui/kit/ViewHelpers.h"

#include "core/shell/AppServices.h"
#include "core/engine/GenerationContext.h"
#include "core/engine/ImageHelpers.h"
#include "core/engine/ImageSlots.h"
#include "core/engine/PrecisionCheckWatch.h"
#include "core/engine/Pipeline.h"
#include "core/common/NumberText.h"
#include "core/engine/ResultStores.h"
#include "core/shell/ReviewPromptCounter.h"
#include "core/engine/RunFlags.h"
#include "core/recipes/GenerationParameters.h"
#include "core/recipes/RunRecipe.h"
#include "platform/ConsoleLog.h"
#include "platform/MainPoster.h"
#include "platform/UserDefaults.h"
#include "ui/main/MainScreenViewModel.h"
#include "ui/kit/Motion.h"
#include "ui/kit/PlatformSeams.h"
#include "ui/result/ResultPaneSeams.h"

#include <QDir>
#include <QFileInfo>

#include <StableDiffusion/LoRA.h>
#include <StableDiffusion/Encoder.h>
#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/PipelineError.h>

#include <new>

namespace Kavro {

namespace ResultPane {

namespace GS = GenerationStates;

QString modeName(Mode mode)
{
    switch (mode) {
    case Mode::placeholder: return QStringLiteral("placeholder");
    case Mode::waiting: return QStringLiteral("waiting");
    case Mode::progress: return QStringLiteral("progress");
    case Mode::result: return QStringLiteral("result");
    case Mode::missingImage: return QStringLiteral("missingImage");
    case Mode::failed: return QStringLiteral("failed");
    case Mode::cancelled: return QStringLiteral("cancelled");
    }
    return {};
}

Mode modeFor(const GenerationState& state)
{
    if (std::holds_alternative<GS::Running>(state))
        return stepCounter(state) ? Mode::progress : Mode::waiting;
    if (const auto* complete = std::get_if<GS::Complete>(&state))
        return complete->image ? Mode::result : Mode::missingImage;
    if (std::holds_alternative<GS::Failed>(state))
        return Mode::failed;
    if (std::holds_alternative<GS::UserCanceled>(state))
        return Mode::cancelled;
    return Mode::placeholder;
}

std::optional<StepCounter> stepCounter(const GenerationState& state)
{
    const auto* running = std::get_if<GS::Running>(&state);
    if (!running || !running->progress || running->progress->progress.stepCount < 1)
        return std::nullopt;
    const auto& progress = running->progress->progress;
    const long long shownStep = static_cast<long long>(progress.step) + 1;
    return StepCounter{QString::number(shownStep) + QStringLiteral(" / ") + QString::number(progress.stepCount),
                       double(shownStep) / double(progress.stepCount)};
}

StepCounter upscaleCounter(const ImageUpscaleProgress& progress)
{
    const QString text = QString::fromUtf8(upscalingText);
    if (progress.total < 1)
        return {text, 0};
    return {text + QLatin1Char(' ') + QString::number(progress.done) + QStringLiteral(" / ") + QString::number(progress.total),
            double(progress.done) / double(progress.total)};
}

FailureNotice failureNotice(const std::exception_ptr& error, bool hasStartingImage)
{
    const std::string description = errorDescription(error);
    if (description.find("NN outputs") != std::string::npos)
        return {QString::fromLatin1(insufficientMemoryMessage), false};
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return {QString::fromLatin1(insufficientMemoryMessage), false};
    } catch (const StableDiffusion::MLModelError& modelError) {
        if (modelError.kind() == StableDiffusion::MLModelError::Kind::allocationFailed)
            return {QString::fromLatin1(insufficientMemoryMessage), false};
    } catch (const StableDiffusion::Encoder::Error& encoderError) {
        if (encoderError.code() == StableDiffusion::Encoder::Error::Code::sampleInputShapeNotCorrect && hasStartingImage)
            return {QString::fromLatin1(guideImageErrorMessage), true};
    } catch (const StableDiffusion::PipelineError& pipelineError) {
        if (pipelineError.code() == StableDiffusion::PipelineError::Code::startingImageProvidedWithoutEncoder)
            return {QString::fromLatin1(guideImageWithoutEncoderMessage), hasStartingImage};
        if (pipelineError.code() == StableDiffusion::PipelineError::Code::latentsNotFinite)
            return {QString::fromLatin1(latentsNotFiniteMessage), false};
    } catch (const SafetyFilterUnavailable&) {
        return {QString::fromLatin1(filterUnavailableMessage), false};
    } catch (const GenerationRequestError& refused) {
        return {QString::fromStdString(refused.what()), false};
    } catch (const StableDiffusion::LoRAError& lora) {
        // Which LoRA does not fit, and why, is the whole message.
        return {QString::fromStdString(lora.what()), false};
    } catch (...) {
    }
    // The generation hub's refusal to run without a loaded model.
    if (description == "No pipeline")
        return {QString::fromLatin1(noModelLoadedMessage), false};
    // Whatever else failed says what it was: the first line of its description, kept short.
    QString cause = QString::fromStdString(description).section(QLatin1Char('\n'), 0, 0).trimmed();
    if (cause.size() > longestQuotedCause)
        cause = cause.left(longestQuotedCause - 1) + QStringLiteral("…");
    QString message = QString::fromLatin1(genericErrorMessage);
    if (!cause.isEmpty())
        message += QLatin1Char('\n') + cause;
    return {message, false};
}

QString missingImageMessage(bool disableSafety, bool sensitiveContentDetected, bool safetyCheckFailed)
{
    if (!disableSafety && sensitiveContentDetected)
        return QStringLiteral("Sensitive content detected.");
    if (!disableSafety && safetyCheckFailed)
        return QString::fromLatin1(safetyCheckFailedMessage);
    return QStringLiteral("An error occurred,\nplease try again.");
}

QString seedToggleName(SeedToggle toggle)
{
    switch (toggle) {
    case SeedToggle::none: return QStringLiteral("none");
    case SeedToggle::useSeed: return QStringLiteral("useSeed");
    case SeedToggle::randomize: return QStringLiteral("randomize");
    }
    return {};
}

SeedToggle seedToggle(double seedSetting, std::uint32_t imageSeed)
{
    if (seedSetting == double(imageSeed))
        return SeedToggle::randomize;
    if (seedSetting == -1)
        return SeedToggle::useSeed;
    return SeedToggle::none;
}

QString stepsAndGuidance(int steps, float guidance)
{
    return QStringLiteral("Steps: ") + QString::number(steps) + QStringLiteral(" | Guidance: ") + floatQText(guidance);
}

QString resultCaption(std::optional<double> interval, int steps, float guidance)
{
    // A result kept from an earlier session has no time of its own.
    if (!interval)
        return stepsAndGuidance(steps, guidance);
    return formatNumber(QStringLiteral("Generated in %.1fs"), interval.value_or(0)) + QStringLiteral(" | ")
           + stepsAndGuidance(steps, guidance);
}

QString shareName(std::uint32_t seed, const QString& name) { return QString::number(seed) + QLatin1Char('_') + name; }

bool canBeUpscaled(const ImageHandle& image)
{
    return image && image->width() <= largestUpscalableSide && image->height() <= largestUpscalableSide;
}

QString upscaleLookName(UpscaleLook look)
{
    switch (look) {
    case UpscaleLook::upscaling: return QStringLiteral("upscaling");
    case UpscaleLook::enlargeable: return QStringLiteral("enlargeable");
    case UpscaleLook::undo: return QStringLiteral("undo");
    case UpscaleLook::disabled: return QStringLiteral("disabled");
    }
    return {};
}

UpscaleLook upscaleLook(bool isUpscaling, bool canBeUpscaled, bool hasImageBeforeUpscale)
{
    if (isUpscaling)
        return UpscaleLook::upscaling;
    if (canBeUpscaled)
        return UpscaleLook::enlargeable;
    if (hasImageBeforeUpscale)
        return UpscaleLook::undo;
    return UpscaleLook::disabled;
}

}  // namespace ResultPane

using namespace ResultPane;
namespace GS = GenerationStates;

ResultPaneViewModel::Parts ResultPaneViewModel::Parts::shared()
{
    Parts parts;
    parts.generation = &GenerationContext::shared();
    parts.imageSlots = &ImageSlots::shared();
    parts.lastGeneration = &LastGeneration::shared();
    parts.batchResults = &BatchResults::shared();
    parts.defaults = &AppServices::shared().defaults();
    parts.shareService = std::make_shared<DesktopShareService>();
    parts.reviewRequester = std::make_shared<LoggingReviewRequester>();
    parts.precisionCheck = &PrecisionCheckWatch::shared();
    return parts;
}

ResultPaneViewModel::ResultPaneViewModel(QObject* parent) : ResultPaneViewModel(Parts::shared(), parent) {}

ResultPaneViewModel::ResultPaneViewModel(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts))
{
    if (!parts_.upscale)
        parts_.upscale = sharedUpscaler();
    if (!parts_.shareService)
        parts_.shareService = std::make_shared<DesktopShareService>();
    if (!parts_.reviewRequester)
        parts_.reviewRequester = std::make_shared<LoggingReviewRequester>();
    alreadySeenStaringImageAlert_ = parts_.defaults->boolForKey(QStringLiteral("alreadySeenStaringImageAlert")).value_or(false);

    GenerationContext* generation = parts_.generation;
    if (parts_.precisionCheck)
        connect(parts_.precisionCheck, &PrecisionCheckWatch::changed, this, &ResultPaneViewModel::stateChanged);
    connect(generation, &GenerationContext::stateChanged, this, &ResultPaneViewModel::followState);
    connect(generation, &GenerationContext::seedChanged, this, &ResultPaneViewModel::captionChanged);
    connect(generation, &GenerationContext::startingImageChanged, this, &ResultPaneViewModel::guideImageChanged);
    connect(generation, &GenerationContext::runInHandChanged, this, &ResultPaneViewModel::stateChanged);
    connect(generation, &GenerationContext::imageUpscaleProgressChanged, this, [this] {
        emit stateChanged();
        emit upscaleChanged();
        enterMode(modeNow());
    });
    connect(generation, &GenerationContext::isUpscalingImageChanged, this, [this] {
        if (!parts_.generation->isUpscalingImage())
            updateCanBeUpscaled();
        emit upscaleChanged();
    });
    connect(generation, &GenerationContext::previewImageChanged, this, &ResultPaneViewModel::previewImageChanged);
    ImageSlots* imageSlots = parts_.imageSlots;
    connect(imageSlots, &ImageSlots::lastGeneratedImageChanged, this, &ResultPaneViewModel::shownImageChanged);
    connect(imageSlots, &ImageSlots::imageBeforeUpscaleChanged, this, &ResultPaneViewModel::upscaleChanged);
    LastGeneration* last = parts_.lastGeneration;
    for (auto changed : {&LastGeneration::lastGeneratedSeedChanged, &LastGeneration::lastStepCountChanged,
                         &LastGeneration::lastGuidanceScaleChanged, &LastGeneration::lastFullPromptChanged})
        connect(last, changed, this, &ResultPaneViewModel::captionChanged);
    followState();
}

void ResultPaneViewModel::setHeatSeriousForTooLong(bool value)
{
    heatSeriousForTooLong_ = value;
    emit inputsChanged();
}

void ResultPaneViewModel::setHeatLevel(int value)
{
    heatLevel_ = value;
    emit inputsChanged();
}

void ResultPaneViewModel::setStartupModelSupportsEncoder(bool value)
{
    startupModelSupportsEncoder_ = value;
    emit inputsChanged();
}

const ImageHandle& ResultPaneViewModel::lastGeneratedImage() const { return parts_.imageSlots->lastGeneratedImage(); }
const ImageHandle& ResultPaneViewModel::previewImage() const { return parts_.generation->previewImage(); }

double ResultPaneViewModel::runAspect() const
{
    if (const auto* running = std::get_if<GS::Running>(&parts_.generation->state()); running && running->progress) {
        const StableDiffusion::PipelineConfiguration& configuration = running->progress->progress.configuration;
        if (configuration.width > 0 && configuration.height > 0)
            return double(configuration.width) / configuration.height;
    }
    const QSizeF chosen = outputImageSize();
    return chosen.width() > 0 && chosen.height() > 0 ? chosen.width() / chosen.height() : 1.0;
}

void ResultPaneViewModel::followState()
{
    const GenerationState& state = parts_.generation->state();
    // The shown image follows every result the state carries: a run's, an upscale's, a restore's.
    if (const auto* complete = std::get_if<GS::Complete>(&state); complete && complete->image) {
        parts_.imageSlots->setLastGeneratedImage(complete->image);
        lastComplete_ = *complete;
    }

    const Mode next = modeNow();
    if (next == Mode::failed) {
        const std::exception_ptr& error = std::get<GS::Failed>(state).error;
        consoleLog(errorDescription(error));
        const FailureNotice notice = failureNotice(error, parts_.generation->startingImage() != nullptr);
        noticeMessage_ = notice.message;
        guideImageError_ = notice.guideImageError;
        showSafetyIcon_ = sensitiveContentDetected().load();
    } else if (next == Mode::missingImage) {
        const bool sensitive = sensitiveContentDetected().load();
        noticeMessage_ = missingImageMessage(parts_.generation->disableSafety(), sensitive, safetyCheckFailed().load());
        guideImageError_ = false;
        showSafetyIcon_ = sensitive;
    }
    emit stateChanged();
    emit captionChanged();
    enterMode(next);
}

Mode ResultPaneViewModel::modeNow() const
{
    const Mode mode = modeFor(parts_.generation->state());
    return mode == Mode::waiting && automaticUpscale() ? Mode::progress : mode;
}

std::optional<ImageUpscaleProgress> ResultPaneViewModel::automaticUpscale() const
{
    if (!std::holds_alternative<GS::Running>(parts_.generation->state()))
        return std::nullopt;
    return parts_.generation->imageUpscaleProgress();
}

void ResultPaneViewModel::enterMode(Mode next)
{
    const Mode previous = mode_;
    if (next == previous)
        return;
    mode_ = next;
    emit modeChanged();
    // What Copy Image said belongs to the result it was said beside.
    dismissShareNotice();
    if (next == Mode::waiting)
        setImageFaded(true);
    else if (next == Mode::cancelled)
        setImageFaded(false);
    else if (next == Mode::result)
        resultViewAppeared();
    // A run whose cancel came during its automatic upscale completes with the generated image.
    if (previous != Mode::result && next == Mode::result && parts_.generation->runInHandCancelled()) {
        if (const auto* complete = std::get_if<GS::Complete>(&parts_.generation->state()); complete && complete->isNSFW == true) {
            shareNotice_ = QString::fromUtf8(upscaleCancelledNotice);
            emit shareNoticeChanged();
        }
    }
}

void ResultPaneViewModel::setImageFaded(bool faded)
{
    isImageFaded_ = faded;
    emit isImageFadedChanged();
}

bool ResultPaneViewModel::isCancelling() const
{
    return (mode_ == Mode::waiting || mode_ == Mode::progress) && parts_.generation->runInHandCancelled();
}

QString ResultPaneViewModel::preparingText() const
{
    const bool running = mode_ == Mode::waiting || mode_ == Mode::progress;
    return running && parts_.precisionCheck && parts_.precisionCheck->checking()
               ? QString::fromUtf8(PrecisionCheck::preparingText)
               : QString();
}

QString ResultPaneViewModel::preparingDetail() const
{
    return preparingText().isEmpty() ? QString() : parts_.precisionCheck->detail();
}

QString ResultPaneViewModel::counterText() const
{
    if (isCancelling())
        return QString::fromUtf8(cancellingText);
    if (const auto upscale = automaticUpscale())
        return upscaleCounter(*upscale).text;
    const auto counter = stepCounter(parts_.generation->state());
    return counter ? counter->text : QString();
}

double ResultPaneViewModel::progressFraction() const
{
    if (const auto upscale = automaticUpscale())
        return upscaleCounter(*upscale).fraction;
    const auto counter = stepCounter(parts_.generation->state());
    return counter ? counter->fraction : 0;
}

QString ResultPaneViewModel::dismissTitle() const
{
    return mode_ == Mode::failed && guideImageError_ ? QStringLiteral("Dismiss & Remove Guide Image")
                                                     : QStringLiteral("Dismiss");
}

ImageHandle ResultPaneViewModel::resultImage() const
{
    const auto* complete = std::get_if<GS::Complete>(&parts_.generation->state());
    return complete ? complete->image : nullptr;
}

QString ResultPaneViewModel::resultSizeText() const
{
    const ImageHandle image = resultImage();
    return image ? pictureSizeText(image->size()) : QString();
}

QString ResultPaneViewModel::resultCaption() const
{
    const auto* complete = std::get_if<GS::Complete>(&parts_.generation->state());
    const LastGeneration& last = *parts_.lastGeneration;
    return ResultPane::resultCaption(complete ? complete->interval : std::nullopt, last.lastStepCount(),
                                     last.lastGuidanceScale());
}

QString ResultPaneViewModel::cancelledCaption() const
{
    return stepsAndGuidance(parts_.lastGeneration->lastStepCount(), parts_.lastGeneration->lastGuidanceScale());
}

QString ResultPaneViewModel::seedText() const
{
    return QStringLiteral("Seed: ") + QString::number(parts_.lastGeneration->lastGeneratedSeed());
}

SeedToggle ResultPaneViewModel::resultSeedToggleValue() const
{
    const auto* complete = std::get_if<GS::Complete>(&parts_.generation->state());
    return complete ? seedToggle(parts_.generation->seed(), complete->seed) : SeedToggle::none;
}

SeedToggle ResultPaneViewModel::cancelledSeedToggleValue() const
{
    return seedToggle(parts_.generation->seed(), parts_.lastGeneration->lastGeneratedSeed());
}

QString ResultPaneViewModel::resultShareName() const
{
    const auto* complete = std::get_if<GS::Complete>(&parts_.generation->state());
    return shareName(parts_.lastGeneration->lastGeneratedSeed(), complete ? complete->prompt : QString());
}

QString ResultPaneViewModel::cancelledShareName() const
{
    return shareName(parts_.lastGeneration->lastGeneratedSeed(), parts_.lastGeneration->lastFullPrompt());
}

void ResultPaneViewModel::setShareError(const QString& error)
{
    shareError_ = error;
    emit shareErrorChanged();
}

void ResultPaneViewModel::endEditing()
{
    if (parts_.textEditing)
        parts_.textEditing->endEditing();
}

void ResultPaneViewModel::cancelTapped()
{
    if (std::holds_alternative<GS::Running>(parts_.generation->state())) {
        parts_.generation->cancelRunInHand();
        return;
    }
    if (upscaleInHand_ && parts_.generation->isUpscalingImage()) {
        upscaleInHand_->cancel();
        upscaleInHand_.reset();
        parts_.generation->setImageUpscaleProgress(std::nullopt);
        parts_.generation->setIsUpscalingImage(false);
    }
}

void ResultPaneViewModel::dismissMissingImage() { parts_.generation->setState(GS::UserCanceled{}); }

void ResultPaneViewModel::dismissFailure()
{
    if (guideImageError_)
        parts_.generation->setStartingImage(nullptr);
    // The result the failed run would have replaced is shown again as it was, with its actions
    // (expand, inpaint, upscale), unless another picture has taken its place since.
    if (lastComplete_ && lastComplete_->image && lastComplete_->image == lastGeneratedImage()) {
        restoringResult_ = true;
        parts_.generation->setState(*lastComplete_);
        restoringResult_ = false;
        return;
    }
    parts_.generation->setState(GS::UserCanceled{});
}

void ResultPaneViewModel::resultSeedToggleTapped()
{
    const auto* complete = std::get_if<GS::Complete>(&parts_.generation->state());
    if (!complete)
        return;
    switch (resultSeedToggleValue()) {
    case SeedToggle::useSeed: useShownSeed(complete->seed); break;
    case SeedToggle::randomize: randomizeSeed(); break;
    case SeedToggle::none: break;
    }
}

void ResultPaneViewModel::cancelledSeedToggleTapped()
{
    switch (cancelledSeedToggleValue()) {
    case SeedToggle::useSeed: useLastSeed(); break;
    case SeedToggle::randomize: randomizeSeed(); break;
    case SeedToggle::none: break;
    }
}

void ResultPaneViewModel::useShownSeed(std::uint32_t seed) { parts_.generation->setSeed(double(seed)); }
void ResultPaneViewModel::useLastSeed() { parts_.generation->setSeed(double(parts_.lastGeneration->lastGeneratedSeed())); }
void ResultPaneViewModel::randomizeSeed() { parts_.generation->setSeed(-1); }

void ResultPaneViewModel::shareTapped() { incrementRunCount(*parts_.defaults); }

bool ResultPaneViewModel::saveImage(const QVariant& image, const QUrl& location)
{
    const QString path = location.isLocalFile() ? location.toLocalFile() : location.toString();
    std::optional<QString> error = location.isEmpty() ? std::optional<QString>(QStringLiteral("No file was chosen"))
                                                      : parts_.shareService->saveImage(image.value<ImageHandle>(), path);
    if (error) {
        consoleLog("Could not save the image to " + path.toStdString() + ": " + error->toStdString());
        setShareError(QStringLiteral("The image could not be saved: ") + *error);
        return false;
    }
    setShareError(QString());
    // Saving happens behind a closed dialog: like Copy, the user is told it worked.
    shareNotice_ = QStringLiteral("Image saved as ") + QFileInfo(path).fileName();
    emit shareNoticeChanged();
    return true;
}

void ResultPaneViewModel::copyImage(const QVariant& image)
{
    shareNotice_ = parts_.shareService->copyImage(image.value<ImageHandle>())
        ? QStringLiteral("Image copied to the clipboard")
        : QStringLiteral("The image could not be copied");
    emit shareNoticeChanged();
}

void ResultPaneViewModel::dismissShareNotice()
{
    if (shareNotice_.isEmpty())
        return;
    shareNotice_.clear();
    emit shareNoticeChanged();
}

QString ResultPaneViewModel::shareFileName(const QString& name) const { return Kavro::shareFileName(name); }

// Built as a path, not as URL text: "#", "?" and "%" in a prompt are file-name characters.
QUrl ResultPaneViewModel::suggestedSaveFile(const QUrl& folder, const QString& name) const
{
    const QString directory = folder.isLocalFile() ? folder.toLocalFile() : QDir::homePath();
    return QUrl::fromLocalFile(QDir(directory).filePath(Kavro::shareFileName(name)));
}

// --- Upscaling ---------------------------------------------------------------------------------

void ResultPaneViewModel::updateCanBeUpscaled()
{
    canBeUpscaled_ = ResultPane::canBeUpscaled(lastGeneratedImage());
    emit upscaleChanged();
}

UpscaleLook ResultPaneViewModel::upscaleLookValue() const
{
    return upscaleLook(parts_.generation->isUpscalingImage(), canBeUpscaled_,
                       parts_.imageSlots->imageBeforeUpscale() != nullptr);
}

QString ResultPaneViewModel::upscaleBusyText() const
{
    if (!parts_.generation->isUpscalingImage())
        return QString();
    return upscaleCounter(parts_.generation->imageUpscaleProgress().value_or(ImageUpscaleProgress{})).text;
}

double ResultPaneViewModel::upscaleFraction() const
{
    if (!parts_.generation->isUpscalingImage())
        return 0;
    return upscaleCounter(parts_.generation->imageUpscaleProgress().value_or(ImageUpscaleProgress{})).fraction;
}

// Equal values stay quiet: the sheets write false again from their close handlers, and a
// notification then would loop through their `visible` bindings.
void ResultPaneViewModel::setShowUpscaleOptions(bool value)
{
    if (value == showUpscaleOptions_)
        return;
    showUpscaleOptions_ = value;
    emit showUpscaleOptionsChanged();
}

void ResultPaneViewModel::upscaleTapped()
{
    GenerationContext& generation = *parts_.generation;
    if (generation.isUpscalingImage())
        return;
    updateCanBeUpscaled();
    generation.setUpscalingVideoProgress(0);
    ImageSlots& imageSlots = *parts_.imageSlots;
    if (!canBeUpscaled_ && imageSlots.imageBeforeUpscale()) {
        // Undo: the image from before the upscale comes back; the batch keeps the enlargement.
        imageSlots.setLastGeneratedImage(imageSlots.imageBeforeUpscale());
        updateCanBeUpscaled();
        const LastGeneration& last = *parts_.lastGeneration;
        generation.setState(GS::Complete{last.lastFullPrompt(), imageSlots.lastGeneratedImage(), last.lastGeneratedSeed(),
                                         0.0, false});
        return;
    }
    if (parts_.lastGeneration->selectedUpscalingModel() != QLatin1String("OFF"))
        upscale(QString());
    else
        setShowUpscaleOptions(!showUpscaleOptions_);
}

void ResultPaneViewModel::upscale(const QString& modelName)
{
    const ImageHandle image = lastGeneratedImage();
    // One owner of the pane at a time: a running generation will replace what is shown.
    if (!image || std::holds_alternative<GS::Running>(parts_.generation->state()))
        return;
    parts_.imageSlots->setImageBeforeUpscale(image);
    parts_.generation->setImageUpscaleProgress(ImageUpscaleProgress{});
    parts_.generation->setIsUpscalingImage(true);
    const std::uint64_t runs = parts_.generation->runsStarted();
    const StableDiffusion::CancellationToken cancellation;
    upscaleInHand_ = cancellation;
    parts_.upscale(
        image, modelName, cancellation,
        [this, runs, cancellation](ImageHandle upscaled) {
            // A cancelled upscale has already given the pane back.
            if (cancellation.isCancelled())
                return;
            upscaleInHand_.reset();
            // A run that started since owns the pane: its result is not overwritten with an
            // enlargement of an older image under the newer run's name and seed.
            if (parts_.generation->runsStarted() != runs)
                upscaled = nullptr;
            handleUpscaledImage(std::move(upscaled));
        },
        this,
        [this, cancellation](int done, int total) {
            // Only the upscale in hand moves the figure.
            if (upscaleInHand_ && upscaleInHand_->sharesFlagWith(cancellation) && !cancellation.isCancelled())
                parts_.generation->setImageUpscaleProgress(ImageUpscaleProgress{done, total});
        });
}

void ResultPaneViewModel::upscaleOptionChosen(const QString& modelName)
{
    upscale(modelName);
    setShowUpscaleOptions(false);
}

void ResultPaneViewModel::handleUpscaledImage(ImageHandle image)
{
    if (image) {
        LastGeneration& last = *parts_.lastGeneration;
        ImageHandle stored;
        if (last.restoredLibraryImage()) {
            last.setRestoredLibraryImage(image);
            stored = last.restoredLibraryImage();
        } else {
            parts_.imageSlots->setLastGeneratedImage(image);
            stored = image;
            BatchResults& batch = *parts_.batchResults;
            const std::optional<int> index = batch.viewingBatchImageIndex();
            if (index && *index >= 0 && std::size_t(*index) < batch.batchImages().size()) {
                std::vector<BatchImage> images = batch.batchImages();
                images[std::size_t(*index)].image = image;
                batch.setBatchImages(images);
            }
        }
        parts_.generation->setState(GS::Complete{last.lastFullPrompt(), stored, last.lastGeneratedSeed(), 0.0, false});
    }
    parts_.generation->setImageUpscaleProgress(std::nullopt);
    parts_.generation->setIsUpscalingImage(false);
}

// --- Guide image -------------------------------------------------------------------------------

bool ResultPaneViewModel::hasGuideImage() const { return parts_.generation->startingImage() != nullptr; }

void ResultPaneViewModel::setShowStaringImageAlert(bool value)
{
    if (value == showStaringImageAlert_)
        return;
    showStaringImageAlert_ = value;
    emit guideImageChanged();
}

QString ResultPaneViewModel::guideImageAlertTitle() const
{
    return hasGuideImage() ? QStringLiteral("Remove Guide Image?") : QStringLiteral("Set as Guide Image");
}

QString ResultPaneViewModel::guideImageAlertMessage() const
{
    return hasGuideImage() ? QString() : QString::fromUtf8(ResultPane::guideImageAlertMessage);
}

void ResultPaneViewModel::guideImageButtonTapped()
{
    if (!hasGuideImage() && alreadySeenStaringImageAlert_) {
        toggleGuideImage();
        return;
    }
    setShowStaringImageAlert(true);
}

void ResultPaneViewModel::confirmGuideImageAlert()
{
    toggleGuideImage();
    alreadySeenStaringImageAlert_ = true;
    parts_.defaults->set(QStringLiteral("alreadySeenStaringImageAlert"), alreadySeenStaringImageAlert_);
    emit guideImageChanged();
}

void ResultPaneViewModel::toggleGuideImage()
{
    const ImageHandle shown = lastGeneratedImage();
    if (!shown)
        return;
    if (hasGuideImage()) {
        parts_.generation->setStartingImage(nullptr);
        return;
    }
    const QSizeF size = outputImageSize();
    consoleLog("Guide image size: " + std::to_string(size.width()) + " x " + std::to_string(size.height()));
    std::optional<QImage> scaled = squareScaled(*shown, size.width(), size.height());
    ImageHandle guide = scaled ? makeImageHandle(std::move(*scaled)) : nullptr;
    MainPoster::post(this, [this, guide] { setGuideImage(guide); });
}

void ResultPaneViewModel::setGuideImage(ImageHandle image)
{
    parts_.generation->setStartingImage(image);
    parts_.generation->setSeed(-1);
    parts_.defaults->set(QStringLiteral("disclosedStartingImage"), true);
}

void ResultPaneViewModel::inpaintThis()
{
    if (!canInpaint())
        return;
    // Its own pixels, unscaled: what the mask keeps stays exactly as it was made.
    setGuideImage(lastGeneratedImage());
    parts_.generation->requestPaintMask();
}

// --- Review prompt -----------------------------------------------------------------------------

void ResultPaneViewModel::showKeptResult()
{
    const ImageHandle image = lastGeneratedImage();
    GenerationContext& generation = *parts_.generation;
    if (!image || !std::holds_alternative<GS::Startup>(generation.state()))
        return;
    const auto parameters = parseGenerationParameters(image->text(parametersKey));
    const RecipeSettings recipe = parameters ? recipeSettings(*parameters) : RecipeSettings{};
    LastGeneration& last = *parts_.lastGeneration;
    const std::uint32_t seed = recipe.seed.value_or(0);
    last.setLastFullPrompt(recipe.prompt);
    last.setLastPrompt(recipe.prompt);
    last.setLastNegativePrompt(recipe.negativePrompt.value_or(QString()));
    last.setLastGeneratedSeed(seed);
    if (recipe.steps)
        last.setLastStepCount(*recipe.steps);
    if (recipe.guidanceScale)
        last.setLastGuidanceScale(*recipe.guidanceScale);
    if (!recipe.prompt.isEmpty() && generation.positivePrompt() == GenerationContext::defaultPositivePrompt)
        generation.setPositivePrompt(recipe.prompt);
    generation.setState(GS::Complete{recipe.prompt, image, seed, std::nullopt, false});
}

void ResultPaneViewModel::resultViewAppeared()
{
    updateCanBeUpscaled();
    setImageFaded(false);
    if (!restoringResult_)
        MainPoster::post(this, [this] { requestReviewIfDue(); });
}

void ResultPaneViewModel::requestReviewIfDue()
{
    UserDefaults& defaults = *parts_.defaults;
    incrementRunCount(defaults);
    if (runCount(defaults) < runsBeforeReviewRequest)
        return;
    if (heatSeriousForTooLong_)
        return;
    if (heatLevel_ == MainScreen::criticalHeatLevel)
        return;
    parts_.reviewRequester->requestReview();
    requestReviewIfNeeded(defaults);
}

}  // namespace Kavro
