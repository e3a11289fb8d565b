#include "ui/library/SettingsRestorer.h"

#include "core/shell/AppServices.h"
#include "core/shell/GalleryStore.h"
#include "core/embeddings/EmbeddingLibrary.h"
#include "core/engine/GenerationContext.h"
#include "core/engine/ControlNetLibrary.h"
#include "core/engine/LoRALibrary.h"
#include "ui/controls/ControlsPanelViewModel.h"
#include "core/engine/ImageSlots.h"
#include "core/network/NetworkSettings.h"
#include "core/engine/ResultStores.h"
#include "core/engine/RunFlags.h"
#include "core/engine/ControlRanges.h"
#include "core/preparation/ModelImport.h"
#include "core/recipes/RunRecipe.h"
#include "platform/ConsoleLog.h"
#include "platform/MainPoster.h"
#include "ui/library/ModelsGalleryViewModel.h"
#include "ui/library/ModelsGridItemViewModel.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace Kavro {

namespace SettingsRestore {

QString computeUnitsDisplayName(int computeUnits)
{
    switch (computeUnits) {
    case 0: return QStringLiteral("CPU Only");
    case 1: return QStringLiteral("CPU, GPU");
    case 2: return QStringLiteral("CPU, GPU and Neural Engine");
    case 3: return QStringLiteral("CPU, Neural Engine");
    default: return {};
    }
}

std::optional<StableDiffusionScheduler> schedulerNamed(const std::optional<QString>& name)
{
    return name ? fromRawValue<StableDiffusionScheduler>(*name) : std::nullopt;
}

std::optional<TimeStepSpacing> spacingNamed(const std::optional<QString>& name)
{
    return name ? fromRawValue<TimeStepSpacing>(*name) : std::nullopt;
}

QString fullPrompt(const QString& prompt, const QString& stylePrompt)
{
    return stylePrompt.isEmpty() ? prompt : prompt + QStringLiteral(", ") + stylePrompt;
}

qint64 dateSavedSeconds(double dateSaved)
{
    // 2^63 is exact as a double; everything strictly inside (-2^63 - 1, 2^63) truncates safely.
    constexpr double limit = 9223372036854775808.0;
    if (!std::isfinite(dateSaved) || dateSaved >= limit || dateSaved < -limit)
        return 0;
    return static_cast<qint64>(dateSaved);
}

}  // namespace SettingsRestore

using namespace SettingsRestore;

// ---------------------------------------------------------------------------------------------
// Rows

SettingRowsModel::SettingRowsModel(SettingsRestorer& restorer) : restorer_(restorer) {}

int SettingRowsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

QVariant SettingRowsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= int(rows_.size()))
        return {};
    const SettingRow& row = rows_[std::size_t(index.row())];
    switch (role) {
    case SymbolRole: return row.symbol;
    case LabelRole: return row.label;
    case GapWidthRole: return row.gapWidth;
    case ValueTextRole: return row.valueText;
    case PromptStyleRole: return row.promptStyle;
    case HasButtonRole: return row.hasButton;
    case AlreadyEqualRole: return row.alreadyEqual;
    case ButtonSymbolRole: return row.buttonSymbol();
    case ButtonEnabledRole: return row.buttonEnabled;
    case ButtonOpacityRole: return row.buttonOpacity;
    default: return {};
    }
}

QHash<int, QByteArray> SettingRowsModel::roleNames() const
{
    return {
        {SymbolRole, "symbol"},
        {LabelRole, "label"},
        {GapWidthRole, "gapWidth"},
        {ValueTextRole, "valueText"},
        {PromptStyleRole, "promptStyle"},
        {HasButtonRole, "hasButton"},
        {AlreadyEqualRole, "alreadyEqual"},
        {ButtonSymbolRole, "buttonSymbol"},
        {ButtonEnabledRole, "buttonEnabled"},
        {ButtonOpacityRole, "buttonOpacity"},
    };
}

void SettingRowsModel::refresh()
{
    std::vector<SettingRow> rows = restorer_.settingRows();
    if (rows.size() != rows_.size()) {
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
        return;
    }
    rows_ = std::move(rows);
    if (!rows_.empty())
        emit dataChanged(index(0), index(int(rows_.size()) - 1));
}

// ---------------------------------------------------------------------------------------------
// Restorer

