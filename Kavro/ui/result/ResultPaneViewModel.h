#pragma once

// ui/result: the result pane (progress, errors, the result with upscaling and sharing).
//
// The result pane's rules: which view the pane shows for the generation state, the step counter,
// the failure and missing-image notices, the result's caption, seed toggle and share name, the
// cancelled view, upscaling with its undo, the guide image, and the run count behind the review
// prompt. The pane's QML (ResultPane, ResultView, CancelledView, ErrorViewer) only binds to this.
// Main thread only.
//
// Running states compare equal whatever progress they carry, so the view model follows every
// assignment of the state, not only changes.

#include "core/engine/GenerationState.h"
#include "core/common/ImageHandle.h"
#include "ui/main/GenerateAction.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

namespace Kavro {

class BatchResults;
class GenerationContext;
class ImageSlots;
class LastGeneration;
class PrecisionCheckWatch;
class ReviewRequester;
class ShareService;
class TextEditing;
class UserDefaults;

namespace ResultPane {

enum class Mode { placeholder, waiting, progress, result, missingImage, failed, cancelled };
QString modeName(Mode mode);
Mode modeFor(const GenerationState& state);

// "3 / 20" and 0.15 for the engine's step 2 of 20; none outside a running state with steps.
struct StepCounter {
    QString text;
    double fraction = 0;
};
std::optional<StepCounter> stepCounter(const GenerationState& state);
// "Upscaling…" while the model loads, then "Upscaling… 1 / 4" and 0.25 after the first of four
// windows.
StepCounter upscaleCounter(const ImageUpscaleProgress& progress);

inline constexpr const char* insufficientMemoryMessage = "Insufficient memory.";
inline constexpr const char* guideImageErrorMessage = "Guide image error.";
inline constexpr const char* genericErrorMessage = "An error occurred.";
inline constexpr const char* latentsNotFiniteMessage =
    "The model made no picture: its values overflowed (NaN or infinity).\nThe model, a ControlNet or a LoRA may be damaged.";
inline constexpr const char* guideImageWithoutEncoderMessage =
    "This model cannot start from a guide image.\nRemove the guide image to generate with it.";
inline constexpr const char* filterUnavailableMessage =
    "The Safe Content Filter is unavailable, so nothing was generated.\n"
    "Turn the filter off in the controls to generate without it.";
inline constexpr const char* noModelLoadedMessage = "No model is loaded.\nInstall or choose a model, then try again.";
inline constexpr const char* cancellingText = "Cancelling…";
// Shown on the image while an upscale the pane started runs.
inline constexpr const char* upscalingText = "Upscaling…";
inline constexpr const char* upscaleCancelledNotice = "Upscaling cancelled: the image keeps its generated size.";
inline constexpr const char* safetyCheckFailedMessage =
    "The Safe Content Filter could not check the image,\nso it is not shown.";
// The longest cause the generic notice quotes; the whole description goes to the console.
inline constexpr int longestQuotedCause = 200;

struct FailureNotice {
    QString message;
    // The failure was the encoder's refusal of the guide image while one was set: dismissing it
    // can remove the guide image.
    bool guideImageError = false;
};
// Out of memory (the runtime's allocation failure, std::bad_alloc, or "NN outputs" anywhere in the
// description), the encoder's shape error with a guide image set, a guide image given to a model
// without an image encoder, the safe-content filter that
// cannot run (with what to do), no model loaded, a setting the run refused (its own message), or
// anything else: "An error occurred." followed by the first line of the error's description.
FailureNotice failureNotice(const std::exception_ptr& error, bool hasStartingImage);

// A run that ended without an image. `safetyCheckFailed`: the filter could not check an image
// and dropped it unchecked, which is not the same as finding it unsafe.
QString missingImageMessage(bool disableSafety, bool sensitiveContentDetected, bool safetyCheckFailed = false);

// The seed button beside an image: fix the image's seed ("useSeed", tinted), go back to random
// seeds ("randomize", grey), or nothing while another fixed seed is set.
enum class SeedToggle { none, useSeed, randomize };
QString seedToggleName(SeedToggle toggle);
SeedToggle seedToggle(double seedSetting, std::uint32_t imageSeed);

// "Steps: 25 | Guidance: 7.5", the guidance as its shortest float text (8 reads 8.0).
QString stepsAndGuidance(int steps, float guidance);
// "Generated in 12.3s | Steps: 25 | Guidance: 7.5"; no interval reads 0.0.
QString resultCaption(std::optional<double> interval, int steps, float guidance);
// The seed, "_" and the name.
QString shareName(std::uint32_t seed, const QString& name);

// Images up to 2047 pixels on both sides can be enlarged (the upscaler gives 2048).
inline constexpr int largestUpscalableSide = 2047;
bool canBeUpscaled(const ImageHandle& image);

// The upscale button: pulsing yellow while upscaling, enlargeable, green undo, or disabled.
enum class UpscaleLook { upscaling, enlargeable, undo, disabled };
QString upscaleLookName(UpscaleLook look);
UpscaleLook upscaleLook(bool isUpscaling, bool canBeUpscaled, bool hasImageBeforeUpscale);

inline constexpr const char* guideImageAlertMessage =
    "Use this button to set or remove the Guide Image.\n\nThe Guide Image serves as a creative reference for the "
    "model and is an excellent way to create new variations and enhance your creations.\n\nYou can adjust the "
    "Guide Image's 'Strength' and import images from your photo library in the settings view.";

}  // namespace ResultPane

class ResultPaneViewModel : public QObject {
    Q_OBJECT
    // Inputs from the start-up view.
    Q_PROPERTY(bool heatSeriousForTooLong READ heatSeriousForTooLong WRITE setHeatSeriousForTooLong NOTIFY inputsChanged)
    Q_PROPERTY(int heatLevel READ heatLevel WRITE setHeatLevel NOTIFY inputsChanged)
    Q_PROPERTY(bool startupModelSupportsEncoder READ startupModelSupportsEncoder WRITE setStartupModelSupportsEncoder NOTIFY inputsChanged)

