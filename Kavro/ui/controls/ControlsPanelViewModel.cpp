#include "ui/controls/EmbeddingsViewModel.h"
#include "ui/controls/ControlsPanelViewModel.h"

#include "ui/controls/LoRAListViewModel.h"
#include "ui/controls/ControlNetListViewModel.h"
#include "ui/controls/ModelSectionViewModel.h"

#include "core/shell/AppVersion.h"
#include "core/engine/GenerationContext.h"
#include "core/engine/GenerationEnums.h"
#include "core/catalogue/ModelCatalogue.h"
#include "core/library/ModelsLibraryImagesModel.h"
#include "core/network/NetworkSettings.h"
#include "core/common/NumberText.h"
#include "core/recipes/RunRecipe.h"
#include "core/preparation/PipeStates.h"
#include "core/engine/Pipeline.h"
#include "core/catalogue/Settings.h"
#include "platform/ConsoleLog.h"
#include "platform/UserDefaults.h"
#include "ui/controls/HelpContent.h"
#include "ui/main/MainScreenViewModel.h"
#include "ui/controls/ModelSectionViewModel.h"
#include "ui/kit/Motion.h"
#include "ui/controls/PanelOptionsViewModel.h"
#include "ui/controls/ProcessingUnitsViewModel.h"
#include "ui/controls/ClipSkipViewModel.h"
#include "ui/controls/VAEChoiceViewModel.h"
#include "ui/controls/PhotoLibraryModel.h"
#include "ui/controls/SafetyFilterViewModel.h"
#include "ui/controls/ImageSizeViewModel.h"
#include "ui/controls/InpaintViewModel.h"
#include "ui/controls/StartingImageViewModel.h"
#include "ui/controls/StylePreset.h"

#include <QQmlEngine>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace Kavro {