SettingsRestorer::Parts SettingsRestorer::Parts::ofServices(AppServices& services)
{
    Parts parts;
    parts.selectedModel = [&services] { return services.settings().model(); };
    parts.allModels = [&services] { return services.catalogue().allModels(); };
    parts.modelHash = [&services](const ModelInfo& model) {
        return model.isUserModel ? recordedModelHash(importedModelFolder(services.paths().sdModelsFolder(), model.modelId))
                                 : QString::fromStdString(model.modelId);
    };
    parts.isMacCatalystApp = services.profile().isMacCatalystApp();
    return parts;
}

SettingsRestorer::Parts SettingsRestorer::Parts::app()
{
    Parts parts = ofServices(AppServices::shared());
    parts.generation = &GenerationContext::shared();
    parts.lastGeneration = &LastGeneration::shared();
    parts.imageSlots = &ImageSlots::shared();
    parts.batchResults = &BatchResults::shared();
    parts.jobSettings = &JobSettings::shared();
    parts.toolState = &ToolState::shared();
    parts.canvasResults = &CanvasResults::shared();
    parts.itemViewModel = &ItemViewModel::shared();
    parts.remoteWorkerSettings = &RemoteWorkerSettings::shared();
    parts.genIsRunning = &GenIsRunning::shared();
    return parts;
}

SettingsRestorer::SettingsRestorer(QObject* parent) : SettingsRestorer(Parts::app(), parent) {}

SettingsRestorer::SettingsRestorer(Parts parts, QObject* parent)
    : QObject(parent), parts_(std::move(parts)), rows_(*this)
{
    observeServices();
    rows_.refresh();
}

SettingsRestorer::~SettingsRestorer() = default;

void SettingsRestorer::observeServices()
{
    const auto refreshRows = [this] { rows_.refresh(); };
    const auto blockedChanged = [this] { emit restoreAllBlockedChanged(); };
    if (GenerationContext* generation = parts_.generation) {
        for (auto signal : {&GenerationContext::positivePromptChanged, &GenerationContext::stylePromptChanged,
                            &GenerationContext::negativePromptChanged, &GenerationContext::seedChanged,
                            &GenerationContext::stepsChanged, &GenerationContext::guidanceScaleChanged,
                            &GenerationContext::schedulerChanged, &GenerationContext::timeStepSpacingChanged})
            connect(generation, signal, this, refreshRows);
        for (auto signal : {&GenerationContext::pauseIsExtractingvideoFramesChanged, &GenerationContext::isUpscalingImageChanged,
                            &GenerationContext::isReversingVideoPlaybackChanged})
            connect(generation, signal, this, blockedChanged);
    }
    if (RemoteWorkerSettings* worker = parts_.remoteWorkerSettings) {
        connect(worker, &RemoteWorkerSettings::remoteWorkerModeIsOnChanged, this, refreshRows);
        connect(worker, &RemoteWorkerSettings::remoteWorkerModeIsOnChanged, this, blockedChanged);
    }
    if (GenIsRunning* running = parts_.genIsRunning) {
        connect(running, &GenIsRunning::generationIsRunningChanged, this, blockedChanged);
        // A run starting or ending withdraws the different-model flag.
        connect(running, &GenIsRunning::generationIsRunningChanged, this,
                [this] { setShowImageHasDifferentModelAlert(false); });
    }
    if (ItemViewModel* gallery = parts_.itemViewModel)
        connect(gallery, &ItemViewModel::isRestoringAnimationFromGalleryChanged, this, blockedChanged);
    setAnimationBatch(parts_.animationBatch);
}

void SettingsRestorer::setAnimationBatch(AnimationBatch* batch)
{
    disconnect(animationBatchConnection_);
    parts_.animationBatch = batch;
    if (batch)
        animationBatchConnection_ = connect(batch, &AnimationBatch::animationBatchStateChanged, this,
                                            &SettingsRestorer::restoreAllBlockedChanged);
    emit animationBatchChanged();
    emit restoreAllBlockedChanged();
}

ModelsGridItemViewModel* SettingsRestorer::cell() const { return cell_.data(); }

void SettingsRestorer::setCell(ModelsGridItemViewModel* cell)
{
    disconnect(cellItemConnection_);
    disconnect(cellStateConnection_);
    cell_ = cell;
    // A cell's restorer acts on the animation batch of the browser that shows the cell.
    if (cell && !parts_.animationBatch && cell->gallery() && cell->gallery()->animationBatch())
        setAnimationBatch(cell->gallery()->animationBatch());
    if (cell) {
        cellItemConnection_ = connect(cell, &ModelsGridItemViewModel::itemChanged, this, &SettingsRestorer::itemOrImageChanged);
        cellStateConnection_ = connect(cell, &ModelsGridItemViewModel::stateChanged, this, &SettingsRestorer::itemOrImageChanged);
    }
    emit cellChanged();
    itemOrImageChanged();
}

