/*
 * Turns the shared generation state into what the result pane shows: a mode, its notice, captions,
 * fractions and actions. State changes arrive in followState(), which stores a finished image,
 * works out the next mode and passes it to enterMode(), where mode_ is written and the effects of
 * entering a mode run. Getters such as counterText() compute from the stores in parts_ on each
 * call, so the emitted signals tell the view when to read again. lastComplete_ keeps the latest
 * finished result, which showLastResultAgain() puts back after a cancelled or failed run.
 */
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

namespace Kavro {

using namespace ResultPane;
namespace GS = GenerationStates;

// The upscaler is left empty for the constructor to fill in, and textEditing stays unset, which
// endEditing() allows for.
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

// A missing upscaler, share service or review requester is replaced by the default one. The
// generation context, the defaults and the stores have no such fallback and must be set by the
// caller; precisionCheck may be null.
ResultPaneViewModel::ResultPaneViewModel(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts))
{
    if (!parts_.upscale)
        parts_.upscale = sharedUpscaler();
    if (!parts_.shareService)
        parts_.shareService = std::make_shared<DesktopShareService>();
    if (!parts_.reviewRequester)
        parts_.reviewRequester = std::make_shared<LoggingReviewRequester>();
    // With nothing stored this is false, so the first use of the guide image button shows the
    // alert.
    alreadySeenStaringImageAlert_ = parts_.defaults->boolForKey(QStringLiteral("alreadySeenStaringImageAlert")).value_or(false);

    GenerationContext* generation = parts_.generation;
    if (parts_.precisionCheck)
        connect(parts_.precisionCheck, &PrecisionCheckWatch::changed, this, &ResultPaneViewModel::stateChanged);
    connect(generation, &GenerationContext::stateChanged, this, &ResultPaneViewModel::followState);
    connect(generation, &GenerationContext::seedChanged, this, &ResultPaneViewModel::captionChanged);
    connect(generation, &GenerationContext::startingImageChanged, this, &ResultPaneViewModel::guideImageChanged);
    connect(generation, &GenerationContext::runInHandChanged, this, &ResultPaneViewModel::stateChanged);
    // The first progress figure of an automatic upscale can turn waiting into progress while the
    // generation state itself stays the same, so the mode is worked out again here as well as in
    // followState().
    connect(generation, &GenerationContext::imageUpscaleProgressChanged, this, [this] {
        emit stateChanged();
        emit upscaleChanged();
        enterMode(modeNow());
    });
    connect(generation, &GenerationContext::isUpscalingImageChanged, this, [this] {
        // handleUpscaledImage() stores the enlargement before it lowers the upscaling flag, so the
        // size is measured on the new image.
        if (!parts_.generation->isUpscalingImage())
            updateCanBeUpscaled();
        emit upscaleChanged();
    });
    connect(generation, &GenerationContext::previewImageChanged, this, &ResultPaneViewModel::previewImageChanged);
    // An upscaler the model import added is offered at once.
    connect(generation, &GenerationContext::filesAdded, this, &ResultPaneViewModel::upscaleChanged);
    ImageSlots* imageSlots = parts_.imageSlots;
    connect(imageSlots, &ImageSlots::lastGeneratedImageChanged, this, &ResultPaneViewModel::shownImageChanged);
    connect(imageSlots, &ImageSlots::imageBeforeUpscaleChanged, this, &ResultPaneViewModel::upscaleChanged);
    LastGeneration* last = parts_.lastGeneration;
    for (auto changed : {&LastGeneration::lastGeneratedSeedChanged, &LastGeneration::lastStepCountChanged,
                         &LastGeneration::lastGuidanceScaleChanged, &LastGeneration::lastFullPromptChanged})
        connect(last, changed, this, &ResultPaneViewModel::captionChanged);
    // A state set before the connections were made sends no signal, so it is taken over by hand.
    followState();
}

// Read by requestReviewIfDue(), where true holds the review prompt back.
void ResultPaneViewModel::setHeatSeriousForTooLong(bool value)
{
    heatSeriousForTooLong_ = value;
    emit inputsChanged();
}