    Q_PROPERTY(QString mode READ modeName NOTIFY modeChanged)
    Q_PROPERTY(Kavro::ImageHandle lastGeneratedImage READ lastGeneratedImage NOTIFY shownImageChanged)
    Q_PROPERTY(bool hasLastGeneratedImage READ hasLastGeneratedImage NOTIFY shownImageChanged)
    Q_PROPERTY(bool isImageFaded READ isImageFaded NOTIFY isImageFadedChanged)
    // The running step's preview, drawn in the progress view as it comes; null when there is none.
    Q_PROPERTY(Kavro::ImageHandle previewImage READ previewImage NOTIFY previewImageChanged)
    Q_PROPERTY(bool hasPreviewImage READ hasPreviewImage NOTIFY previewImageChanged)
    Q_PROPERTY(double runAspect READ runAspect NOTIFY stateChanged)

    // Progress.
    Q_PROPERTY(QString counterText READ counterText NOTIFY stateChanged)
    Q_PROPERTY(double progressFraction READ progressFraction NOTIFY stateChanged)
    // Cancel was tapped for the run in hand, which has not stopped yet: the counter says so and
    // Cancel is not offered again.
    Q_PROPERTY(bool isCancelling READ isCancelling NOTIFY stateChanged)
    // While a model of the run is checked on its first mixed-precision call: "Preparing the model
    // for this computer…" and what is checked ("Dreamy: the image denoiser, part 2 of 3"); empty
    // otherwise.
    Q_PROPERTY(QString preparingText READ preparingText NOTIFY stateChanged)
    Q_PROPERTY(QString preparingDetail READ preparingDetail NOTIFY stateChanged)
    // The preparation's bar: the parts done, 0 … 1; negative for a moving bar.
    Q_PROPERTY(double preparingFraction READ preparingFraction NOTIFY stateChanged)

