/*
 * Compares the saved settings of a library image with the current generation controls and writes
 * them back, one row at a time or all at once. The image comes from a gallery cell when one is
 * set, otherwise from an item and picture stored in the restorer. Signals from the shared services
 * rebuild the row model, which asks the restorer for its contents, so a value written through a
 * row comes back as a refreshed equal mark. A separate path applies a recipe and reports the
 * difference between the controls before and after. A null service pointer drops that service's
 * part of the work.
 */
#include "ui/library/SettingsRestorer.h"

#include "core/shell/AppServices.h"
#include "core/shell/GalleryStore.h"
#include "core/embeddings/EmbeddingLibrary.h"
#include "core/engine/GenerationContext.h"
#include "core/engine/ControlNetLibrary.h"
#include "core/engine/LoRALibrary.h"
#include "core/engine/ImageSlots.h"
#include "core/engine/Pipeline.h"
#include "core/network/NetworkSettings.h"
#include "core/engine/ResultStores.h"
#include "core/engine/RunFlags.h"
#include "core/preparation/ModelImport.h"
#include "core/recipes/RunRecipe.h"
#include "platform/ConsoleLog.h"
#include "platform/MainPoster.h"
#include "ui/library/ModelsGalleryViewModel.h"
#include "ui/library/ModelsGridItemViewModel.h"

#include <cmath>