void SettingsRestorer::setItem(const Item& item)
{
    item_ = item;
    itemOrImageChanged();
}

void SettingsRestorer::setLoadedImage(const ImageHandle& image)
{
    loadedImage_ = image;
    itemOrImageChanged();
}

const Item& SettingsRestorer::item() const { return cell_ ? cell_->item() : item_; }

ImageHandle SettingsRestorer::loadedImage() const { return cell_ ? cell_->loadedImage() : loadedImage_; }

void SettingsRestorer::itemOrImageChanged() { rows_.refresh(); }

QString SettingsRestorer::title() const
{
    return isMacCatalystApp() ? QStringLiteral("Restore Individual Settings:") : QStringLiteral("Restore Image Settings:");
}

bool SettingsRestorer::restoreAllBlocked() const
{
    const GenerationContext* generation = parts_.generation;
    return (parts_.remoteWorkerSettings && parts_.remoteWorkerSettings->remoteWorkerModeIsOn())
           || (generation && generation->pauseIsExtractingvideoFrames())
           || (parts_.genIsRunning && parts_.genIsRunning->generationIsRunning())
           || (parts_.animationBatch && parts_.animationBatch->animationBatchState() == AnimationBatchState::running)
           || (parts_.itemViewModel && parts_.itemViewModel->isRestoringAnimationFromGallery())
           || (generation && generation->isUpscalingImage()) || (generation && generation->isReversingVideoPlayback());
}

void SettingsRestorer::setShowImageHasDifferentModelAlert(bool shown)
{
    showImageHasDifferentModelAlert_ = shown;
    emit showImageHasDifferentModelAlertChanged();
}

std::optional<ModelInfo> SettingsRestorer::catalogueEntry(const QString& modelId) const
{
    if (!parts_.allModels)
        return std::nullopt;
    const ModelListSnapshot models = parts_.allModels();
    if (!models)
        return std::nullopt;
    const std::string id = modelId.toStdString();
    for (const ModelInfo& model : *models)
        if (model.modelId == id)
            return model;
    return std::nullopt;
}

std::vector<SettingRow> SettingsRestorer::settingRows() const
{
    using Kind = SettingRow::Kind;
    const Item& sample = item();
    const GenerationContext* generation = parts_.generation;
    const auto scheduler = schedulerNamed(sample.scheduler);
    const auto spacing = spacingNamed(sample.schedulerTimeSpacing);

    std::vector<SettingRow> rows{
        {Kind::prompt, "character.cursor.ibeam", "Prompt:", 0, sample.prompt, true},
        {Kind::style, "paintbrush.fill", "Style:", 4, sample.stylePrompt, true},
        {Kind::avoid, "nosign", "Avoid:", 2, sample.negativePrompt, true},
        {Kind::seed, "leaf", "Seed:", 4, QString::asprintf("%.0f", double(sample.seed))},
        {Kind::steps, "shoeprints.fill", "Steps:", 2, QString::asprintf("%lld", static_cast<long long>(sample.stepCount))},
        {Kind::guidance, "aqi.medium", "Guidance:", 0, QString::asprintf("%f", double(sample.guidanceScale))},
        {Kind::scheduler, "timer", "Scheduler:", 0, scheduler ? rawValueText(*scheduler) : QString()},
        {Kind::timeSpacing, "timer", "Time Spacing:", 0, spacing ? rawValueText(*spacing) : QString()},
        {Kind::model, "cube.transparent", "Model:", 0, QString()},
    };

    const bool workerMode = parts_.remoteWorkerSettings && parts_.remoteWorkerSettings->remoteWorkerModeIsOn();
    for (SettingRow& row : rows) {
        row.buttonEnabled = !workerMode;
        row.buttonOpacity = workerMode ? 0 : 1;
        if (!generation)
            continue;
        switch (row.kind) {
        case Kind::prompt: row.alreadyEqual = generation->positivePrompt() == sample.prompt; break;
        case Kind::style: row.alreadyEqual = generation->stylePrompt() == sample.stylePrompt; break;
        case Kind::avoid: row.alreadyEqual = generation->negativePrompt() == sample.negativePrompt; break;
        case Kind::seed: row.alreadyEqual = generation->seed() == double(sample.seed); break;
        case Kind::steps: row.alreadyEqual = generation->steps() == float(sample.stepCount); break;
        case Kind::guidance: row.alreadyEqual = generation->guidanceScale() == sample.guidanceScale; break;
        case Kind::scheduler: row.alreadyEqual = scheduler && generation->scheduler() == *scheduler; break;
        case Kind::timeSpacing: row.alreadyEqual = spacing && generation->timeStepSpacing() == *spacing; break;
        case Kind::model: break;
        }
    }
    // A name that resolves to nothing leaves a button that is there but not drawn.
    if (!scheduler)
        rows[6].buttonOpacity = 0;
    if (!spacing)
        rows[7].buttonOpacity = 0;

    SettingRow& model = rows[8];
    model.hasButton = false;
    if (sample.modelID)
        if (const auto entry = catalogueEntry(*sample.modelID))
            model.valueText = QString::fromStdString(entry->modelShortName);
    return rows;
}

