#pragma once

// The state of the root view: which screen the window shows, the preparation of the start-up
// model (choosing it, adapting the generation defaults to it, the single-model install, driving
// a PipelineLoader on a thread of its own, mirroring its phases into texts and the shared
// preparation state, storing the loaded pipeline), the switch to another model, the 6-bit
// recommendation, the first-run actions and the heat watch. Main thread only; the preparation's
// phases and its outcome come back as queued main-thread calls, in order.
//
// The screens only bind to it: which screen and which sheet are shown, and what happens when a
// screen appears, are decided here.

#include "core/engine/GenerationEnums.h"
#include "core/catalogue/ModelInfo.h"
#include "core/preparation/PipelineLoader.h"
#include "platform/CurrentValueSubject.h"
#include "platform/DeviceProfile.h"
#include "platform/MainClock.h"
#include "platform/ThermalSource.h"
#include "ui/startup/ThermalWatch.h"

#include <QFuture>
#include <QObject>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Kavro {

class ModelCatalogue;
class PipeStates;
class Pipeline;
class Settings;
class UserDefaults;

// What the start-up drives besides the preparation state: the generation settings (defaults
// adapted to the model, the loaded pipeline), the list of installed models and the filtered
// catalogue. The application connects it to the shared objects; tests to a record.
class StartupTargets {
public:
    virtual ~StartupTargets() = default;

    virtual float steps() const = 0;
    virtual void setSteps(float steps) = 0;
    virtual float guidanceScale() const = 0;
    virtual void setGuidanceScale(float guidanceScale) = 0;
    virtual StableDiffusionScheduler scheduler() const = 0;
    virtual void setScheduler(StableDiffusionScheduler scheduler) = 0;
    virtual void setTimeStepSpacing(TimeStepSpacing spacing) = 0;
    // An LCM LoRA is on (in the LoRA list or named in the prompt).
    virtual bool lcmLoRAAttached() const = 0;
    // What the user should know about a kept setting the loaded model cannot run; empty for none.
    virtual void setSamplerNotice(const QString& notice) = 0;
    // The compute units of the current model variant.
    virtual MLComputeUnits computeUnits() const = 0;
    // Whether the next load may use 8-bit products.
    virtual bool eightBitProducts() const = 0;
    // The device the next load computes on.
    virtual std::string computeDevice() const { return "auto"; }
    virtual std::shared_ptr<Pipeline> pipeline() const = 0;
    // Storing a pipeline (or none) is followed by observePipelineProgress.
    virtual void setPipeline(std::shared_ptr<Pipeline> pipeline) = 0;
    virtual void observePipelineProgress() = 0;
    // Rescans the installed models.
    virtual void updateAvailableModels() = 0;
    // Recomputes the filtered catalogue.
    virtual void updateModels() = 0;
};

namespace StartupScreens {

// The kind of model a sampler and its settings are chosen for: models of one kind share their
// defaults ("sd", "sdxl", "sdxl-lcm", "sdxl-turbo", "sdxl-lightning", "lcm", "sd3").
QString generationDefaultsKind(const ModelInfo& model);

// The install-error sheet's explanation when the download itself failed on the way.
inline constexpr const char* connectionAdvice =
    "An error occurred while attempting to download and install the required Core ML model. Please ensure that "
    "you are connected to the internet and tap the button to try again.";

// What the install-error sheet explains about a failed preparation, worded for the device: the
// connection advice for a transfer that broke off, stalled or came short; otherwise the cause, with
// what to do about it.
QString installErrorExplanation(const std::exception_ptr& error, DeviceIdiom idiom);

// False when trying the same download again cannot succeed: no usable model address was configured
// when Kavro started.
bool retryCanSucceed(const std::exception_ptr& error);

// Whether the failure was the download's (no address, a refused address, the transfer): such a
// failure is not kept as the user's choice to download, so the next start offers the choice again.
bool isDownloadFailure(const std::exception_ptr& error);

}  // namespace StartupScreens

// What the controller works with; every pointer must outlive it.
struct StartupControllerParts {
    UserDefaults* defaults = nullptr;
    const Settings* settings = nullptr;
    const ModelCatalogue* catalogue = nullptr;
    DeviceProfile profile;
    PipelineLoader::Environment loaderEnvironment;
    PipeStates* pipeStates = nullptr;
    StartupTargets* targets = nullptr;
    ThermalSource* thermalSource = nullptr;
    MainClock* clock = nullptr;  // null: the system clock
    // Runs a loader's preparation; empty: PipelineLoader::preparePipeline with no ControlNet.
    std::function<QFuture<std::shared_ptr<Pipeline>>(const std::shared_ptr<PipelineLoader>&)> prepare;
    // Removes one item of the models folder for the single-model install; empty:
    // removeItemIfExists. Throws what the file system reports.
    std::function<void(const std::filesystem::path&)> removeItem;
};