    // Notices.
    Q_PROPERTY(QString noticeMessage READ noticeMessage NOTIFY stateChanged)
    Q_PROPERTY(bool showSafetyIcon READ showSafetyIcon NOTIFY stateChanged)
    Q_PROPERTY(QString dismissTitle READ dismissTitle NOTIFY stateChanged)

    // The result and cancelled views.
    Q_PROPERTY(Kavro::ImageHandle resultImage READ resultImage NOTIFY stateChanged)
    Q_PROPERTY(QString resultCaption READ resultCaption NOTIFY captionChanged)
    // The result's size beside the caption ("640 × 512"); empty without a result.
    Q_PROPERTY(QString resultSizeText READ resultSizeText NOTIFY stateChanged)
    Q_PROPERTY(QString cancelledCaption READ cancelledCaption NOTIFY captionChanged)
    Q_PROPERTY(QString seedText READ seedText NOTIFY captionChanged)
    Q_PROPERTY(QString resultSeedToggle READ resultSeedToggle NOTIFY captionChanged)
    Q_PROPERTY(QString cancelledSeedToggle READ cancelledSeedToggle NOTIFY captionChanged)
    Q_PROPERTY(QString resultShareName READ resultShareName NOTIFY captionChanged)
    Q_PROPERTY(QString cancelledShareName READ cancelledShareName NOTIFY captionChanged)
    Q_PROPERTY(QString shareError READ shareError WRITE setShareError NOTIFY shareErrorChanged)
    // What Copy Image or Save Image did, or that the automatic upscale was cancelled, shown briefly by the share
    // button; empty when there is nothing to say.
    Q_PROPERTY(QString shareNotice READ shareNotice NOTIFY shareNoticeChanged)

    // Upscaling.
    Q_PROPERTY(bool canBeUpscaled READ canBeUpscaled NOTIFY upscaleChanged)
    Q_PROPERTY(QString upscaleLook READ upscaleLookName NOTIFY upscaleChanged)
    Q_PROPERTY(bool upscaleEnabled READ upscaleEnabled NOTIFY upscaleChanged)
    // What the image says while an upscale runs, with how far it has come; empty otherwise.
    Q_PROPERTY(QString upscaleBusyText READ upscaleBusyText NOTIFY upscaleChanged)
    Q_PROPERTY(double upscaleFraction READ upscaleFraction NOTIFY upscaleChanged)
    Q_PROPERTY(bool showUpscaleOptions READ showUpscaleOptions WRITE setShowUpscaleOptions NOTIFY showUpscaleOptionsChanged)
    // What the options popover offers: the two bundled models, then the upscalers the user added.
    Q_PROPERTY(QStringList upscaleModels READ upscaleModels NOTIFY upscaleChanged)

    // Guide image.
    Q_PROPERTY(bool hasGuideImage READ hasGuideImage NOTIFY guideImageChanged)
    Q_PROPERTY(bool canInpaint READ canInpaint NOTIFY shownImageChanged)
    Q_PROPERTY(bool showStaringImageAlert READ showStaringImageAlert WRITE setShowStaringImageAlert NOTIFY guideImageChanged)
    Q_PROPERTY(bool alreadySeenStaringImageAlert READ alreadySeenStaringImageAlert NOTIFY guideImageChanged)
    Q_PROPERTY(QString guideImageAlertTitle READ guideImageAlertTitle NOTIFY guideImageChanged)
    Q_PROPERTY(QString guideImageAlertMessage READ guideImageAlertMessage NOTIFY guideImageChanged)

public:
    struct Parts {
        GenerationContext* generation = nullptr;
        ImageSlots* imageSlots = nullptr;
        LastGeneration* lastGeneration = nullptr;
        BatchResults* batchResults = nullptr;
        UserDefaults* defaults = nullptr;
        TextEditing* textEditing = nullptr;  // null: the QML ends editing itself
        std::shared_ptr<ShareService> shareService;
        std::shared_ptr<ReviewRequester> reviewRequester;
        UpscaleFunction upscale;  // empty: the shared upscaler
        PrecisionCheckWatch* precisionCheck = nullptr;  // null: none is told
        // The app's shared objects with the desktop's services.
        static Parts shared();
    };