void SettingsRestorer::applyRow(int row)
{
    using Kind = SettingRow::Kind;
    GenerationContext* generation = parts_.generation;
    if (!generation || row < 0 || row >= int(SettingRow::Kind::model))
        return;
    if (parts_.remoteWorkerSettings && parts_.remoteWorkerSettings->remoteWorkerModeIsOn())
        return;  // the buttons are disabled in worker mode
    const Item& sample = item();
    // Each twin takes the value read back from the property just written.
    switch (Kind(row)) {
    case Kind::prompt:
        generation->setPositivePrompt(sample.prompt);
        generation->setPositivePrompt_Control(generation->positivePrompt());
        break;
    case Kind::style:
        generation->setStylePrompt(sample.stylePrompt);
        generation->setStylePrompt_Control(generation->stylePrompt());
        break;
    case Kind::avoid:
        generation->setNegativePrompt(sample.negativePrompt);
        generation->setNegativePrompt_Control(generation->negativePrompt());
        break;
    case Kind::seed:
        generation->setSeed(double(sample.seed));
        generation->setSeed_Control(generation->seed());
        break;
    case Kind::steps:
        generation->setSteps(float(sample.stepCount));
        generation->setSteps_Control(generation->steps());
        break;
    case Kind::guidance:
        generation->setGuidanceScale(sample.guidanceScale);
        generation->setGuidanceScale_Control(generation->guidanceScale());
        break;
    case Kind::scheduler:
        // Any scheduler, LCM too: only restore-all checks the selected model.
        if (const auto scheduler = schedulerNamed(sample.scheduler))
            generation->setScheduler(*scheduler);
        break;
    case Kind::timeSpacing:
        if (const auto spacing = spacingNamed(sample.schedulerTimeSpacing))
            generation->setTimeStepSpacing(*spacing);
        break;
    case Kind::model: break;
    }
}

void SettingsRestorer::restoreAllTapped()
{
    if (restoreAllBlocked())
        return;
    const Item sample = item();  // a copy: the restore may change what the cell shows
    restoreAllSettings(sample);
}

namespace {

// The recipe's ControlNets among those added (by hash, then name) switched on with its settings.
void restoreControlNets(ControlNetLibrary& library, const std::vector<ControlNetRecipeUnit>& units, RecipeRestore& restore)
{
    const auto entries = library.entries();
    std::vector<NamedHash> installed;
    for (const auto& entry : entries)
        installed.push_back({entry.name, entry.hash});
    const ControlNetRecipeMatch match = matchInstalledControlNets(units, installed);
    QStringList missing;
    for (const QString& name : match.missing)
        missing << QStringLiteral("The ControlNet %1 is not added; add it with Add ControlNet… to match the recipe").arg(name);
    addBoundedNotes(restore.notApplied, missing, QStringLiteral("%1 more ControlNets of the recipe are not added"));
    std::set<QString> used;
    for (const auto& unit : match.installed) {
        auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == unit.model; });
        if (entry == entries.end() || !used.insert(unit.model).second)
            continue;
        ControlNetLibrary::Settings settings = entry->settings;
        settings.enabled = true;
        settings.weight = unit.weight;
        settings.guidanceStart = unit.guidanceStart;
        settings.guidanceEnd = unit.guidanceEnd;
        if (const auto mode = StableDiffusion::controlImageResizeModeNamed(unit.resizeMode.toStdString()))
            settings.resizeMode = *mode;
        if (const auto preprocessor = StableDiffusion::controlPreprocessorNamed(unit.module.toStdString())) {
            settings.preprocessor = *preprocessor;
        } else {
            // Preprocessors that need models of their own (depth, pose) have none here.
            settings.preprocessor = StableDiffusion::ControlPreprocessor::none;
            restore.notApplied << QStringLiteral("The ControlNet \"%1\" was prepared by \"%2\", which Kavro does not have: "
                                                 "its preprocessor is None, so choose a control image already prepared")
                                      .arg(unit.model, unit.module);
        }
        if (unit.thresholdA)
            settings.lowThreshold = *unit.thresholdA;
        if (unit.thresholdB)
            settings.highThreshold = *unit.thresholdB;
        library.setSettings(unit.model, settings);
        restore.settingsApplied = true;
        if (library.controlImage(unit.model).isNull())
            restore.notApplied << QStringLiteral("The ControlNet \"%1\" has no control image yet: choose one before you generate")
                                      .arg(unit.model);
    }
    // The recipe was made with only these: others that are on go off, which stays.
    for (const auto& entry : entries) {
        if (!entry.settings.enabled || used.count(entry.name))
            continue;
        ControlNetLibrary::Settings settings = entry.settings;
        settings.enabled = false;
        library.setSettings(entry.name, settings);
        restore.changed << QStringLiteral("The ControlNet \"%1\" is now off, as the recipe does not use it").arg(entry.name);
    }
}

}  // namespace