class StartupController : public QObject {
    Q_OBJECT
    Q_PROPERTY(Kavro::StartupController::ViewKind currentView READ currentViewKind WRITE setCurrentViewKind NOTIFY currentViewChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY currentViewChanged)
    Q_PROPERTY(bool currentViewIsError READ currentViewIsError NOTIFY currentViewChanged)
    // The install-error sheet's explanation of the last failure.
    Q_PROPERTY(QString errorExplanation READ errorExplanation NOTIFY currentViewChanged)
    // Whether the install-error sheet offers the retry; the desktop offers to quit instead when a
    // retry cannot succeed (the address is read when Kavro starts).
    Q_PROPERTY(bool offersRetry READ offersRetry NOTIFY currentViewChanged)
    // The explanation as the sheet shows it: the desktop's narrow sheet breaks an address it
    // quotes between its parts.
    Q_PROPERTY(QString errorExplanationText READ errorExplanationText NOTIFY currentViewChanged)
    Q_PROPERTY(Kavro::StartupController::Screen screen READ screen NOTIFY screenChanged)
    Q_PROPERTY(Kavro::StartupController::Sheet sheet READ sheet NOTIFY screenChanged)
    // The same, as flags for the screens to bind to.
    Q_PROPERTY(bool showsSplash READ showsSplash NOTIFY screenChanged)
    Q_PROPERTY(bool showsMainScreen READ showsMainScreen NOTIFY screenChanged)
    Q_PROPERTY(bool showsSwitchingRow READ showsSwitchingRow NOTIFY screenChanged)
    Q_PROPERTY(bool initialDownloadSheetShown READ initialDownloadSheetShown NOTIFY sheetShownChanged)
    Q_PROPERTY(bool installProgressSheetShown READ installProgressSheetShown NOTIFY sheetShownChanged)
    Q_PROPERTY(bool installErrorSheetShown READ installErrorSheetShown NOTIFY sheetShownChanged)

    Q_PROPERTY(int heatLevel READ heatLevel NOTIFY heatLevelChanged)
    Q_PROPERTY(bool heatSeriousForTooLong READ heatSeriousForTooLong NOTIFY heatSeriousForTooLongChanged)

    Q_PROPERTY(QString preparationPhase READ preparationPhase NOTIFY preparationPhaseChanged)
    Q_PROPERTY(double downloadProgress READ downloadProgress NOTIFY downloadProgressChanged)
    Q_PROPERTY(QString startupModelId READ startupModelId NOTIFY startupModelIdChanged)
    Q_PROPERTY(bool showInitialDownloadView READ showInitialDownloadView WRITE setShowInitialDownloadView NOTIFY showInitialDownloadViewChanged)
    Q_PROPERTY(bool showMinimumRequirementsAlert READ showMinimumRequirementsAlert WRITE setShowMinimumRequirementsAlert NOTIFY showMinimumRequirementsAlertChanged)
    Q_PROPERTY(bool showBetterQuantizedAlert READ showBetterQuantizedAlert WRITE setShowBetterQuantizedAlert NOTIFY showBetterQuantizedAlertChanged)
    // The single-model install would remove installed models the user has not agreed to remove:
    // the preparation waits for the answer to the Single Model Install alert.
    Q_PROPERTY(bool showSingleModelInstallAlert READ showSingleModelInstallAlert NOTIFY showSingleModelInstallAlertChanged)
    Q_PROPERTY(QString singleModelInstallAlertTitle READ singleModelInstallAlertTitle CONSTANT)
    Q_PROPERTY(QString singleModelInstallAlertMessage READ singleModelInstallAlertMessage CONSTANT)
    Q_PROPERTY(bool alredyInsideTextToImageView READ alredyInsideTextToImageView NOTIFY alredyInsideTextToImageViewChanged)

    Q_PROPERTY(bool modelDownloadAccepted READ modelDownloadAccepted NOTIFY modelDownloadAcceptedChanged)
    Q_PROPERTY(QString startupModelShortName READ startupModelShortName NOTIFY startupModelChanged)
    Q_PROPERTY(double startupModelZipWeight READ startupModelZipWeight NOTIFY startupModelChanged)
    Q_PROPERTY(bool startupModelQuantized READ startupModelQuantized NOTIFY startupModelChanged)
    Q_PROPERTY(bool startupModelSupportsEncoder READ startupModelSupportsEncoder NOTIFY startupModelSupportsEncoderChanged)

