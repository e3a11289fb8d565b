#pragma once

// ui/controls: the generation controls panel and its sections: options, model section, safety
// filter, guide image with the photo picker, style presets and help texts.
//
// The generation controls panel: the sheet on which the user edits every generation setting.
// There is no apply step: each control writes straight into GenerationContext (the plain
// settings, never their `_Control` twins) or into the user defaults, and closing the panel keeps
// every change. A new view model is made for each presentation by ControlsPanelFactory, so the
// view state below starts afresh and the user defaults are read again each time the sheet opens.
//
// Main thread only. The QML (controls/ControlsPanel.qml) only binds to this.

#include "core/request/SamplingRanges.h"
#include "core/request/Seeds.h"
#include "core/catalogue/ModelInfo.h"
#include "core/engine/GenerationEnums.h"
#include "core/engine/RunFlags.h"
#include "platform/DeviceProfile.h"
#include "ui/main/MainScreenViewModel.h"
// Complete for the meta-object of the panel's properties.
#include "ui/controls/ClipSkipViewModel.h"
#include "ui/controls/VAEChoiceViewModel.h"
#include "ui/controls/PreviewDecodersViewModel.h"

#include <StableDiffusion/ComputeDevices.h>
#include <StableDiffusion/MLModel.h>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

Q_MOC_INCLUDE("core/catalogue/FilteredModels.h")
Q_MOC_INCLUDE("core/engine/GenerationContext.h")
Q_MOC_INCLUDE("core/network/NetworkSettings.h")
Q_MOC_INCLUDE("core/library/ModelsLibraryImagesModel.h")
Q_MOC_INCLUDE("ui/controls/EmbeddingsViewModel.h")
Q_MOC_INCLUDE("ui/controls/PanelOptionsViewModel.h")
Q_MOC_INCLUDE("ui/controls/ProcessingUnitsViewModel.h")
Q_MOC_INCLUDE("ui/controls/SafetyFilterViewModel.h")
Q_MOC_INCLUDE("ui/controls/ImageSizeViewModel.h")
Q_MOC_INCLUDE("ui/controls/StartingImageViewModel.h")
Q_MOC_INCLUDE("ui/controls/InpaintViewModel.h")

class QQmlEngine;