    // The app's shared objects (as QML creates it).
    explicit ResultPaneViewModel(QObject* parent = nullptr);
    explicit ResultPaneViewModel(Parts parts, QObject* parent = nullptr);

    bool heatSeriousForTooLong() const { return heatSeriousForTooLong_; }
    void setHeatSeriousForTooLong(bool value);
    int heatLevel() const { return heatLevel_; }
    void setHeatLevel(int value);
    bool startupModelSupportsEncoder() const { return startupModelSupportsEncoder_; }
    void setStartupModelSupportsEncoder(bool value);

    const Parts& parts() const { return parts_; }
    ResultPane::Mode mode() const { return mode_; }
    QString modeName() const { return ResultPane::modeName(mode_); }
    const ImageHandle& lastGeneratedImage() const;
    bool hasLastGeneratedImage() const { return lastGeneratedImage() != nullptr; }
    bool isImageFaded() const { return isImageFaded_; }
    const ImageHandle& previewImage() const;
    bool hasPreviewImage() const { return previewImage() != nullptr; }
    // Width over height of the picture the running (or next) run makes: the running step's size,
    // else the chosen size. Until its first preview the pane shows the last result in this shape,
    // not in the last result's own.
    double runAspect() const;

    bool isCancelling() const;
    QString preparingText() const;
    QString preparingDetail() const;
    double preparingFraction() const;
    QString counterText() const;
    double progressFraction() const;

    QString noticeMessage() const { return noticeMessage_; }
    bool showSafetyIcon() const { return showSafetyIcon_; }
    bool guideImageError() const { return guideImageError_; }
    QString dismissTitle() const;

    ImageHandle resultImage() const;
    QString resultCaption() const;
    QString resultSizeText() const;
    QString cancelledCaption() const;
    QString seedText() const;
    ResultPane::SeedToggle resultSeedToggleValue() const;
    ResultPane::SeedToggle cancelledSeedToggleValue() const;
    QString resultSeedToggle() const { return ResultPane::seedToggleName(resultSeedToggleValue()); }
    QString cancelledSeedToggle() const { return ResultPane::seedToggleName(cancelledSeedToggleValue()); }
    QString resultShareName() const;
    QString cancelledShareName() const;
    QString shareError() const { return shareError_; }
    QString shareNotice() const { return shareNotice_; }
    void setShareError(const QString& error);

    bool canBeUpscaled() const { return canBeUpscaled_; }
    ResultPane::UpscaleLook upscaleLookValue() const;
    QString upscaleLookName() const { return ResultPane::upscaleLookName(upscaleLookValue()); }
    bool upscaleEnabled() const { return upscaleLookValue() != ResultPane::UpscaleLook::disabled; }
    QString upscaleBusyText() const;
    double upscaleFraction() const;
    bool showUpscaleOptions() const { return showUpscaleOptions_; }
    QStringList upscaleModels() const;
    void setShowUpscaleOptions(bool value);

    bool hasGuideImage() const;
    bool showStaringImageAlert() const { return showStaringImageAlert_; }
    void setShowStaringImageAlert(bool value);
    bool alreadySeenStaringImageAlert() const { return alreadySeenStaringImageAlert_; }
    QString guideImageAlertTitle() const;
    QString guideImageAlertMessage() const;

    // Taps and appearances.
    Q_INVOKABLE void endEditing();
    // Asks the run in hand (or the upscale the pane started) to stop. The pane answers at once:
    // a run shows that it is cancelling until it has stopped; an upscale ends on the spot.
    Q_INVOKABLE void cancelTapped();
    // The missing-image notice's "Dismiss".
    Q_INVOKABLE void dismissMissingImage();
    // The failed panel's button: removes the guide image after a guide-image error, then shows the
    // last result again (or rests when there is none).
    Q_INVOKABLE void dismissFailure();
    Q_INVOKABLE void setImageFaded(bool faded);