namespace Kavro {

namespace SettingsRestore {

// isDifferentModel compares this text with the processing string saved in an item, so the wording
// works as data as well as a label: changing "CPU, GPU" here would make items saved with the old
// text count as a mismatch. An unknown number gives an empty string.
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

// Gives nullopt both for a missing name and for one that matches no scheduler. Callers treat the
// two alike and leave the current scheduler as it is.
std::optional<StableDiffusionScheduler> schedulerNamed(const std::optional<QString>& name)
{
    return name ? fromRawValue<StableDiffusionScheduler>(*name) : std::nullopt;
}

std::optional<TimeStepSpacing> spacingNamed(const std::optional<QString>& name)
{
    return name ? fromRawValue<TimeStepSpacing>(*name) : std::nullopt;
}

// Joins with a comma only when there is a style: "a cat" with "oil paint" gives "a cat, oil
// paint", and "a cat" alone stays "a cat".
QString fullPrompt(const QString& prompt, const QString& stylePrompt)
{
    return stylePrompt.isEmpty() ? prompt : prompt + QStringLiteral(", ") + stylePrompt;
}

// Drops the fraction towards zero, so 12.9 becomes 12 and -12.9 becomes -12. NaN, infinities and
// values outside the qint64 range give 0, because casting them to an integer is undefined
// behaviour.
qint64 dateSavedSeconds(double dateSaved)
{
    // 2^63 is exact as a double; everything strictly inside (-2^63 - 1, 2^63) truncates safely.
    constexpr double limit = 9223372036854775808.0;
    // The bounds differ on purpose: -2^63 fits in a qint64 but 2^63 does not, hence >= above and a
    // plain < below. NaN compares false with both limits, so only the isfinite test catches it.
    if (!std::isfinite(dateSaved) || dateSaved >= limit || dateSaved < -limit)
        return 0;
    return static_cast<qint64>(dateSaved);
}

}  // namespace SettingsRestore

using namespace SettingsRestore;

// ---------------------------------------------------------------------------------------------
// Rows

SettingRowsModel::SettingRowsModel(SettingsRestorer& restorer) : restorer_(restorer) {}

// A flat list: a valid parent means a view is asking for the children of a row, and rows have
// none.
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

// These names are what QML delegates bind to, so renaming one here breaks the delegate that uses
// it without a compile error. A new role needs an entry here and a case in data().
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

// Rebuilds every row from the restorer. settingRows() returns a fixed set of rows, so the first
// call, from the empty model, takes the reset path and later ones only report changed data, which
// lets a view keep its delegates and scroll position.
void SettingRowsModel::refresh()
{
    std::vector<SettingRow> rows = restorer_.settingRows();
    if (rows.size() != rows_.size()) {
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
        return;
    }
    // The row count is unchanged here, so replacing the vector needs no reset. The empty test
    // keeps dataChanged from being sent with an invalid index, since the last row would be -1.
    rows_ = std::move(rows);
    if (!rows_.empty())
        emit dataChanged(index(0), index(int(rows_.size()) - 1));
}

// ---------------------------------------------------------------------------------------------
// Restorer

SettingsRestorer::Parts SettingsRestorer::Parts::ofServices(AppServices& services)
{
    // The lambdas hold the services by reference, so the services object must outlive the restorer
    // and any copy of these parts. Being callables, they read the model and the catalogue afresh
    // at each use instead of freezing them at construction.
    Parts parts;
    parts.selectedModel = [&services] { return services.settings().model(); };
    parts.allModels = [&services] { return services.catalogue().allModels(); };
    // An imported model takes the hash recorded for its folder under the models directory; for any
    // other model the id itself stands in as the hash.
    parts.modelHash = [&services](const ModelInfo& model) {
        return model.isUserModel ? recordedModelHash(importedModelFolder(services.paths().sdModelsFolder(), model.modelId))
                                 : QString::fromStdString(model.modelId);
    };
    parts.isMacCatalystApp = services.profile().isMacCatalystApp();
    return parts;
}

SettingsRestorer::Parts SettingsRestorer::Parts::app()
{
    // No animation batch is set here. It arrives later through setAnimationBatch, either called
    // directly or by setCell when a cell's gallery has one.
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
    // Runs before a cell or item has been set, so the first refresh fills the rows from the
    // default item. Later setters refresh them again.
    observeServices();
    rows_.refresh();
}

SettingsRestorer::~SettingsRestorer() = default;

// Sorts the service signals by what they affect: the row contents, the blocked state, or both.
// Using this as the context object ends the connections when the restorer is destroyed. It runs
// once, from the constructor; a second call would double every connection whose handle is not
// kept.
void SettingsRestorer::observeServices()
{
    const auto refreshRows = [this] { rows_.refresh(); };
    const auto blockedChanged = [this] { emit restoreAllBlockedChanged(); };
    if (GenerationContext* generation = parts_.generation) {
        // A braced list in a range-for needs one element type, so only signals with the same
        // signature can be added to this loop. Each one matches a property that settingRows()
        // compares for its equal mark.
        for (auto signal : {&GenerationContext::positivePromptChanged, &GenerationContext::stylePromptChanged,
                            &GenerationContext::negativePromptChanged, &GenerationContext::seedChanged,
                            &GenerationContext::stepsChanged, &GenerationContext::guidanceScaleChanged,
                            &GenerationContext::schedulerChanged, &GenerationContext::timeStepSpacingChanged})
            connect(generation, signal, this, refreshRows);
        for (auto signal : {&GenerationContext::pauseIsExtractingvideoFramesChanged, &GenerationContext::isUpscalingImageChanged,
                            &GenerationContext::isReversingVideoPlaybackChanged})
            connect(generation, signal, this, blockedChanged);
    }
    // Worker mode counts twice: it disables and hides the row buttons, and it blocks restoring
    // everything.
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
    // Passes the batch already held in the parts through the setter, so that it gets its
    // connection too. Null is fine and simply connects nothing.
    setAnimationBatch(parts_.animationBatch);
}

// The connection handle is kept so that the old batch can be cut off before the new one is stored;
// otherwise a replaced batch would go on signalling. The blocked state is announced even without a
// state change, because the new batch may be running when the old one was not.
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

// Drops the old cell's connections before taking the new cell, so that a cell no longer shown
// cannot trigger refreshes. Null is accepted and makes item() and loadedImage() fall back to the
// stored values. The first cell whose gallery has a batch decides the batch; later cells do not
// replace one already set.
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

// Takes visible effect only while no cell is set, since item() prefers the cell's item. The stored
// one is still kept for when the cell goes away.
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

// Hands out a reference, not a copy, so a caller whose work may change the cell has to copy the
// item first, as restoreAllTapped does.
const Item& SettingsRestorer::item() const { return cell_ ? cell_->item() : item_; }

ImageHandle SettingsRestorer::loadedImage() const { return cell_ ? cell_->loadedImage() : loadedImage_; }

void SettingsRestorer::itemOrImageChanged() { rows_.refresh(); }

QString SettingsRestorer::title() const
{
    return isMacCatalystApp() ? QStringLiteral("Restore Individual Settings:") : QStringLiteral("Restore Image Settings:");
}

// A null service cannot block. Each condition has a matching connection in observeServices or
// setAnimationBatch that emits restoreAllBlockedChanged; a condition added here needs one as well,
// or a bound button will keep its old state.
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

// Emits even when the value stays the same, so listeners must cope with repeated signals, for
// example at each start and end of a run.
void SettingsRestorer::setShowImageHasDifferentModelAlert(bool shown)
{
    showImageHasDifferentModelAlert_ = shown;
    emit showImageHasDifferentModelAlertChanged();
}

// Returns a copy, so the result stays valid after the snapshot is released. An unset source, a
// null list and an unknown id all give nullopt, and the first match wins.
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

// Builds the rows in the order of SettingRow::Kind. That order is a contract: applyRow casts a row
// number straight to Kind, and the code below reaches the scheduler, spacing and model rows as 6,
// 7 and 8. Inserting a row means changing the enum and these indexes together.
std::vector<SettingRow> SettingsRestorer::settingRows() const
{
    using Kind = SettingRow::Kind;
    const Item& sample = item();
    const GenerationContext* generation = parts_.generation;
    const auto scheduler = schedulerNamed(sample.scheduler);
    const auto spacing = spacingNamed(sample.schedulerTimeSpacing);

    // Numbers become text here, so a guidance of 7.5 reads "7.500000" and a seed of 42 reads "42".
    // A scheduler or spacing name that does not resolve leaves its text empty.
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
        // The comparisons use the same conversions as the writes in applyRow, such as double for
        // the seed and float for the steps, so that a value just restored can compare exactly
        // equal. An unresolved scheduler or spacing never counts as equal.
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

    // The model is shown for information only. Its text stays empty when the item has no model id
    // or the catalogue does not list it.
    SettingRow& model = rows[8];
    model.hasButton = false;
    if (sample.modelID)
        if (const auto entry = catalogueEntry(*sample.modelID))
            model.valueText = QString::fromStdString(entry->modelShortName);
    return rows;
}

// Restores the setting of a single row. The upper bound stops before the model row, which has no
// button. The rows are not refreshed here: the setters' change signals do that through
// observeServices.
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

// Tests the blocked state itself instead of relying on the button, because restoreAllSettings has
// no such check of its own.
void SettingsRestorer::restoreAllTapped()
{
    if (restoreAllBlocked())
        return;
    const Item sample = item();  // a copy: the restore may change what the cell shows
    restoreAllSettings(sample);
}

namespace {

// What the controls hold that a recipe may change.
RecipeControls recipeControls(const GenerationContext& generation)
{
    // restoreRecipe takes this snapshot twice, before and after applying, so both sides of the
    // change report read the same properties. The VAE is filled in by the caller, since it depends
    // on the selected model.
    RecipeControls controls;
    controls.stylePrompt = generation.stylePrompt();
    controls.steps = generation.steps();
    controls.guidanceScale = generation.guidanceScale();
    controls.seed = generation.seed();
    controls.scheduler = generation.scheduler();
    controls.spacing = generation.timeStepSpacing();
    controls.clipSkip = generation.clipSkip();
    controls.imageSize = QSize(generation.imageWidth(), generation.imageHeight());
    controls.hiresFix = generation.hiresFix();
    controls.hires = generation.hiresSettings();
    controls.negativePrompt = generation.negativePrompt();
    // The size a guided run will use comes from the pipeline: the request is first sized to the
    // starting image, then asked for its run size. With no pipeline, the guide's own size is used.
    // Without a starting image, the guide size and mask fields keep their defaults.
    if (const ImageHandle& guide = generation.startingImage()) {
        GenerationRequest request;
        request.startingImage = guide;
        request.maskImage = generation.maskImage();
        request.onlyMasked = generation.onlyMasked();
        request.width = generation.imageWidth();
        request.height = generation.imageHeight();
        const auto& pipeline = generation.pipeline();
        controls.guideImageRunSize = pipeline ? pipeline->runImageSize(pipeline->sizedToStartingImage(request)) : guide->size();
        controls.mask = generation.maskImage() != nullptr;
    }
    return controls;
}

}  // namespace

// Gathers what recipeApplication needs to know about the installed models and add-ons. It
// dereferences the generation context without a test, so the caller must have checked it, as
// restoreRecipe does.
RecipeSurroundings SettingsRestorer::recipeSurroundings() const
{
    RecipeSurroundings surroundings;
    if (parts_.selectedModel)
        surroundings.selectedModel = parts_.selectedModel();
    if (parts_.allModels)
        surroundings.models = parts_.allModels();
    surroundings.modelHash = parts_.modelHash;
    const GenerationContext& generation = *parts_.generation;
    if (const LoRALibrary* library = generation.loraLibrary()) {
        // Every LoRA is listed with its hash so the recipe can be matched against it; the enabled
        // ones are also named separately.
        for (const auto& entry : library->entries()) {
            surroundings.loras.push_back({entry.name, entry.hash});
            if (entry.enabled)
                surroundings.lorasOn << entry.name;
        }
    }
    if (const auto& folder = generation.embeddingsFolder())
        for (const auto& embedding : EmbeddingLibrary(*folder).list())
            surroundings.embeddings.push_back({embedding.name, embedding.hash});
    if (const ControlNetLibrary* library = generation.controlNetLibrary()) {
        try {
            // Filled locally and moved over only when complete. If reading throws halfway, no
            // partial list is passed on and the error text is recorded in its place.
            std::vector<AddedControlNet> added;
            for (const auto& entry : library->entries())
                added.push_back({entry.name, entry.hash, entry.settings});
            surroundings.controlNets = std::move(added);
        } catch (const std::exception& error) {
            surroundings.controlNetsUnreadable = QString::fromStdString(error.what());
        }
        // Keeps a raw pointer to the library, so the surroundings must not outlive it.
        surroundings.hasControlImage = [library](const QString& name) { return !library->controlImage(name).isNull(); };
    }
    if (const VAELibrary* vaes = generation.vaeLibrary()) {
        surroundings.vaes = vaes->entries();
    }
    return surroundings;
}

bool SettingsRestorer::knowsHiresUpscaler(const QString& name) const
{
    return parts_.generation ? parts_.generation->knowsHiresUpscaler(name) : isKnownHiresUpscaler(name);
}

// Works in three stages: take in the surroundings and the controls, let recipeApplication decide
// what to set, then write it and compare. Without a generation context nothing is written and only
// the recipe's own notes are returned as not applied.
RecipeRestore SettingsRestorer::restoreRecipe(const RecipeSettings& recipe)
{
    GenerationContext* generation = parts_.generation;
    if (!generation) {
        RecipeRestore restore;
        restore.notApplied = recipe.notes;
        return restore;
    }
    const RecipeSurroundings surroundings = recipeSurroundings();
    // The VAE is the selected model's choice.
    VAELibrary* vaes = surroundings.selectedModel ? generation->vaeLibrary() : nullptr;
    // With no selected model the key is empty and vaes is null, which skips every VAE step below:
    // reading the old choice, choosing, and reading the new one.
    const QString modelKey = surroundings.selectedModel ? QString::fromStdString(surroundings.selectedModel->modelId) : QString();
    RecipeControls before = recipeControls(*generation);
    if (vaes)
        before.vae = vaes->chosenFor(modelKey);
    const RecipeApplication application = recipeApplication(recipe, before, surroundings);
    RecipeRestore restore = application.restore;

    if (ControlNetLibrary* library = generation->controlNetLibrary()) {
        try {
            // An exception ends the loop at the ControlNet that failed, while those before it keep
            // their new settings. That is why the change is announced after the try block, whether
            // or not it succeeded.
            for (const auto& [name, settings] : application.controlNets)
                library->setSettings(name, settings);
        } catch (const std::exception& error) {
            restore.notApplied << QStringLiteral("The ControlNets could not be set: %1").arg(QString::fromStdString(error.what()));
        }
        generation->announceControlNetsChanged();
    }
    // Only switches LoRAs off, and announces the change only when there was something to switch.
    if (LoRALibrary* library = generation->loraLibrary(); library && !application.lorasOff.isEmpty()) {
        for (const QString& name : application.lorasOff)
            library->setEnabled(name, false);
        generation->announceLoRAsChanged();
    }
    generation->setPositivePrompt(application.prompt);
    // The recipe's prompt is the whole prompt it ran with, its style included.
    generation->setStylePrompt(QString());
    generation->setNegativePrompt(application.negativePrompt);
    // For the optional values from here on, an empty one means the current control is left alone.
    // The prompts and clip skip are written in every case.
    if (application.scheduler)
        generation->setScheduler(*application.scheduler);
    if (application.spacing)
        generation->setTimeStepSpacing(*application.spacing);
    generation->setClipSkip(application.clipSkip);
    if (vaes && application.vae) {
        try {
            vaes->choose(modelKey, *application.vae);
        } catch (const std::exception& error) {
            restore.notApplied << QString::fromUtf8(error.what());
        }
    }
    if (application.seed)
        generation->setSeed(*application.seed);
    if (application.steps)
        generation->setSteps(*application.steps);
    if (application.guidanceScale)
        generation->setGuidanceScale(*application.guidanceScale);
    if (application.strength)
        generation->setStrength(*application.strength);
    // Comes after the prompts, seed, steps and guidance, the settings whose control twins applyRow
    // writes by hand. Calling it before them would sync the old values.
    generation->syncControlValues();
    if (application.imageSize) {
        generation->setImageWidth(application.imageSize->width());
        generation->setImageHeight(application.imageSize->height());
    }
    if (application.hiresFix)
        generation->setHiresFix(*application.hiresFix);
    if (application.hires)
        generation->setHiresSettings(*application.hires);
    if (application.guideImageOff)
        generation->setStartingImage(nullptr);
    // What the recipe changed is read back: the controls may have answered a change of their own.
    RecipeControls after = recipeControls(*generation);
    if (vaes)
        after.vae = vaes->chosenFor(modelKey);
    // Since the report compares two readings and not the request, a value that a setter adjusted
    // or a choice that failed shows up as it really ended.
    restore.changed << recipeChanges(application, before, after);
    return restore;
}

// Makes the chosen image the current result, as if it had just been generated, and sets the
// controls to match. Both early returns come before anything is changed, so an item without an
// image URL or a loaded picture leaves the present work untouched. The picture comes from
// loadedImage(), not from the argument, so the item passed must be the one being shown.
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
        // The index is cleared before the images, so that it never points into a list already
        // emptied.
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