RecipeRestore SettingsRestorer::restoreRecipe(const RecipeSettings& read)
{
    RecipeRestore restore;
    GenerationContext* generation = parts_.generation;
    if (!generation) {
        restore.notApplied = read.notes;
        return restore;
    }
    RecipeSettings recipe = read;
    std::vector<NamedHash> loras;
    if (const LoRALibrary* library = generation->loraLibrary())
        for (const auto& entry : library->entries())
            loras.push_back({entry.name, entry.hash});
    std::vector<NamedHash> embeddings;
    if (const auto& folder = generation->embeddingsFolder())
        for (const auto& embedding : EmbeddingLibrary(*folder).list())
            embeddings.push_back({embedding.name, embedding.hash});
    // A LoRA added under the recipe's name but from another file is used all the same: said.
    QStringList otherFiles;
    for (const NamedHash& wanted : recipe.loraHashes)
        for (const NamedHash& added : loras)
            if (added.name == wanted.name && wanted.hash.size() >= 8 && !added.hash.isEmpty() &&
                !added.hash.startsWith(wanted.hash, Qt::CaseInsensitive))
                otherFiles << QStringLiteral("The LoRA \"%1\" added here is another file than the recipe's (%2), so "
                                             "its pictures may differ")
                                  .arg(wanted.name, wanted.hash);
    matchInstalledFiles(recipe, loras, embeddings);
    QStringList& notApplied = restore.notApplied;
    notApplied = recipe.notes + otherFiles;
    if (ControlNetLibrary* library = generation->controlNetLibrary()) {
        try {
            restoreControlNets(*library, recipe.controlNets, restore);
        } catch (const std::exception& error) {
            notApplied << QStringLiteral("The ControlNets could not be set: %1").arg(QString::fromStdString(error.what()));
        }
        generation->announceControlNetsChanged();
    } else {
        QStringList missing;
        for (const auto& unit : recipe.controlNets)
            missing << QStringLiteral("The ControlNet %1 is not added").arg(unit.model);
        addBoundedNotes(notApplied, missing, QStringLiteral("%1 more ControlNets of the recipe are not added"));
    }
    // What the controls held, to say what the recipe changed.
    const QString styleBefore = generation->stylePrompt();
    const float stepsBefore = generation->steps();
    const float guidanceBefore = generation->guidanceScale();
    const double seedBefore = generation->seed();
    const QSize sizeBefore(generation->imageWidth(), generation->imageHeight());
    const bool hiresBefore = generation->hiresFix();
    const HiresSettings hiresSettingsBefore = generation->hiresSettings();

    generation->setPositivePrompt(recipe.prompt);
    // The recipe's prompt is the whole prompt it ran with, its style included.
    generation->setStylePrompt(QString());
    generation->setNegativePrompt(recipe.negativePrompt);
    restore.promptApplied = true;
    if (!styleBefore.isEmpty())
        restore.changed << QStringLiteral("The style prompt \"%1\" was emptied: the recipe's prompt holds its style")
                               .arg(styleBefore);

    const std::optional<ModelInfo> selected = parts_.selectedModel ? std::optional(parts_.selectedModel()) : std::nullopt;
    const StableDiffusionScheduler schedulerBefore = generation->scheduler();
    const TimeStepSpacing spacingBefore = generation->timeStepSpacing();
    if (recipe.scheduler) {
        const auto entry = selected ? catalogueEntry(QString::fromStdString(selected->modelId)) : std::nullopt;
        // The prompt is the recipe's by now, with the LoRAs it names.
        if (*recipe.scheduler != StableDiffusionScheduler::lcmScheduler ||
            ControlsPanel::allowsLCMSampler(entry ? &*entry : nullptr, generation->lcmLoRAAttached())) {
            generation->setScheduler(*recipe.scheduler);
            restore.settingsApplied = true;
        } else {
            notApplied << QStringLiteral("The LCM sampler runs only with an LCM model or an LCM LoRA");
        }
    }
    if (recipe.spacing) {
        generation->setTimeStepSpacing(*recipe.spacing);
        restore.settingsApplied = true;
    }
    // A sampler or schedule type stays for every later run, so a change is said.
    if (generation->scheduler() != schedulerBefore)
        restore.changed << QStringLiteral("The sampler is now %1").arg(samplerLabel(generation->scheduler()));
    if (generation->timeStepSpacing() != spacingBefore)
        restore.changed << QStringLiteral("The schedule type is now %1").arg(ControlsPanel::scheduleTypeLabel(generation->timeStepSpacing()));
    // Numbers go in as the controls allow them, for the sampler now chosen.
    const bool lcm = generation->scheduler() == StableDiffusionScheduler::lcmScheduler;
    const auto clamped = [&](const char* name, double value, const QString& text, double minimum, double maximum) {
        const double fitted = std::clamp(value, minimum, maximum);
        if (fitted != value)
            notApplied << QStringLiteral("%1 %2 is beyond what the control allows: set to %3")
                              .arg(QString::fromLatin1(name), text, QString::number(fitted));
        restore.settingsApplied = true;
        return fitted;
    };
    if (recipe.seed) {
        generation->setSeed(double(*recipe.seed));
        restore.settingsApplied = true;
    }
    if (recipe.steps)
        generation->setSteps(float(clamped("Steps", *recipe.steps, QString::number(*recipe.steps), ControlRanges::stepsMinimum,
                                           ControlRanges::stepsMaximum(lcm))));
    if (recipe.guidanceScale)
        generation->setGuidanceScale(float(clamped("CFG scale", *recipe.guidanceScale, QString::number(*recipe.guidanceScale),
                                                   ControlRanges::guidanceMinimum, ControlRanges::guidanceMaximum(lcm))));
    if (recipe.strength) {
        generation->setStrength(*recipe.strength);
        restore.settingsApplied = true;
    }
    generation->syncControlValues();

    if (!recipe.modelName.isEmpty() || !recipe.modelHash.isEmpty()) {
        const RecipeModel model = recipeModel(recipe.modelHash, recipe.modelName);
        const QString named = recipe.modelName.isEmpty() ? recipe.modelHash : recipe.modelName;
        const QString selectedName = !selected ? QString()
            : selected->modelShortName.empty()  ? QString::fromStdString(selected->modelId)
                                                : QString::fromStdString(selected->modelShortName);
        const QString how = model.byHash ? QStringLiteral("same hash") : QStringLiteral("same name");
        if (model.entry && selected && model.entry->modelId == selected->modelId)
            restore.model = QStringLiteral("The recipe's model is the selected one, \"%1\" (%2)").arg(selectedName, how);
        else if (model.entry)
            notApplied << QStringLiteral("The recipe's model is \"%1\" (%2), not the selected one; select it to match "
                                         "the recipe")
                              .arg(QString::fromStdString(model.entry->modelShortName.empty() ? model.entry->modelId
                                                                                               : model.entry->modelShortName),
                                   how);
        else
            notApplied << QStringLiteral("The model \"%1\" is not the selected one (%2) nor any installed; import it to "
                                         "match the recipe")
                              .arg(named, selectedName);
    }
    if (selected) {
        const QSizeF ownSize = outputImageSize(OutputSizeSettings{
            selected->customSize ? std::optional(QSizeF(selected->customSize->width, selected->customSize->height))
                                 : std::nullopt,
            selected->isXL || selected->isSD3, selected->customSize.has_value()});
        const QSize own = ownSize.toSize();
        QSize size = own;
        if (recipe.size) {
            if (const auto refusal = imageSizeRefusal(*recipe.size, own, selected->isSD3)) {
                notApplied << QStringLiteral("Size %1").arg(*refusal);
            } else {
                size = *recipe.size;
                generation->setImageWidth(size == own ? 0 : size.width());
                generation->setImageHeight(size == own ? 0 : size.height());
                restore.settingsApplied = true;
            }
        }
        generation->setHiresFix(recipe.hires.has_value());
        if (recipe.hires) {
            generation->setHiresSettings(*recipe.hires);
            restore.settingsApplied = true;
            if (const auto refusal = imageSizeRefusal(hiresTargetSize(size, *recipe.hires), own, selected->isSD3))
                notApplied << QStringLiteral("The hires fix's size %1").arg(*refusal);
        }
        if (QSize(generation->imageWidth(), generation->imageHeight()) != sizeBefore)
            restore.changed << QStringLiteral("The size is now %1 × %2").arg(size.width()).arg(size.height());
        if (generation->hiresFix() != hiresBefore
            || (generation->hiresFix() && generation->hiresSettings() != hiresSettingsBefore)) {
            if (!generation->hiresFix()) {
                restore.changed << QStringLiteral("The hires fix is now off");
            } else {
                const HiresSettings& hires = generation->hiresSettings();
                const QSize target = hiresTargetSize(size, hires);
                restore.changed << QStringLiteral("The hires fix is now on: to %1 × %2 with %3, %4 steps, denoising %5")
                                       .arg(target.width())
                                       .arg(target.height())
                                       .arg(hires.upscaler,
                                            hires.steps > 0 ? QString::number(hires.steps) : QStringLiteral("the first pass's"),
                                            QString::number(hires.denoisingStrength));
            }
        }
    }
    // The numbers a recipe sets stay for every later run too: those it changed are named.
    QStringList numbers;
    if (generation->steps() != stepsBefore)
        numbers << QStringLiteral("steps %1").arg(double(generation->steps()));
    if (generation->guidanceScale() != guidanceBefore)
        numbers << QStringLiteral("guidance scale %1").arg(double(generation->guidanceScale()));
    if (generation->seed() != seedBefore)
        numbers << QStringLiteral("seed %1").arg(QString::number(generation->seed(), 'f', 0));
    if (!numbers.isEmpty())
        restore.changed << QStringLiteral("Now set: %1").arg(numbers.join(QStringLiteral(", ")));
    return restore;
}