    // Texts of the sheets that depend on the state.
    Q_PROPERTY(QString downloadButtonText READ downloadButtonText NOTIFY startupModelChanged)
    Q_PROPERTY(QString retryButtonText READ retryButtonText NOTIFY startupModelChanged)
    Q_PROPERTY(QString defaultModelNote READ defaultModelNote NOTIFY startupModelIdChanged)
    // Whether a model download address is configured: without one the download offer is a dead
    // end, and where the user can import a checkpoint (the desktop) the import leads instead.
    Q_PROPERTY(bool downloadOffered READ downloadOffered CONSTANT)
    Q_PROPERTY(bool importOffered READ importOffered CONSTANT)
    Q_PROPERTY(bool importLeads READ importLeads CONSTANT)

public:
    enum class ViewKind { error, switchingModel, loading, textToImage };
    Q_ENUM(ViewKind)

    // What the root shows, from `currentView`, the splash flag and the accepted download.
    enum class Screen {
        splash,          // loading, before the splash has been left
        installing,      // loading, the download accepted: the main screen with the progress sheet
        firstRun,        // loading, not accepted: the main screen with the first-run download sheet
        textToImage,     // the main screen alone
        error,           // the main screen with the install-error sheet
        switchingModel,  // an empty row that switches models when it appears
    };
    Q_ENUM(Screen)

    // The sheet the current screen carries; shown while `showInitialDownloadView` is true.
    enum class Sheet { none, initialDownload, installProgress, installError };
    Q_ENUM(Sheet)

    struct CurrentView {
        ViewKind kind = ViewKind::loading;
        QString text;  // of `error` only
        bool operator==(const CurrentView& other) const
        {
            return kind == other.kind && (kind != ViewKind::error || text == other.text);
        }
    };

    // User-default keys of the start-up flow.
    static constexpr const char* startupModelIdKey = "startupModelId";
    static constexpr const char* alreadyDeletedOtherModelsKey = "alreadyDeletedOtherModels";
    static constexpr const char* modelWasChangedKey = "modelWasChanged";
    static constexpr const char* deleteOtherModelsBeforeInstallKey = "deleteOtherModelsBeforeInstall";
    static constexpr const char* didAcceptSDmodelDownloadKey = "didAcceptSDmodelDownload";
    static constexpr const char* hasSeenMinimumRequirementsAlertKey = "hasSeenMinimumRequirementsAlert";
    // The kind of model (generationDefaultsKind) whose defaults the sampler was last set from.
    static constexpr const char* samplerModelKindKey = "samplerModelKind";
    // The preparation's first phase, shown before the first report comes.
    static constexpr const char* downloadingText = "Downloading…";

    explicit StartupController(StartupControllerParts parts, QObject* parent = nullptr);
    ~StartupController() override;

    // The root's start-up action, run when the root is first shown.
    Q_INVOKABLE void onAppear();
    // Resolves the selected model and starts its preparation; returns at once.
    Q_INVOKABLE void prepareStartupModel();
    // Unloads the current pipeline and prepares the newly selected model.
    Q_INVOKABLE void switchModel();
    // Stops every preparation started here that is still running (the app is quitting).
    void cancelPreparations();
    bool isModelReadyOnDisk(const ModelInfo& model, MLComputeUnits computeUnits, bool useCurrentComputeUnits) const;
    // One phase of the loader, on the main thread.
    void applyPreparationPhase(const PipelineLoader::Phase& phase);
    // The 6-bit entry recommended for the start-up model.
    ModelInfo betterQuantizedVariant() const;

    // The screens' actions.
    Q_INVOKABLE void acceptModelDownload();
    // "Use This Model" of an import begun on the first-run sheet: the model is selected and
    // loaded, which ends the first run.
    Q_INVOKABLE void useImportedModel(const QString& modelId);
    Q_INVOKABLE void retryDownload();
    // An import begun on a start-up sheet ended without a model to use (its file dialog was
    // dismissed, or its sheet closed after a cancel or a failure): the sheet it replaced returns.
    Q_INVOKABLE void importEndedWithoutModel();
    Q_INVOKABLE void switchToBetterQuantizedModel();
    // The Single Model Install alert's buttons: "Enable" stores the agreement, removes the other
    // models and goes on; cancel stores the refusal and goes on without removing anything.
    Q_INVOKABLE void enableSingleModelInstall() { answerSingleModelInstall(true); }
    Q_INVOKABLE void cancelSingleModelInstall() { answerSingleModelInstall(false); }
    // "Ok" of the minimum-requirements warning.
    Q_INVOKABLE void acknowledgeMinimumRequirements();
    // The heat-notice button.
    Q_INVOKABLE void checkHeatLevel() { thermalWatch_.checkHeatLevel(); }
    // Runs `action` once on the main thread after `seconds`; never cancelled.
    void runAfterDelay(double seconds, std::function<void()> action);