// Only the exact value MainScreen::criticalHeatLevel holds the review prompt back.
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
    // A running generation's own configuration comes first, because the chosen output size may
    // have been changed since the run started.
    if (const auto* running = std::get_if<GS::Running>(&parts_.generation->state()); running && running->progress) {
        const StableDiffusion::PipelineConfiguration& configuration = running->progress->progress.configuration;
        // The cast keeps the fraction: 768 by 512 gives 1.5, where integer division would give 1.
        if (configuration.width > 0 && configuration.height > 0)
            return double(configuration.width) / configuration.height;
    }
    const QSizeF chosen = outputImageSize();
    // Without two positive sides the aspect falls back to a square, so there is no division by
    // zero.
    return chosen.width() > 0 && chosen.height() > 0 ? chosen.width() / chosen.height() : 1.0;
}

void ResultPaneViewModel::followState()
{
    const GenerationState& state = parts_.generation->state();
    // The shown image follows every result the state carries: a run's, an upscale's, a restore's.
    if (const auto* complete = std::get_if<GS::Complete>(&state); complete && complete->image) {
        // Stored before enterMode() runs, because resultViewAppeared() measures this image to
        // decide whether it can be upscaled. lastComplete_ takes the same handle, which
        // showLastResultAgain() later compares.
        parts_.imageSlots->setLastGeneratedImage(complete->image);
        lastComplete_ = *complete;
    }

    // mode_ still holds the mode before this change, since enterMode() comes last. That is how the
    // test below tells a cancelled run from the UserCanceled state that dismissFailure() sets
    // while the mode is failed.
    const Mode next = modeNow();
    // A cancelled run leaves the pane as it was before the run: the result it would have replaced,
    // with its actions, unless another picture has taken its place since.
    if (next == Mode::cancelled && (mode_ == Mode::waiting || mode_ == Mode::progress) && showLastResultAgain())
        return;
    if (next == Mode::failed) {
        // modeFor() gives failed only for GS::Failed, so this std::get cannot throw.
        const std::exception_ptr& error = std::get<GS::Failed>(state).error;
        consoleLog(errorDescription(error));
        const FailureNotice notice = failureNotice(error, parts_.generation->startingImage() != nullptr);
        noticeMessage_ = notice.message;
        guideImageError_ = notice.guideImageError;
        showSafetyIcon_ = sensitiveContentDetected().load();
    } else if (next == Mode::missingImage) {
        // Read once, so that the message and the icon agree even if the flag changes in between.
        const bool sensitive = sensitiveContentDetected().load();
        noticeMessage_ = missingImageMessage(parts_.generation->disableSafety(), sensitive, safetyCheckFailed().load());
        guideImageError_ = false;
        showSafetyIcon_ = sensitive;
    }
    // Sent even when the mode stays the same: an upscale replaces one completed state with
    // another, and enterMode() then returns without a signal.
    emit stateChanged();
    emit captionChanged();
    enterMode(next);
}

// modeFor() knows only the step counter. A run that has none but reports upscale progress would
// look like waiting, so it is raised to progress here.
Mode ResultPaneViewModel::modeNow() const
{
    const Mode mode = modeFor(parts_.generation->state());
    return mode == Mode::waiting && automaticUpscale() ? Mode::progress : mode;
}

// One progress value serves both kinds of upscale, and the running state tells them apart:
// upscale(), behind the button, refuses to start while a generation runs.
std::optional<ImageUpscaleProgress> ResultPaneViewModel::automaticUpscale() const
{
    if (!std::holds_alternative<GS::Running>(parts_.generation->state()))
        return std::nullopt;
    return parts_.generation->imageUpscaleProgress();
}