SettingsRestorer::RecipeModel SettingsRestorer::recipeModel(const QString& hash, const QString& name) const
{
    const auto models = parts_.allModels ? parts_.allModels() : nullptr;
    if (!models)
        return {};
    const std::string selectedId = parts_.selectedModel ? parts_.selectedModel().modelId : std::string();
    // The selected model first among equals: one checkpoint may be installed twice.
    std::vector<const ModelInfo*> candidates;
    for (const ModelInfo& model : *models)
        candidates.insert(model.modelId == selectedId ? candidates.begin() : candidates.end(), &model);
    if (!hash.isEmpty() && parts_.modelHash)
        for (const ModelInfo* model : candidates)
            if (recipeHashNames(hash, parts_.modelHash(*model)))
                return {*model, true};
    if (!name.isEmpty())
        for (const ModelInfo* model : candidates)
            if (name.compare(QString::fromStdString(model->modelShortName), Qt::CaseInsensitive) == 0 ||
                name.compare(QString::fromStdString(model->modelId), Qt::CaseInsensitive) == 0)
                return {*model, false};
    return {};
}

void SettingsRestorer::restoreAllSettings(const Item& item)
{
    const QString idText = item.id.toString(QUuid::WithoutBraces).toUpper();
    consoleLog(("Restore: " + idText).toStdString());
    if (!item.imageURL)
        return;
    const ImageHandle image = loadedImage();
    if (!image)
        return;  // the thumbnail has not arrived yet

    // The batch output of earlier work goes.
    if (BatchResults* batch = parts_.batchResults) {
        batch->setViewingBatchImageIndex(std::nullopt);
        batch->setBatchImages({});
    }
    if (parts_.jobSettings)
        parts_.jobSettings->setJobImages({});
    LastGeneration* last = parts_.lastGeneration;
    if (last) {
        last->setCurrentBatchImageCount(1);
        last->setRestoredLibraryImage(image);
    }

    GenerationContext* generation = parts_.generation;
    if (generation) {
        generation->setPositivePrompt(item.prompt);
        generation->setStylePrompt(item.stylePrompt);
        generation->setNegativePrompt(item.negativePrompt);
        generation->setSeed(double(item.seed));
        generation->setSteps(float(item.stepCount));
        generation->setGuidanceScale(item.guidanceScale);
        generation->syncControlValues();

        if (const auto scheduler = schedulerNamed(item.scheduler)) {
            if (*scheduler != StableDiffusionScheduler::lcmScheduler) {
                generation->setScheduler(*scheduler);
            } else if (parts_.selectedModel) {
                // LCM only for an LCM model, as the catalogue describes the selected one, or with
                // an LCM LoRA attached.
                const auto selected = catalogueEntry(QString::fromStdString(parts_.selectedModel().modelId));
                if (ControlsPanel::allowsLCMSampler(selected ? &*selected : nullptr, generation->lcmLoRAAttached()))
                    generation->setScheduler(*scheduler);
            }
        }
        if (const auto spacing = spacingNamed(item.schedulerTimeSpacing))
            generation->setTimeStepSpacing(*spacing);
    }

    const QString lastFullPrompt = fullPrompt(item.prompt, item.stylePrompt);
    const QString modelID = item.modelID.value_or(QString());
    const QString processing = item.processing.value_or(QString());
    if (last) {
        last->setLastFullPrompt(lastFullPrompt);
        last->setLastGeneratedSeed(item.seed);
    }
    showInResultPane(image);
    if (last) {
        last->setLastPrompt(item.prompt);
        last->setLastStylePrompt(item.stylePrompt);
        last->setLastNegativePrompt(item.negativePrompt);
        last->setLastStepCount(int(item.stepCount));
        last->setLastGuidanceScale(item.guidanceScale);
        last->setLastDateSaved(dateSavedSeconds(item.dateSaved));
        last->setLastModelID(modelID);
        last->setLastProcessing(processing);
        last->setLastIsNSFW(item.isNSFW.value_or(false));
        last->setLastIsFavorite(item.isFavorite.value_or(false));
        last->setLastVideoURL(item.videoURL);
        last->setLastFrameRate(item.frameRate);
        last->setLastVideoFramesQty(item.videoFramesQty);
        last->setLastVideoDuration(item.videoDuration);
        last->setLastSchedulerName(item.scheduler);
        last->setLastTimeStepSpacingName(item.schedulerTimeSpacing);
    }
    consoleLog(("item: " + idText + " --- " + modelID + " --- " + processing).toStdString());

    if (ToolState* tools = parts_.toolState) {
        tools->setEraserIsOn(false);
        tools->setCanvasIsOn(false);
    }
    if (parts_.canvasResults)
        parts_.canvasResults->clear();

    if (generation) {
        const bool wasStartup = std::holds_alternative<GenerationStates::Startup>(generation->state());
        generation->setState(GenerationStates::Complete{lastFullPrompt, image, item.seed, 0.0, false});
        if (!wasStartup && isDifferentModel(item))
            setShowImageHasDifferentModelAlert(true);
    }

    restoreAnimationState(item);

    if (!isMacCatalystApp()) {
        if (cell_)
            cell_->setShowItemSettingRestorePopup(false);
        emit closeRequested();
    }
}