    CurrentView currentView() const { return currentView_; }
    void setCurrentView(const CurrentView& view);
    ViewKind currentViewKind() const { return currentView_.kind; }
    // From the screens: an error set this way carries no text.
    void setCurrentViewKind(ViewKind kind) { setCurrentView({kind, {}}); }
    bool currentViewIsError() const { return currentView_.kind == ViewKind::error; }
    QString errorText() const { return currentView_.kind == ViewKind::error ? currentView_.text : QString(); }
    const QString& errorExplanation() const { return errorExplanation_; }
    bool offersRetry() const { return offersRetry_; }
    QString errorExplanationText() const;
    Screen screen() const;
    Sheet sheet() const;
    bool showsSplash() const { return screen_ == Screen::splash; }
    bool showsMainScreen() const { return screen_ != Screen::splash && screen_ != Screen::switchingModel; }
    bool showsSwitchingRow() const { return screen_ == Screen::switchingModel; }
    bool initialDownloadSheetShown() const { return showInitialDownloadView_ && sheet() == Sheet::initialDownload; }
    bool installProgressSheetShown() const { return showInitialDownloadView_ && sheet() == Sheet::installProgress; }
    bool installErrorSheetShown() const { return showInitialDownloadView_ && sheet() == Sheet::installError; }

    ThermalWatch& thermalWatch() { return thermalWatch_; }
    int heatLevel() const { return thermalWatch_.heatLevelValue(); }
    bool heatSeriousForTooLong() const { return thermalWatch_.heatSeriousForTooLong(); }

    const QString& preparationPhase() const { return preparationPhase_; }
    double downloadProgress() const { return downloadProgress_; }
    const QString& startupModelId() const { return startupModelId_; }
    bool deleteOtherModelsBeforeInstall() const { return deleteOtherModelsBeforeInstall_; }
    bool modelWasChanged() const { return modelWasChanged_; }
    bool showInitialDownloadView() const { return showInitialDownloadView_; }
    void setShowInitialDownloadView(bool value);
    bool showMinimumRequirementsAlert() const { return showMinimumRequirementsAlert_; }
    void setShowMinimumRequirementsAlert(bool value);
    bool showBetterQuantizedAlert() const { return showBetterQuantizedAlert_; }
    bool showSingleModelInstallAlert() const { return showSingleModelInstallAlert_; }
    // The controls panel's alert, word for word.
    QString singleModelInstallAlertTitle() const;
    QString singleModelInstallAlertMessage() const;
    void setShowBetterQuantizedAlert(bool value);
    bool hasSeenMinimumRequirementsAlert() const { return hasSeenMinimumRequirementsAlert_; }
    bool alredyInsideTextToImageView() const { return alredyInsideTextToImageView_; }
    void setAlredyInsideTextToImageView(bool value);

    const ModelInfo& startupModel() const { return startupModel_; }
    QString startupModelShortName() const { return QString::fromStdString(startupModel_.modelShortName); }
    double startupModelZipWeight() const { return startupModel_.zipWeight; }
    bool startupModelQuantized() const { return startupModel_.quantized; }
    bool startupModelSupportsEncoder() const { return startupModelSupportsEncoder_; }
    bool modelDownloadAccepted() const { return modelDownloadAccepted_; }

    QString downloadButtonText() const;
    QString retryButtonText() const;
    // The progress sheet's note on the default model; empty unless the default model is prepared.
    QString defaultModelNote() const;
    bool downloadOffered() const { return downloadOffered_; }
    bool importOffered() const { return parts_.profile.isMacCatalystApp(); }
    bool importLeads() const { return importOffered() && !downloadOffered_; }