void ResultPaneViewModel::enterMode(Mode next)
{
    const Mode previous = mode_;
    // The effects below belong to entering a mode, so a repeated state neither fades the image
    // again nor counts another result towards the review prompt.
    if (next == previous)
        return;
    // Changed before the signal, so that whoever answers modeChanged reads the new mode.
    mode_ = next;
    emit modeChanged();
    // What Copy Image said belongs to the result it was said beside.
    dismissShareNotice();
    // The modes without a branch here leave the fading as it was. For a result,
    // resultViewAppeared() ends it.
    if (next == Mode::waiting)
        setImageFaded(true);
    else if (next == Mode::cancelled)
        setImageFaded(false);
    else if (next == Mode::result)
        resultViewAppeared();
    // A run whose cancel came during its automatic upscale completes with the generated image.
    if (previous != Mode::result && next == Mode::result && !restoringResult_ && parts_.generation->runInHandCancelled()) {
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

// Covers the time between the cancel request and the state change that ends the run.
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
    // A text that is not empty means precisionCheck is set, so the pointer needs no test of its
    // own here or in preparingFraction().
    return preparingText().isEmpty() ? QString() : parts_.precisionCheck->detail();
}

double ResultPaneViewModel::preparingFraction() const
{
    // -1 lies outside the range of a fraction and means that no check is under way.
    return preparingText().isEmpty() ? -1 : parts_.precisionCheck->fraction();
}

// Cancelling hides the figures, and an automatic upscale comes before the step counter.
// progressFraction() has no cancelling case, so the fraction keeps its value while the text
// changes.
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
    // guideImageError_ keeps its value after the failure has left the pane, so the mode is tested
    // as well.
    return mode_ == Mode::failed && guideImageError_ ? QStringLiteral("Dismiss & Remove Guide Image")
                                                     : QStringLiteral("Dismiss");
}

// Taken from the state and not from the image slots: null unless the state is complete, even while
// lastGeneratedImage() still holds an older picture.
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
    // Outside a completed state there is no interval, so the caption is only steps and guidance.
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
    // A run comes first, and its automatic upscale is stopped along with it. Only without a run is
    // the button's own upscale cancelled.
    if (std::holds_alternative<GS::Running>(parts_.generation->state())) {
        parts_.generation->cancelRunInHand();
        return;
    }
    if (upscaleInHand_ && parts_.generation->isUpscalingImage()) {
        // Cancelled before the handle is let go: the callbacks in upscale() hold the same token,
        // and a late result sees it and leaves the shown image alone.
        upscaleInHand_->cancel();
        upscaleInHand_.reset();
        parts_.generation->setImageUpscaleProgress(std::nullopt);
        parts_.generation->setIsUpscalingImage(false);
    }
}

// followState() brings an earlier result back only from waiting or progress, so from missingImage
// this leads to the cancelled mode.
void ResultPaneViewModel::dismissMissingImage() { parts_.generation->setState(GS::UserCanceled{}); }

void ResultPaneViewModel::dismissFailure()
{
    if (guideImageError_)
        parts_.generation->setStartingImage(nullptr);
    // The result the failed run would have replaced is shown again as it was, with its actions
    // (expand, inpaint, upscale), unless another picture has taken its place since.
    if (showLastResultAgain())
        return;
    parts_.generation->setState(GS::UserCanceled{});
}

bool ResultPaneViewModel::showLastResultAgain()
{
    // Compares the handles, not the pixels: any other picture put in the slot since then makes
    // this false, and the caller has to choose another state.
    if (!lastComplete_ || !lastComplete_->image || lastComplete_->image != lastGeneratedImage())
        return false;
    // Setting the state leads back through followState() and enterMode() to resultViewAppeared(),
    // so the flag must be up before the call and down after it. While it is up, the old result is
    // not counted again towards the review prompt.
    restoringResult_ = true;
    parts_.generation->setState(*lastComplete_);
    restoringResult_ = false;
    return true;
}