bool SettingsRestorer::isDifferentModel(const Item& item) const
{
    if (!item.modelID)
        return false;
    const QString selectedId = parts_.selectedModel ? QString::fromStdString(parts_.selectedModel().modelId) : QString();
    bool mismatch = true;
    if (*item.modelID == selectedId) {
        const QString units = computeUnitsDisplayName(parts_.generation->computeUnitsValue());
        mismatch = !item.processing || *item.processing != units;
    }
    // Only a model the catalogue knows can be offered as the one to switch to.
    return mismatch && catalogueEntry(*item.modelID).has_value();
}

void SettingsRestorer::showInResultPane(const ImageHandle& image)
{
    if (ImageSlots* resultImages = parts_.imageSlots) {
        resultImages->setLastGeneratedImage(image);
        resultImages->setImageBeforeUpscale(nullptr);
    }
}

void SettingsRestorer::restoreAnimationState(const Item& item)
{
    GenerationContext* generation = parts_.generation;
    QPointer<ItemViewModel> gallery = parts_.itemViewModel;
    if (item.videoURL) {
        // The frames go after this turn, once the screens have taken the new state.
        // The hub lives for the whole run; the restorer may not (the sheet can close first).
        if (generation)
            MainPoster::post(generation, [generation, gallery] {
                generation->setGeneratedVideoFrames({});
                if (gallery)
                    gallery->setIsRestoringAnimationFromGallery(false);
                generation->setCurrentVideoFrameIndex(0);
            });
        if (parts_.animationBatch)
            parts_.animationBatch->setAnimationBatchState(AnimationBatchState::complete);
        if (generation)
            generation->setAnimationBatchState(AnimationBatchState::complete);
        return;
    }
    if (generation)
        generation->setGeneratedVideoFrames({});
    if (gallery)
        gallery->setIsRestoringAnimationFromGallery(false);
    if (parts_.animationBatch)
        parts_.animationBatch->setAnimationBatchState(AnimationBatchState::standBy);
    if (generation) {
        generation->setAnimationBatchState(AnimationBatchState::standBy);
        generation->setCurrentVideoFrameIndex(0);
    }
}

}  // namespace Kavro