    // The id of the newest preparation; earlier ones no longer act.
    std::uint64_t currentPreparationId() const { return preparationId_; }

signals:
    void currentViewChanged();
    void screenChanged();
    void sheetShownChanged();
    void heatLevelChanged();
    void heatSeriousForTooLongChanged();
    void preparationPhaseChanged();
    void downloadProgressChanged();
    void startupModelIdChanged();
    void startupModelChanged();
    void startupModelSupportsEncoderChanged();
    void showInitialDownloadViewChanged();
    void showMinimumRequirementsAlertChanged();
    void showBetterQuantizedAlertChanged();
    void showSingleModelInstallAlertChanged();
    void alredyInsideTextToImageViewChanged();
    void modelDownloadAcceptedChanged();
    // A preparation stored its pipeline in the generation state.
    void pipelineStored();

private:
    // The single-model install's part of the preparation, then the rest of it.
    void answerSingleModelInstall(bool enable);
    // What the single-model install would remove: the folders and archives of built-in entries in
    // the models folder; nothing at all while the stored user-model list cannot be read.
    std::vector<std::filesystem::path> itemsSingleModelInstallRemoves() const;
    void removeOtherModels(const std::vector<std::filesystem::path>& items);
    void startPreparation();
    // A loader of the package the preparation loads: an installed variant first, in the order the
    // units prefer, else the published one they prefer, which it downloads. Where the user chooses
    // the processing units (the desktop) those units; elsewhere CPU and Neural Engine whatever
    // the units.
    std::shared_ptr<PipelineLoader> preparationLoader() const;
    // The loaded pipeline stays in place (and its model is remembered) while another prepares.
    // The first-run state (the download offer) ends for good.
    void endFirstRun();
    void keepLoadedModelWhilePreparing();
    void loadModelTask(std::uint64_t id);
    void receivePreparationPhase(std::uint64_t id, const PipelineLoader::Phase& phase);
    void preparationSucceeded(std::uint64_t id, std::shared_ptr<Pipeline> pipeline);
    void preparationFailed(std::uint64_t id, const std::exception_ptr& error);
    // The user's sampler, schedule type, steps and guidance stay while the model is of the kind
    // they were chosen with; a model of another kind brings its kind's defaults.
    void adaptGenerationDefaults();
    // The kind's defaults: the only place they are decided.
    void applyKindDefaults();
    void resetPreparationState();

    void setPreparationPhase(const QString& text);
    void setDownloadProgress(double value);
    void setStartupModel(const ModelInfo& model);
    void setStartupModelSupportsEncoder(bool value);
    void setModelDownloadAccepted(bool value);
    void setShowSingleModelInstallAlert(bool value);
    // Recomputes the screen; a new screen "appears" and runs its action.
    void updateScreen();
    void screenAppeared(Screen screen);
    void updateErrorExplanation();

    bool readBool(const char* key, bool absent) const;

    StartupControllerParts parts_;
    MainClock& clock_;
    ThermalWatch thermalWatch_;

    bool deleteOtherModelsBeforeInstall_;
    bool modelWasChanged_;
    QString preparationPhase_;
    double downloadProgress_ = 0;
    CurrentView currentView_;
    QString errorExplanation_;  // the connection advice until a preparation fails
    bool offersRetry_ = true;
    Subscription stateSubscriber_;
    bool showBetterQuantizedAlert_ = false;
    bool showSingleModelInstallAlert_ = false;
    bool showMinimumRequirementsAlert_ = false;
    bool hasSeenMinimumRequirementsAlert_;
    QString startupModelId_;
    bool showInitialDownloadView_ = false;
    bool alredyInsideTextToImageView_ = false;

    ModelInfo startupModel_;
    bool startupModelSupportsEncoder_;
    bool modelDownloadAccepted_;
    bool downloadOffered_ = true;

    // Read and cleared on the main thread only; work posted from the pool holds a copy.
    std::shared_ptr<StartupController*> self_ = std::make_shared<StartupController*>(this);
    std::uint64_t preparationId_ = 0;
    // The loaders of the preparations started here, for cancelling them.
    std::vector<std::weak_ptr<PipelineLoader>> preparing_;
    // The model that was loaded when a switch began, kept loaded and selected until the new one
    // has loaded, and given back if the switch fails while its folder is still there.
    struct PreviousModel {
        std::shared_ptr<Pipeline> pipeline;
        ModelInfo model;
        std::filesystem::path folder;
    };
    std::optional<PreviousModel> previous_;
    ModelInfo loadedModel_;                // the model of the pipeline the last preparation stored
    std::filesystem::path loadedFolder_;     // and the folder it loaded from
    std::filesystem::path preparingFolder_;  // the folder the current preparation installs
    bool rootShown_ = false;
    Screen screen_ = Screen::splash;
    bool errorExplanationShown_ = false;
};

}  // namespace Kavro