namespace Kavro {

class FilteredModels;
class GenerationContext;
class ImageHandleRegistry;
class ImagePicker;
class ImageSlots;
class OwnerAuthenticator;
class EmbeddingsViewModel;
class PanelOptionsViewModel;
class ProcessingUnitsViewModel;
class ClipSkipViewModel;
class VAEChoiceViewModel;
class NotificationCenter;
class PhotoLibraryModel;
class SafetyFilterViewModel;
class ImageSizeViewModel;
class StartingImageViewModel;
class InpaintViewModel;
class MainScreenViewModel;
class ModelCatalogue;
class ModelsLibraryImagesModel;
class PipeStates;
class RemoteGenSettings;
class RemoteWorkerSettings;
class Settings;
class UserDefaults;
enum class StableDiffusionScheduler;

namespace ControlsPanel {

// The samplers the controls offer for a model, in the order shown: none for SD3, whose pipeline
// runs its own; every other model takes each of them, LCM as the model allows: an LCM model, or
// any SD model with an LCM LoRA attached (allowsLCMSampler, by which a recipe's sampler is
// accepted too).
std::vector<StableDiffusionScheduler> samplersFor(const ModelInfo* model, bool lcmLoRAAttached);
// The schedule types, in the order shown, and the samplers that take one.
std::vector<TimeStepSpacing> scheduleTypes();
bool takesScheduleType(StableDiffusionScheduler scheduler);
// The heading of the sampler list's section `scheduler` is shown in ("k-diffusion").
QString samplerSectionTitle(StableDiffusionScheduler scheduler);
// "DPM++ 2M · Karras", "PNDM": the closed group's summary.
QString samplerSummary(StableDiffusionScheduler scheduler, TimeStepSpacing spacing);

// The largest seed the shuffle button draws (the whole 32-bit range).
inline constexpr std::uint32_t maxSeed = SamplingRanges::seedMaximum;

// The alert the panel shows, one at a time; -1 in `alertToShow` is none.
enum class AlertType { modelChange = 0, singleModelInstall = 1 };

// The user defaults the panel reads when it is made and writes.
inline constexpr const char* selectedUpscalingModelKey = "selectedUpscalingModel";
inline constexpr const char* disableSafetyOnStartupKey = "disableSafetyOnStartup";
inline constexpr const char* disclosedStartingImageKey = "disclosedStartingImage";
inline constexpr const char* deleteOtherModelsBeforeInstallKey = "deleteOtherModelsBeforeInstall";
inline constexpr const char* seedKey = "seed";

// The upscaling choices, shown and stored as written, and the choice in effect when nothing is
// stored: no automatic upscaling.
const QStringList& upscalingModels();
inline constexpr const char* defaultUpscalingModel = "OFF";

// The seed a typed text stands for: its ASCII digits in order, read as a 32-bit unsigned number.
// None when no digit is left or the number does not fit.
std::optional<std::uint32_t> filterSeedDigits(const QString& text);

// A fresh seed in 0 ... `maxSeed` (drawSeed).
inline std::uint32_t newRandomSeed(std::uint32_t maxSeed, const RandomDraw& draw) { return drawSeed(maxSeed, draw); }

// The preset shown for a style prompt: the first one whose prompt equals it exactly, else
// "(Custom)" (index 0).
int presetIndexFor(const QString& stylePrompt);

// Value labels and the summaries shown while a group is collapsed.
QString stepsValueText(float steps);   // truncated: 20.2 → "20"
QString stepsSummary(float steps);     // rounded up: 20.2 → "21"
QString guidanceText(float guidanceScale, bool lcmScheduler);  // "%.3f" with LCM, else "%.1f"
QString guidanceSummary(float guidanceScale);                  // shortest: "7.5"
QString seedSummary(double seed);                              // "Random" for -1, else "1234.0"

// The app's info entries: "CFBundleShortVersionString" is the build's version and
// "CFBundleVersion" its build number; anything else, or a value the build did not set, is "".
QString infoDictionaryString(const QString& key);

}  // namespace ControlsPanel

// What every panel is made from; the factory hands the same objects to each new panel.
class ControlsPanelViewModel;
class LoRAListViewModel;
class LoRALibrary;
class ControlNetLibrary;
class ControlNetListViewModel;
class ModelSectionViewModel;

struct ControlsPanelParts {
    UserDefaults* defaults = nullptr;             // read at creation; the seed, upscaling and section keys
    GenerationContext* generation = nullptr;      // the settings the controls edit
    const Settings* settings = nullptr;           // the selected model
    const ModelCatalogue* catalogue = nullptr;    // model lookups by id
    PipeStates* pipeStates = nullptr;
    GenIsRunning* genIsRunning = nullptr;
    LastGeneration* lastGeneration = nullptr;     // the last seed and the upscaling choice
    // Handed on to the model picker; may be null where no picker is shown.
    FilteredModels* filteredModels = nullptr;
    RemoteGenSettings* remoteGenSettings = nullptr;
    RemoteWorkerSettings* remoteWorkerSettings = nullptr;
    ModelsLibraryImagesModel* modelsLibraryImagesModel = nullptr;
    // 32-bit random draws for a new seed; empty: the system's random source.
    std::function<std::uint32_t()> randomDraw;
    // The Safe Content Filter asks the owner through this; none: every disable is denied.
    OwnerAuthenticator* ownerAuthenticator = nullptr;
    // The guide image's photo picker (none: its buttons do nothing), the registry its well is
    // shown through, and the slots with the result pane's image (none: the shared ones).
    ImagePicker* imagePicker = nullptr;
    ImageHandleRegistry* images = nullptr;
    ImageSlots* imageSlots = nullptr;
    bool isPadIdiom = false;  // the Single Model Install symbol
    // The processing-units option is offered on the desktop only; changing it is announced here
    // (none: to nobody).
    DeviceIdiom idiom = DeviceIdiom::phone;
    NotificationCenter* notifications = nullptr;
    // Whether the processor multiplies in bfloat16: what the processing-units choices say they run.
    bool bfloat16Products = StableDiffusion::cpuHasNativeBFloat16();
    // Whether it runs 8-bit products: whether the processing units offer their switch.
    bool cpuRunsEightBitProducts = StableDiffusion::cpuRunsEightBitProducts();
    // The devices the processing units offer (the CPU first); empty: the CPU alone.
    std::vector<StableDiffusion::ComputeDevice> computeDevices;
    // Sections that need more injected services add them here (see ControlsPanel.qml).
    // The model section of a new panel, owned by it; empty: the panel has none.
    std::function<ModelSectionViewModel*(ControlsPanelViewModel& panel)> makeModelSection;
    // The LoRAs the user added, matched against the loaded model's folder; none: the panel lists none.
    LoRALibrary* loraLibrary = nullptr;
    std::function<std::filesystem::path()> loadedModelFolder;
    // The ControlNets the user added, matched against the loaded model's family; none: the panel
    // has no ControlNet section.
    ControlNetLibrary* controlNetLibrary = nullptr;
    // The folder of the preview decoders the user added; empty: the panel has no such section.
    std::filesystem::path previewDecoderFolder;
};

class ControlsPanelViewModel : public QObject {
    Q_OBJECT
    // The presenter's state, read and written through (the main screen owns it).
    Q_PROPERTY(int currentView READ currentView WRITE setCurrentView NOTIFY currentViewChanged)
    Q_PROPERTY(bool modelWaitingRestart READ modelWaitingRestart WRITE setModelWaitingRestart NOTIFY modelWaitingRestartChanged)
    Q_PROPERTY(QString startupModelId READ startupModelId NOTIFY startupModelIdChanged)
    Q_PROPERTY(bool showControls READ showControls WRITE setShowControls NOTIFY showControlsChanged)
    Q_PROPERTY(bool showInitialDownloadView READ showInitialDownloadView WRITE setShowInitialDownloadView NOTIFY showInitialDownloadViewChanged)
    Q_PROPERTY(Kavro::MainScreenViewModel* presenter READ presenter CONSTANT)