    // Seeds.
    Q_INVOKABLE void resultSeedToggleTapped();
    Q_INVOKABLE void cancelledSeedToggleTapped();
    void useShownSeed(std::uint32_t seed);
    Q_INVOKABLE void useLastSeed();
    Q_INVOKABLE void randomizeSeed();

    // Sharing: every tap counts a run, whatever the user does next.
    Q_INVOKABLE void shareTapped();
    Q_INVOKABLE bool saveImage(const QVariant& image, const QUrl& location);
    Q_INVOKABLE void copyImage(const QVariant& image);
    Q_INVOKABLE void dismissShareNotice();
    Q_INVOKABLE QString shareFileName(const QString& name) const;
    // The file "Save Image…" suggests in `folder` (a local folder's URL) for the result `name`.
    Q_INVOKABLE QUrl suggestedSaveFile(const QUrl& folder, const QString& name) const;

    // Upscaling.
    void updateCanBeUpscaled();
    Q_INVOKABLE void upscaleTapped();
    Q_INVOKABLE void upscale(const QString& modelName);
    // The options popover's choice: one upscale with that model, then the popover closes.
    Q_INVOKABLE void upscaleOptionChosen(const QString& modelName);
    void handleUpscaledImage(ImageHandle image);

    // Guide image.
    Q_INVOKABLE void guideImageButtonTapped();
    Q_INVOKABLE void confirmGuideImageAlert();
    Q_INVOKABLE void toggleGuideImage();
    void setGuideImage(ImageHandle image);
    // "Inpaint This": the shown image, as it is, becomes the guide image and the mask editor opens
    // on it.
    bool canInpaint() const { return hasLastGeneratedImage() && startupModelSupportsEncoder(); }
    Q_INVOKABLE void inpaintThis();

    // The picture kept from the last session, in the slot before anything ran: shown as the result
    // it was, with its info line, seed and actions, from the recipe it carries; where the prompts
    // are remembered, the prompt boxes take its prompts unless the user's own are there.
    void showKeptResult();

    // The result view came on screen (the pane entered its result mode from another mode).
    void resultViewAppeared();
    void requestReviewIfDue();

signals:
    void inputsChanged();
    void modeChanged();
    void stateChanged();
    void shownImageChanged();
    void isImageFadedChanged();
    void previewImageChanged();
    void captionChanged();
    void shareErrorChanged();
    void shareNoticeChanged();
    void upscaleChanged();
    void showUpscaleOptionsChanged();
    void guideImageChanged();

private:
    void followState();
    // The mode for the state: a run's automatic upscale shows its progress as the steps did.
    ResultPane::Mode modeNow() const;
    // The automatic upscale's progress while the run in hand waits for it.
    std::optional<ImageUpscaleProgress> automaticUpscale() const;
    void enterMode(ResultPane::Mode mode);
    // Shows the last result again, as it was, when it is still the picture on show; false when not.
    bool showLastResultAgain();

    Parts parts_;
    bool heatSeriousForTooLong_ = false;
    int heatLevel_ = 0;
    bool startupModelSupportsEncoder_ = false;

    ResultPane::Mode mode_ = ResultPane::Mode::placeholder;
    bool isImageFaded_ = false;
    QString noticeMessage_;
    bool showSafetyIcon_ = false;
    bool guideImageError_ = false;
    // The result last shown, which a dismissed failure or a cancelled run shows again with its actions.
    std::optional<GenerationStates::Complete> lastComplete_;
    // Set while that result comes back: it is no new run.
    bool restoringResult_ = false;
    QString shareError_;
    QString shareNotice_;

    bool canBeUpscaled_ = false;
    // The token of the upscale the pane started, while it works.
    std::optional<StableDiffusion::CancellationToken> upscaleInHand_;
    bool showUpscaleOptions_ = false;
    bool showStaringImageAlert_ = false;
    bool alreadySeenStaringImageAlert_ = false;
};

}  // namespace Kavro