        // A missing or unknown scheduler name leaves the current one in place. Unlike the single
        // row button, this path puts a condition on LCM.
        if (const auto scheduler = schedulerNamed(item.scheduler)) {
            if (*scheduler != StableDiffusionScheduler::lcmScheduler) {
                generation->setScheduler(*scheduler);
            } else if (parts_.selectedModel) {
                // LCM only for an LCM model, as the catalogue describes the selected one, or with
                // an LCM LoRA attached.
                const auto selected = catalogueEntry(QString::fromStdString(parts_.selectedModel().modelId));
                // The catalogue entry is looked up by id, and a null pointer is passed when the
                // selected model is not listed, leaving the decision to allowsLCMSampler and the
                // LoRA flag.
                if (allowsLCMSampler(selected ? &*selected : nullptr, generation->lcmLoRAAttached()))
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
    // Records the item as the last generation. Fields the item may lack get plain defaults: empty
    // text for the model and processing, false for the two flags, and 0 for an unusable date.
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
        // Read before setState replaces the state. An image restored straight from the startup
        // state does not raise the different-model alert.
        const bool wasStartup = std::holds_alternative<GenerationStates::Startup>(generation->state());
        generation->setState(GenerationStates::Complete{lastFullPrompt, image, item.seed, 0.0, false});
        if (!wasStartup && isDifferentModel(item))
            setShowImageHasDifferentModelAlert(true);
    }

    restoreAnimationState(item);

    // Outside Mac Catalyst the popup closes once the restore is done; on Mac Catalyst it stays
    // open.
    if (!isMacCatalystApp()) {
        if (cell_)
            cell_->setShowItemSettingRestorePopup(false);
        emit closeRequested();
    }
}

// Asks whether the item was made with another model or other compute units. With the same model
// selected and units 1, a saved "CPU, GPU" gives false, while "CPU Only" or no saved text gives a
// mismatch. The generation context must not be null; the one caller tests it first.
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

// Clears the picture kept from before an upscale, since it belongs to the earlier result and not
// to the restored image.
void SettingsRestorer::showInResultPane(const ImageHandle& image)
{
    if (ImageSlots* resultImages = parts_.imageSlots) {
        resultImages->setLastGeneratedImage(image);
        resultImages->setImageBeforeUpscale(nullptr);
    }
}

// Video items finish in two steps: the batch states become complete at once, and the frames are
// cleared on a later turn. Still images do everything now and go to standby.
void SettingsRestorer::restoreAnimationState(const Item& item)
{
    GenerationContext* generation = parts_.generation;
    // Held as a QPointer because the posted lambda may run after the gallery view model is gone;
    // it then reads as null and is skipped.
    QPointer<ItemViewModel> gallery = parts_.itemViewModel;
    if (item.videoURL) {
        // The frames go after this turn, once the screens have taken the new state.
        // The hub lives for the whole run; the restorer may not (the sheet can close first).
        if (generation)
            MainPoster::post(generation, [generation, gallery] {
                // Until this runs, a gallery flag that is on keeps restoreAllBlocked true. The
                // lambda deliberately captures no this, so it does not depend on the restorer.
                generation->setGeneratedVideoFrames({});
                if (gallery)
                    gallery->setIsRestoringAnimationFromGallery(false);
                generation->setCurrentVideoFrameIndex(0);
            });
        if (parts_.animationBatch)
            parts_.animationBatch->setAnimationBatchState(AnimationBatchState::complete);
        if (generation)
            generation->setAnimationBatchState(AnimationBatchState::complete);
        // Leaves before the still-image branch, which would clear the frames in this turn and put
        // the states just set back to standby.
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