    // The shared objects.
    Q_PROPERTY(Kavro::GenerationContext* generation READ generation CONSTANT)
    Q_PROPERTY(Kavro::PipeStates* pipeStates READ pipeStates CONSTANT)
    Q_PROPERTY(Kavro::GenIsRunning* genIsRunning READ genIsRunning CONSTANT)
    Q_PROPERTY(Kavro::LastGeneration* lastGeneration READ lastGeneration CONSTANT)
    Q_PROPERTY(Kavro::FilteredModels* filteredModels READ filteredModels CONSTANT)
    Q_PROPERTY(Kavro::RemoteGenSettings* remoteGenSettings READ remoteGenSettings CONSTANT)
    Q_PROPERTY(Kavro::RemoteWorkerSettings* remoteWorkerSettings READ remoteWorkerSettings CONSTANT)
    Q_PROPERTY(Kavro::ModelsLibraryImagesModel* modelsLibraryImagesModel READ modelsLibraryImagesModel CONSTANT)
    Q_PROPERTY(Kavro::ModelSectionViewModel* modelSection READ modelSection CONSTANT)
    Q_PROPERTY(Kavro::LoRAListViewModel* loras READ loras CONSTANT)
    Q_MOC_INCLUDE("ui/controls/LoRAListViewModel.h")
    Q_PROPERTY(Kavro::ControlNetListViewModel* controlNets READ controlNets CONSTANT)
    Q_MOC_INCLUDE("ui/controls/ControlNetListViewModel.h")
    Q_MOC_INCLUDE("ui/controls/ModelSectionViewModel.h")