void ResultPaneViewModel::resultSeedToggleTapped()
{
    const auto* complete = std::get_if<GS::Complete>(&parts_.generation->state());
    if (!complete)
        return;
    // The action comes from the same value the button shows. With seed 42 and the setting at -1, a
    // tap sets 42; the button then offers randomize, and the next tap sets -1 again.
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

// Adds to the same run count that requestReviewIfDue() compares with its limit.
void ResultPaneViewModel::shareTapped() { incrementRunCount(*parts_.defaults); }

bool ResultPaneViewModel::saveImage(const QVariant& image, const QUrl& location)
{
    // A location without the file scheme is passed on as its plain text, so a bare path such as
    // "/tmp/a.png" works too.
    const QString path = location.isLocalFile() ? location.toLocalFile() : location.toString();
    // An empty location is refused before the share service is called. A QVariant that holds no
    // image handle yields a null one, which the desktop service reports as an error.
    std::optional<QString> error = location.isEmpty() ? std::optional<QString>(QStringLiteral("No file was chosen"))
                                                      : parts_.shareService->saveImage(image.value<ImageHandle>(), path);
    if (error) {
        consoleLog("Could not save the image to " + path.toStdString() + ": " + error->toStdString());
        setShareError(QStringLiteral("The image could not be saved: ") + *error);
        return false;
    }
    // Clears the message of an earlier failed attempt.
    setShareError(QString());
    // Saving happens behind a closed dialog: like Copy, the user is told it worked.
    shareNotice_ = QStringLiteral("Image saved as ") + QFileInfo(path).fileName();
    emit shareNoticeChanged();
    return true;
}

// Success and failure are both told through the notice; shareError_ is left alone.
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

// The qualification matters: inside the class the plain name means this method, which would call
// itself without end.
QString ResultPaneViewModel::shareFileName(const QString& name) const { return Kavro::shareFileName(name); }

// Built as a path, not as URL text: "#", "?" and "%" in a prompt are file-name characters.
QUrl ResultPaneViewModel::suggestedSaveFile(const QUrl& folder, const QString& name) const
{
    // A folder that is not local, or is empty, is replaced by the home directory.
    const QString directory = folder.isLocalFile() ? folder.toLocalFile() : QDir::homePath();
    // shareFileName() removes each "/", so the name cannot add a directory: "42_a/b" becomes
    // "42_ab.png" inside the chosen folder.
    return QUrl::fromLocalFile(QDir(directory).filePath(Kavro::shareFileName(name)));
}

// --- Review prompt -----------------------------------------------------------------------------

void ResultPaneViewModel::showKeptResult()
{
    const ImageHandle image = lastGeneratedImage();
    GenerationContext& generation = *parts_.generation;
    // Only the startup state is replaced, so a run or result that is already there is not
    // overwritten by the kept picture.
    if (!image || !std::holds_alternative<GS::Startup>(generation.state()))
        return;
    const auto parameters = parseGenerationParameters(image->text(parametersKey));
    // A picture without a readable recipe is still shown, with an empty prompt and seed 0.
    const RecipeSettings recipe = parameters ? recipeSettings(*parameters) : RecipeSettings{};
    LastGeneration& last = *parts_.lastGeneration;
    const std::uint32_t seed = recipe.seed.value_or(0);
    // Filled in before setState(), so that the captions and the seed button read this picture's
    // values when the pane changes.
    last.setLastFullPrompt(recipe.prompt);
    last.setLastPrompt(recipe.prompt);
    last.setLastNegativePrompt(recipe.negativePrompt.value_or(QString()));
    last.setLastGeneratedSeed(seed);
    // Steps and guidance missing from the recipe keep the values already in the store instead of
    // falling to zero.
    if (recipe.steps)
        last.setLastStepCount(*recipe.steps);
    if (recipe.guidanceScale)
        last.setLastGuidanceScale(*recipe.guidanceScale);
    // The prompt fields keep what the user last typed (remembered as it was typed): the picture's
    // recipe, with the LoRA tags a run wrote into it, is not theirs to replace.
    generation.setState(GS::Complete{recipe.prompt, image, seed, std::nullopt, false});
}

void ResultPaneViewModel::resultViewAppeared()
{
    updateCanBeUpscaled();
    setImageFaded(false);
    // Posted, so that the review check stays out of the state change that is still being handled.
    // A result that is merely put back is not counted.
    if (!restoringResult_)
        MainPoster::post(this, [this] { requestReviewIfDue(); });
}

void ResultPaneViewModel::requestReviewIfDue()
{
    UserDefaults& defaults = *parts_.defaults;
    // Counted before any of the checks, so a result that appears while the device is hot still
    // counts and the request can come with a later one.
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