namespace ControlsPanel {

const QStringList& upscalingModels()
{
    static const QStringList models{QStringLiteral("OFF"), QStringLiteral("Real-ESRGAN"),
                                    QStringLiteral("Real-ESRGAN (Anime)")};
    return models;
}

std::optional<std::uint32_t> filterSeedDigits(const QString& text)
{
    std::string digits;
    for (const QChar c : text)
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits.push_back(char(c.unicode()));
    if (digits.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

int presetIndexFor(const QString& stylePrompt)
{
    const auto& presets = StylePreset::presets();
    for (std::size_t i = 0; i < presets.size(); ++i)
        if (presets[i].prompt == stylePrompt)
            return int(i);
    return 0;
}

namespace {

// A whole number as a decimal integer; "+ 0.0" turns a negative zero into "0".
QString wholeText(double value) { return formatNumber(QStringLiteral("%.0f"), value + 0.0); }

}  // namespace

QString stepsValueText(float steps) { return wholeText(std::trunc(double(steps))); }
QString stepsSummary(float steps) { return wholeText(std::ceil(double(steps))); }

QString guidanceText(float guidanceScale, bool lcmScheduler)
{
    return formatNumber(lcmScheduler ? QStringLiteral("%.3f") : QStringLiteral("%.1f"), double(guidanceScale));
}

QString guidanceSummary(float guidanceScale) { return floatQText(guidanceScale); }

QString seedSummary(double seed) { return seed == -1 ? QStringLiteral("Random") : doubleQText(seed); }

QString infoDictionaryString(const QString& key)
{
    const AppVersion version = AppVersion::current();
    if (key == QLatin1String("CFBundleShortVersionString"))
        return version.version.value_or(QString());
    if (key == QLatin1String("CFBundleVersion"))
        return version.build.value_or(QString());
    return {};
}

}  // namespace ControlsPanel

// --- ControlsPanelViewModel ------------------------------------------------------------------------

ControlsPanelViewModel::ControlsPanelViewModel(const Parts& parts, MainScreenViewModel* presenter, QObject* parent)
    : QObject(parent), parts_(parts), presenter_(presenter)
{
    Q_ASSERT(parts_.defaults && parts_.generation);
    if (!parts_.randomDraw)
        parts_.randomDraw = systemRandomDraw();

    const UserDefaults& defaults = *parts_.defaults;
    if (parts_.settings)
        model_ = QString::fromStdString(parts_.settings->model().modelVersion);
    // The picker shows the choice in effect: the engine's setting, which took the stored choice
    // (or "OFF") when it was first used.
    modelUpscale_ = parts_.lastGeneration
                        ? parts_.lastGeneration->selectedUpscalingModel()
                        : defaults.stringForKey(QLatin1String(ControlsPanel::selectedUpscalingModelKey))
                              .value_or(QLatin1String(ControlsPanel::defaultUpscalingModel));
    showNoFilterOptions_ = defaults.boolForKey(QLatin1String(ControlsPanel::disableSafetyOnStartupKey)).value_or(false);
    disclosedStartingImage_ = defaults.boolForKey(QLatin1String(ControlsPanel::disclosedStartingImageKey)).value_or(false);
    deleteOtherModelsBeforeInstall_ =
        defaults.boolForKey(QLatin1String(ControlsPanel::deleteOtherModelsBeforeInstallKey)).value_or(true);

    GenerationContext* generation = parts_.generation;
    connect(generation, &GenerationContext::schedulerChanged, this,
            [this, generation] { onSchedulerChange(generation->scheduler()); });
    connect(generation, &GenerationContext::schedulerChanged, this, &ControlsPanelViewModel::samplerChanged);
    // LCM is offered while an LCM LoRA is attached, by the prompt or the LoRA list.
    connect(generation, &GenerationContext::positivePromptChanged, this, &ControlsPanelViewModel::samplerChanged);
    connect(generation, &GenerationContext::timeStepSpacingChanged, this, &ControlsPanelViewModel::samplerChanged);
    seenStylePrompt_ = generation->stylePrompt();
    connect(generation, &GenerationContext::stylePromptChanged, this, &ControlsPanelViewModel::stylePromptChanged);
    for (auto changed : {&GenerationContext::stepsChanged, &GenerationContext::guidanceScaleChanged,
                         &GenerationContext::seedChanged})
        connect(generation, changed, this, &ControlsPanelViewModel::numbersChanged);

    if (presenter_) {
        seenStartupModelId_ = presenter_->startupModelId();
        connect(presenter_, &MainScreenViewModel::statusChanged, this, &ControlsPanelViewModel::followPresenter);
        connect(presenter_, &MainScreenViewModel::modelWaitingRestartChanged, this,
                &ControlsPanelViewModel::modelWaitingRestartChanged);
        connect(presenter_, &MainScreenViewModel::showControlsChanged, this, &ControlsPanelViewModel::showControlsChanged);
        connect(presenter_, &MainScreenViewModel::showInitialDownloadViewChanged, this,
                &ControlsPanelViewModel::showInitialDownloadViewChanged);
    }
    if (parts_.makeModelSection)
        modelSection_ = parts_.makeModelSection(*this);
    if (parts_.loraLibrary) {
        loras_ = new LoRAListViewModel(*parts_.loraLibrary, parts_.loadedModelFolder, this);
        loras_->followLoadedModel(*generation);
    }
    if (loras_) {
        connect(loras_, &QAbstractItemModel::modelReset, this, &ControlsPanelViewModel::samplerChanged);
        connect(loras_, &QAbstractItemModel::dataChanged, this, &ControlsPanelViewModel::samplerChanged);
    }
    if (parts_.controlNetLibrary) {
        ControlNetListViewModel::Parts controlNets;
        controlNets.library = parts_.controlNetLibrary;
        controlNets.generation = parts_.generation;
        controlNets.loadedModelFolder = parts_.loadedModelFolder;
        controlNets.images = parts_.images;
        controlNets.imageSlots = parts_.imageSlots;
        controlNets_ = new ControlNetListViewModel(std::move(controlNets), this);
    }
    makeSections();
    // What the model import sent to a section shows there at once.
    connect(generation, &GenerationContext::filesAdded, this, [this] {
        if (loras_)
            loras_->refresh();
        if (controlNets_)
            controlNets_->refresh();
        embeddings_->refresh();
        if (previewDecoders_)
            previewDecoders_->refresh();
        emit modelsUpscaleChanged();
    });
}

// The filter, the lower rows and the guide image keep their own state; the panel's copies of it
// follow them, so whoever reads the panel sees the same values.
void ControlsPanelViewModel::makeSections()
{
    safetyFilter_ = new SafetyFilterViewModel({parts_.generation, parts_.defaults, parts_.ownerAuthenticator, {}}, this);
    imageSize_ = new ImageSizeViewModel(*parts_.generation, {}, this);
    connect(safetyFilter_, &SafetyFilterViewModel::showNoFilterOptionsChanged, this,
            [this] { setShowNoFilterOptions(safetyFilter_->showNoFilterOptions()); });

    PanelOptionsViewModel::Parts options{parts_.generation, parts_.defaults};
    options.isPadIdiom = parts_.isPadIdiom;
    panelOptions_ = new PanelOptionsViewModel(options, this);
    embeddings_ = new EmbeddingsViewModel(parts_.generation->embeddingsFolder(), this);
    processingUnits_ = new ProcessingUnitsViewModel(
        {parts_.generation, parts_.defaults, parts_.notifications, parts_.idiom, parts_.bfloat16Products,
         parts_.cpuRunsEightBitProducts, parts_.computeDevices},
        this);
    clipSkip_ = new ClipSkipViewModel({parts_.generation,
                                       [this]() -> std::optional<ModelInfo> {
                                           if (!parts_.catalogue)
                                               return std::nullopt;
                                           return parts_.catalogue->model(startupModelId().toStdString());
                                       }},
                                      this);
    // The panel says the model changed with its samplers.
    connect(this, &ControlsPanelViewModel::samplerChanged, clipSkip_, &ClipSkipViewModel::refresh);
    if (VAELibrary* library = parts_.generation->vaeLibrary()) {
        vae_ = new VAEChoiceViewModel({library,
                                       [this]() -> std::optional<ModelInfo> {
                                           if (!parts_.catalogue)
                                               return std::nullopt;
                                           return parts_.catalogue->model(startupModelId().toStdString());
                                       }},
                                      this);
        connect(this, &ControlsPanelViewModel::samplerChanged, vae_, &VAEChoiceViewModel::refresh);
    }
    if (!parts_.previewDecoderFolder.empty())
        previewDecoders_ = new PreviewDecodersViewModel(PreviewDecoderLibrary(parts_.previewDecoderFolder), parts_.generation, this);
    connect(panelOptions_, &PanelOptionsViewModel::deleteOtherModelsBeforeInstallChanged, this,
            [this] { setDeleteOtherModelsBeforeInstall(panelOptions_->deleteOtherModelsBeforeInstall()); });
    connect(panelOptions_, &PanelOptionsViewModel::showSingleModelInstallAlertChanged, this, [this] {
        setAlertToShow(panelOptions_->showSingleModelInstallAlert() ? int(ControlsPanel::AlertType::singleModelInstall) : -1);
    });

    // The model last prepared decides whether a starting image can be used; the start-up view's
    // answer reaches the panel through its presenter, as it reaches the result pane.
    const bool supportsEncoder = presenter_ ? presenter_->startupModelSupportsEncoder() : true;
    const QString shortName = presenter_ ? presenter_->startupModelShortName() : QString();
    photoLibraryModel_ = new PhotoLibraryModel(PhotoLibraryModel::Parts{parts_.imagePicker}, this);
    startingImage_ = new StartingImageViewModel(
        {parts_.generation, parts_.defaults, photoLibraryModel_, parts_.imagePicker, parts_.imageSlots, parts_.images,
         supportsEncoder, shortName},
        this);
    connect(startingImage_, &StartingImageViewModel::disclosedChanged, this,
            [this] { setDisclosedStartingImage(startingImage_->disclosed()); });
    inpaint_ = new InpaintViewModel(*parts_.generation, parts_.images, this);
    // A panel opened only for the mask editor closes with it.
    if (presenter_)
        connect(inpaint_, &InpaintViewModel::editorShownChanged, presenter_.data(), [this] {
            if (!inpaint_->editorShown())
                presenter_->maskEditorClosed();
        });
}

// The presenter reports its inputs together; the start-up model's change is picked out here.
void ControlsPanelViewModel::followPresenter()
{
    emit currentViewChanged();
    if (startingImage_) {
        startingImage_->setModelSupportsEncoder(presenter_->startupModelSupportsEncoder());
        startingImage_->setStartupModelShortName(presenter_->startupModelShortName());
    }
    const QString id = presenter_->startupModelId();
    if (id == seenStartupModelId_)
        return;
    seenStartupModelId_ = id;
    emit startupModelIdChanged();
    emit samplerChanged();
    onModelChange(id);
}

int ControlsPanelViewModel::currentView() const
{
    return presenter_ ? presenter_->currentView() : int(MainScreen::CurrentView::loading);
}
void ControlsPanelViewModel::setCurrentView(int view)
{
    if (presenter_)
        presenter_->setCurrentView(view);
}
bool ControlsPanelViewModel::modelWaitingRestart() const { return presenter_ && presenter_->modelWaitingRestart(); }
void ControlsPanelViewModel::setModelWaitingRestart(bool value)
{
    if (presenter_)
        presenter_->setModelWaitingRestart(value);
}
QString ControlsPanelViewModel::startupModelId() const { return presenter_ ? presenter_->startupModelId() : QString(); }
bool ControlsPanelViewModel::showControls() const { return presenter_ && presenter_->showControls(); }
void ControlsPanelViewModel::setShowControls(bool value)
{
    if (presenter_)
        presenter_->setShowControls(value);
}
bool ControlsPanelViewModel::showInitialDownloadView() const { return presenter_ && presenter_->showInitialDownloadView(); }
void ControlsPanelViewModel::setShowInitialDownloadView(bool value)
{
    if (presenter_)
        presenter_->setShowInitialDownloadView(value);
}

void ControlsPanelViewModel::setViewingdModelID(const QVariant& id)
{
    std::optional<QString> value;
    if (id.isValid() && !id.isNull())
        value = id.toString();
    if (value == viewingdModelID_)
        return;
    viewingdModelID_ = value;
    emit viewingdModelIDChanged();
}

void ControlsPanelViewModel::setControlsDisabledDuringAnimBatch(bool value) { update(controlsDisabledDuringAnimBatch_, value, &ControlsPanelViewModel::controlsDisabledDuringAnimBatchChanged); }

void ControlsPanelViewModel::setModel(const QString& modelVersion) { update(model_, modelVersion, &ControlsPanelViewModel::modelChanged); }

void ControlsPanelViewModel::setShowNoFilterOptions(bool value) { update(showNoFilterOptions_, value, &ControlsPanelViewModel::showNoFilterOptionsChanged); }

void ControlsPanelViewModel::setDisclosure(bool& flag, bool value) { update(flag, value, &ControlsPanelViewModel::disclosureChanged); }

// The style field is inside the Style group: opening the group brings it on screen.
void ControlsPanelViewModel::setDisclosedPromptStyle(bool value)
{
    if (value == disclosedPromptStyle_)
        return;
    setDisclosure(disclosedPromptStyle_, value);
    if (value)
        syncPresetOnAppear();
}

void ControlsPanelViewModel::setModelWaitingRestartLabel(const QString& label) { update(modelWaitingRestartLabel_, label, &ControlsPanelViewModel::modelWaitingRestartLabelChanged); }

void ControlsPanelViewModel::setDeleteOtherModelsBeforeInstall(bool value) { update(deleteOtherModelsBeforeInstall_, value, &ControlsPanelViewModel::deleteOtherModelsBeforeInstallChanged); }

void ControlsPanelViewModel::setAlertToShow(int alert)
{
    std::optional<ControlsPanel::AlertType> value;
    if (alert == int(ControlsPanel::AlertType::modelChange) || alert == int(ControlsPanel::AlertType::singleModelInstall))
        value = ControlsPanel::AlertType(alert);
    if (value == alertToShow_)
        return;
    alertToShow_ = value;
    emit alertToShowChanged();
}

void ControlsPanelViewModel::setIsLCMscheduler(bool value)
{
    if (value == isLCMscheduler_)
        return;
    isLCMscheduler_ = value;
    emit isLCMschedulerChanged();
    emit numbersChanged();
}

}  // namespace Kavro