    // The panel's own state, fresh for each presentation.
    Q_PROPERTY(QVariant viewingdModelID READ viewingdModelID WRITE setViewingdModelID NOTIFY viewingdModelIDChanged)
    Q_PROPERTY(bool controlsDisabledDuringAnimBatch READ controlsDisabledDuringAnimBatch WRITE setControlsDisabledDuringAnimBatch NOTIFY controlsDisabledDuringAnimBatchChanged)
    Q_PROPERTY(QString model READ model WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(bool disclosedSafety READ disclosedSafety WRITE setDisclosedSafety NOTIFY disclosureChanged)
    Q_PROPERTY(bool showNoFilterOptions READ showNoFilterOptions WRITE setShowNoFilterOptions NOTIFY showNoFilterOptionsChanged)
    Q_PROPERTY(bool disclosedPromptNeg READ disclosedPromptNeg WRITE setDisclosedPromptNeg NOTIFY disclosureChanged)
    Q_PROPERTY(bool disclosedPromptStyle READ disclosedPromptStyle WRITE setDisclosedPromptStyle NOTIFY disclosureChanged)
    Q_PROPERTY(bool disclosedGuidance READ disclosedGuidance WRITE setDisclosedGuidance NOTIFY disclosureChanged)
    Q_PROPERTY(bool disclosedSteps READ disclosedSteps WRITE setDisclosedSteps NOTIFY disclosureChanged)
    Q_PROPERTY(bool disclosedSeed READ disclosedSeed WRITE setDisclosedSeed NOTIFY disclosureChanged)
    Q_PROPERTY(bool disclosedStartingImage READ disclosedStartingImage WRITE setDisclosedStartingImage NOTIFY disclosureChanged)
    Q_PROPERTY(QString modelWaitingRestartLabel READ modelWaitingRestartLabel WRITE setModelWaitingRestartLabel NOTIFY modelWaitingRestartLabelChanged)
    Q_PROPERTY(bool deleteOtherModelsBeforeInstall READ deleteOtherModelsBeforeInstall WRITE setDeleteOtherModelsBeforeInstall NOTIFY deleteOtherModelsBeforeInstallChanged)
    Q_PROPERTY(int alertToShow READ alertToShow WRITE setAlertToShow NOTIFY alertToShowChanged)
    Q_PROPERTY(bool isLCMscheduler READ isLCMscheduler NOTIFY isLCMschedulerChanged)
    // The sampler and schedule type of the next run, among those the loaded model takes.
    Q_PROPERTY(bool samplerOffered READ samplerOffered NOTIFY samplerChanged)
    Q_PROPERTY(QStringList samplerNames READ samplerNames NOTIFY samplerChanged)
    // Each listed sampler's section heading, in the list's order.
    Q_PROPERTY(QStringList samplerSections READ samplerSections NOTIFY samplerChanged)
    Q_PROPERTY(int samplerIndex READ samplerIndex NOTIFY samplerChanged)
    Q_PROPERTY(bool scheduleTypeOffered READ scheduleTypeOffered NOTIFY samplerChanged)
    Q_PROPERTY(QStringList scheduleTypeNames READ scheduleTypeNames CONSTANT)
    Q_PROPERTY(int scheduleTypeIndex READ scheduleTypeIndex NOTIFY samplerChanged)
    Q_PROPERTY(QString samplerSummary READ samplerSummary NOTIFY samplerChanged)

    // Style presets.
    Q_PROPERTY(QStringList presetNames READ presetNames CONSTANT)
    Q_PROPERTY(int selectedPreset READ selectedPreset WRITE setSelectedPreset NOTIFY selectedPresetChanged)
    Q_PROPERTY(double clearStyleButtonOpacity READ clearStyleButtonOpacity NOTIFY clearStyleButtonOpacityChanged)

    // Steps, guidance and seed: texts, ranges and tints follow the settings and the LCM flag.
    Q_PROPERTY(QString stepsValueText READ stepsValueText NOTIFY numbersChanged)
    Q_PROPERTY(QString stepsSummary READ stepsSummary NOTIFY numbersChanged)
    Q_PROPERTY(double stepsMaximum READ stepsMaximum NOTIFY isLCMschedulerChanged)
    Q_PROPERTY(double stepsLabelWidth READ stepsLabelWidth NOTIFY isLCMschedulerChanged)
    Q_PROPERTY(QString guidanceText READ guidanceText NOTIFY numbersChanged)
    Q_PROPERTY(QString guidanceSummary READ guidanceSummary NOTIFY numbersChanged)
    Q_PROPERTY(double guidanceMaximum READ guidanceMaximum NOTIFY isLCMschedulerChanged)
    Q_PROPERTY(double guidanceStep READ guidanceStep NOTIFY isLCMschedulerChanged)
    Q_PROPERTY(double guidanceLabelWidth READ guidanceLabelWidth NOTIFY isLCMschedulerChanged)
    Q_PROPERTY(QString sliderTint READ sliderTint NOTIFY isLCMschedulerChanged)
    Q_PROPERTY(bool seedIsRandom READ seedIsRandom NOTIFY numbersChanged)
    Q_PROPERTY(QString seedText READ seedText NOTIFY numbersChanged)
    Q_PROPERTY(QString seedSummary READ seedSummary NOTIFY numbersChanged)
    Q_PROPERTY(double maxSeed READ maxSeed CONSTANT)

    // Upscaling.
    // The bundled choices, then the upscalers the user added.
    Q_PROPERTY(QStringList modelsUpscale READ modelsUpscale NOTIFY modelsUpscaleChanged)
    Q_PROPERTY(QString modelUpscale READ modelUpscale WRITE setModelUpscale NOTIFY modelUpscaleChanged)

    // The sections with view models of their own, made with the panel.
    Q_PROPERTY(Kavro::SafetyFilterViewModel* safetyFilter READ safetyFilter CONSTANT)
    Q_PROPERTY(Kavro::ImageSizeViewModel* imageSize READ imageSize CONSTANT)
    Q_PROPERTY(Kavro::PanelOptionsViewModel* panelOptions READ panelOptions CONSTANT)
    Q_PROPERTY(Kavro::EmbeddingsViewModel* embeddings READ embeddings CONSTANT)
    Q_PROPERTY(Kavro::ProcessingUnitsViewModel* processingUnits READ processingUnits CONSTANT)
    Q_PROPERTY(Kavro::ClipSkipViewModel* clipSkip READ clipSkip CONSTANT)
    // Null where the app keeps no VAEs.
    Q_PROPERTY(Kavro::VAEChoiceViewModel* vae READ vae CONSTANT)
    // Null where the app keeps no preview decoders.
    Q_PROPERTY(Kavro::PreviewDecodersViewModel* previewDecoders READ previewDecoders CONSTANT)
    Q_PROPERTY(Kavro::StartingImageViewModel* startingImage READ startingImage CONSTANT)
    Q_PROPERTY(Kavro::InpaintViewModel* inpaint READ inpaint CONSTANT)

    // Where the FAQ and community links lead.
    Q_PROPERTY(QUrl faqAddress READ faqAddress CONSTANT)
    Q_PROPERTY(QUrl communityAddress READ communityAddress CONSTANT)

public:
    using Parts = ControlsPanelParts;

    // Reads the user defaults and the selected model; does nothing else. `parts.defaults` and
    // `parts.generation` are required; `presenter` may be null (its state then reads as unset).
    ControlsPanelViewModel(const Parts& parts, MainScreenViewModel* presenter, QObject* parent = nullptr);

    int currentView() const;
    void setCurrentView(int view);
    bool modelWaitingRestart() const;
    void setModelWaitingRestart(bool value);
    QString startupModelId() const;
    bool showControls() const;
    void setShowControls(bool value);
    bool showInitialDownloadView() const;
    void setShowInitialDownloadView(bool value);
    MainScreenViewModel* presenter() const { return presenter_; }
    ModelSectionViewModel* modelSection() const { return modelSection_; }
    LoRAListViewModel* loras() const { return loras_; }
    ControlNetListViewModel* controlNets() const { return controlNets_; }

    GenerationContext* generation() const { return parts_.generation; }
    PipeStates* pipeStates() const { return parts_.pipeStates; }
    GenIsRunning* genIsRunning() const { return parts_.genIsRunning; }
    LastGeneration* lastGeneration() const { return parts_.lastGeneration; }
    FilteredModels* filteredModels() const { return parts_.filteredModels; }
    RemoteGenSettings* remoteGenSettings() const { return parts_.remoteGenSettings; }
    RemoteWorkerSettings* remoteWorkerSettings() const { return parts_.remoteWorkerSettings; }
    ModelsLibraryImagesModel* modelsLibraryImagesModel() const { return parts_.modelsLibraryImagesModel; }
    const Parts& parts() const { return parts_; }

    // A null QVariant stands for "none"; the panel starts with the empty string (explorer mode).
    QVariant viewingdModelID() const { return viewingdModelID_ ? QVariant(*viewingdModelID_) : QVariant(); }
    void setViewingdModelID(const QVariant& id);
    bool controlsDisabledDuringAnimBatch() const { return controlsDisabledDuringAnimBatch_; }
    void setControlsDisabledDuringAnimBatch(bool value);
    const QString& model() const { return model_; }
    void setModel(const QString& modelVersion);
    bool disclosedSafety() const { return disclosedSafety_; }
    void setDisclosedSafety(bool value) { setDisclosure(disclosedSafety_, value); }
    bool showNoFilterOptions() const { return showNoFilterOptions_; }
    void setShowNoFilterOptions(bool value);
    bool disclosedPromptNeg() const { return disclosedPromptNeg_; }
    void setDisclosedPromptNeg(bool value) { setDisclosure(disclosedPromptNeg_, value); }
    bool disclosedPromptStyle() const { return disclosedPromptStyle_; }
    void setDisclosedPromptStyle(bool value);
    bool disclosedGuidance() const { return disclosedGuidance_; }
    void setDisclosedGuidance(bool value) { setDisclosure(disclosedGuidance_, value); }
    bool disclosedSteps() const { return disclosedSteps_; }
    void setDisclosedSteps(bool value) { setDisclosure(disclosedSteps_, value); }
    bool disclosedSeed() const { return disclosedSeed_; }
    void setDisclosedSeed(bool value) { setDisclosure(disclosedSeed_, value); }
    bool disclosedStartingImage() const { return disclosedStartingImage_; }
    void setDisclosedStartingImage(bool value) { setDisclosure(disclosedStartingImage_, value); }
    const QString& modelWaitingRestartLabel() const { return modelWaitingRestartLabel_; }
    void setModelWaitingRestartLabel(const QString& label);
    bool deleteOtherModelsBeforeInstall() const { return deleteOtherModelsBeforeInstall_; }
    void setDeleteOtherModelsBeforeInstall(bool value);
    int alertToShow() const { return alertToShow_ ? int(*alertToShow_) : -1; }
    void setAlertToShow(int alert);
    bool isLCMscheduler() const { return isLCMscheduler_; }

    QStringList presetNames() const;
    int selectedPreset() const { return selectedPreset_; }
    // A change of the selection applies the preset (not when it stays the same).
    void setSelectedPreset(int index);
    double clearStyleButtonOpacity() const { return clearStyleButtonOpacity_; }

    QString stepsValueText() const;
    QString stepsSummary() const;
    double stepsMaximum() const { return SamplingRanges::stepsMaximum(isLCMscheduler_); }
    double stepsLabelWidth() const { return isLCMscheduler_ ? 64 : 48; }
    QString guidanceText() const;
    QString guidanceSummary() const;
    double guidanceMaximum() const { return SamplingRanges::guidanceMaximum(isLCMscheduler_); }
    double guidanceStep() const { return isLCMscheduler_ ? double(0.005f) : 0.5; }
    double guidanceLabelWidth() const { return isLCMscheduler_ ? 72 : 48; }
    // A colour name of the theme.
    QString sliderTint() const { return isLCMscheduler_ ? QStringLiteral("lcmFucs") : QStringLiteral("adb_grad2"); }
    bool seedIsRandom() const;
    QString seedText() const;
    QString seedSummary() const;
    double maxSeed() const { return ControlsPanel::maxSeed; }

    QStringList modelsUpscale() const;
    const QString& modelUpscale() const { return modelUpscale_; }
    // The picker's selection; a different value is stored at once (storeUpscalingModel).
    void setModelUpscale(const QString& value);

    // The panel came on screen: the scheduler sync with its clamp, and the preset sync of the
    // style field when the Style group is open.
    Q_INVOKABLE void appeared();
    Q_INVOKABLE void syncSchedulerFromContext();
    void onSchedulerChange(StableDiffusionScheduler scheduler);
    // With the LCM scheduler, steps above 16 become 3 and a guidance above 5 becomes 1.
    void clampForLCMScheduler();
    bool samplerOffered() const { return !samplers().empty(); }
    QStringList samplerNames() const;
    QStringList samplerSections() const;
    int samplerIndex() const;
    bool scheduleTypeOffered() const;
    QStringList scheduleTypeNames() const;
    int scheduleTypeIndex() const;
    QString samplerSummary() const;
    // A choice of the sampler or schedule menu; LCM brings steps and guidance into its range.
    Q_INVOKABLE void chooseSampler(int index);
    Q_INVOKABLE void chooseScheduleType(int index);
    // The start-up model changed to `modelId`: a catalogue model lowers modelWaitingRestart when
    // it is the one now prepared; an unknown id changes nothing.
    Q_INVOKABLE void onModelChange(const QString& modelId);

    // Style presets and the clear button.
    Q_INVOKABLE void syncPresetOnStyleChange(const QString& stylePrompt);
    Q_INVOKABLE void syncPresetOnAppear();
    void applyPreset(int index);
    Q_INVOKABLE void clearStylePrompt();
    void updateClearButtonOpacity(const QString& stylePrompt);

    // The sliders write only when the user moves them; a narrower range never writes.
    Q_INVOKABLE void stepsMoved(double value);
    Q_INVOKABLE void guidanceMoved(double value);
    // The shuffle button: a fixed seed becomes random (-1, stored as an integer); random becomes
    // the last generated image's seed, or a fresh one when there is none (stored as a double).
    Q_INVOKABLE void toggleRandomSeed();
    // The seed field's text after an edit. True when it set the seed.
    Q_INVOKABLE bool filterSeedDigits(const QString& text);

    // Sets the engine's upscaling choice, prints it and stores it.
    void storeUpscalingModel(const QString& value);

    QUrl faqAddress() const;
    QUrl communityAddress() const;

    SafetyFilterViewModel* safetyFilter() const { return safetyFilter_; }
    ImageSizeViewModel* imageSize() const { return imageSize_; }
    PanelOptionsViewModel* panelOptions() const { return panelOptions_; }
    EmbeddingsViewModel* embeddings() const { return embeddings_; }
    ProcessingUnitsViewModel* processingUnits() const { return processingUnits_; }
    ClipSkipViewModel* clipSkip() const { return clipSkip_; }
    VAEChoiceViewModel* vae() const { return vae_; }
    PreviewDecodersViewModel* previewDecoders() const { return previewDecoders_; }
    PhotoLibraryModel* photoLibraryModel() const { return photoLibraryModel_; }
    StartingImageViewModel* startingImage() const { return startingImage_; }
    InpaintViewModel* inpaint() const { return inpaint_; }

    Q_INVOKABLE static QString infoDictionaryString(const QString& key) { return ControlsPanel::infoDictionaryString(key); }

signals:
    void currentViewChanged();
    void modelWaitingRestartChanged();
    void startupModelIdChanged();
    void showControlsChanged();
    void showInitialDownloadViewChanged();
    void viewingdModelIDChanged();
    void controlsDisabledDuringAnimBatchChanged();
    void modelChanged();
    void showNoFilterOptionsChanged();
    void disclosureChanged();
    void modelWaitingRestartLabelChanged();
    void deleteOtherModelsBeforeInstallChanged();
    void alertToShowChanged();
    void isLCMschedulerChanged();
    void samplerChanged();
    void selectedPresetChanged();
    void clearStyleButtonOpacityChanged();
    void numbersChanged();
    void modelUpscaleChanged();
    void modelsUpscaleChanged();

private:
    // Assigns and notifies only when the value differs.
    template <class T>
    void update(T& field, const T& value, void (ControlsPanelViewModel::*changed)())
    {
        if (field == value)
            return;
        field = value;
        emit(this->*changed)();
    }
    void setDisclosure(bool& flag, bool value);
    void setIsLCMscheduler(bool value);
    void followPresenter();
    void stylePromptChanged();

    void makeSections();

    Parts parts_;
    QPointer<MainScreenViewModel> presenter_;
    ModelSectionViewModel* modelSection_ = nullptr;
    LoRAListViewModel* loras_ = nullptr;
    ControlNetListViewModel* controlNets_ = nullptr;
    SafetyFilterViewModel* safetyFilter_ = nullptr;
    ImageSizeViewModel* imageSize_ = nullptr;
    PanelOptionsViewModel* panelOptions_ = nullptr;
    EmbeddingsViewModel* embeddings_ = nullptr;
    ProcessingUnitsViewModel* processingUnits_ = nullptr;
    ClipSkipViewModel* clipSkip_ = nullptr;
    VAEChoiceViewModel* vae_ = nullptr;
    PreviewDecodersViewModel* previewDecoders_ = nullptr;
    PhotoLibraryModel* photoLibraryModel_ = nullptr;
    StartingImageViewModel* startingImage_ = nullptr;
    InpaintViewModel* inpaint_ = nullptr;
    QString seenStartupModelId_;

    std::optional<QString> viewingdModelID_ = QString();
    bool controlsDisabledDuringAnimBatch_ = false;
    QString model_;
    QString modelUpscale_;
    bool disclosedSafety_ = false;
    bool showNoFilterOptions_ = false;
    bool disclosedPromptNeg_ = false;
    bool disclosedPromptStyle_ = true;
    bool disclosedGuidance_ = true;
    bool disclosedSteps_ = true;
    bool disclosedSeed_ = true;
    bool disclosedStartingImage_ = false;
    QString modelWaitingRestartLabel_ = QStringLiteral("initiate");
    bool deleteOtherModelsBeforeInstall_ = true;
    std::optional<ControlsPanel::AlertType> alertToShow_;
    int selectedPreset_ = 1;  // "Default"
    QString seenStylePrompt_;
    double clearStyleButtonOpacity_ = 0.8;
    bool isLCMscheduler_ = false;
    std::vector<StableDiffusionScheduler> samplers() const;
};

// Makes a new panel view model for each presentation from the objects it was given. One factory
// is installed per QML engine and reached there as the singleton `ControlsPanels`; an engine
// without one gets a factory that makes nothing, and the sheet then stays empty.
class ControlsPanelFactory : public QObject {
    Q_OBJECT
    // Whether panels can be made here (a screen shown without the app's objects has none to dock).
    Q_PROPERTY(bool canMake READ canMake CONSTANT)
public:
    using Parts = ControlsPanelParts;
    // Gathers the parts when the first panel is made, so that loading the screens does not yet
    // build the shared objects.
    using PartsProvider = std::function<Parts()>;

    explicit ControlsPanelFactory(PartsProvider provider = {}, QObject* parent = nullptr);

    // Installs a factory on `engine` (owned by it); call before the engine loads the panel.
    static ControlsPanelFactory& install(QQmlEngine& engine, PartsProvider provider);
    static ControlsPanelFactory& install(QQmlEngine& engine, Parts parts);
    // The factory installed on `engine`; installs one that makes nothing when there is none.
    static ControlsPanelFactory& of(QQmlEngine& engine);

    bool canMake() const { return bool(provider_); }
    // A new panel for `presenter`, owned by `parent`; null when this factory makes nothing.
    Q_INVOKABLE Kavro::ControlsPanelViewModel* create(Kavro::MainScreenViewModel* presenter, QObject* parent);

private:
    PartsProvider provider_;
    std::optional<Parts> parts_;
};

}  // namespace Kavro
