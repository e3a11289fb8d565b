/*
 * Decides what the model picker shows and carries out the deletion of a variant. The free
 * functions are rules over values passed in, while the view model collects those values from its
 * parts and publishes the results as properties. A refresh builds the catalogue anew, narrows it
 * to the viewed family and hands the result to the rows. Raising the rebuild flag in family mode
 * starts a recomputation that ends in such a refresh. A delete request fills the alert state, and
 * confirming or cancelling ends in a posted reset that clears it and raises that flag again.
 */
#include "ui/picker/ModelPickerViewModel.h"

#include "core/shell/AppServices.h"
#include "core/catalogue/Endpoints.h"
#include "core/catalogue/FilteredModels.h"
#include "core/engine/GenerationContext.h"
#include "core/library/ModelsLibraryImagesModel.h"
#include "core/network/NetworkSettings.h"
#include "core/preparation/PipeStates.h"
#include "core/preparation/PipelineLoader.h"
#include "core/engine/RunFlags.h"
#include "core/catalogue/Settings.h"
#include "core/preparation/WorkerModelManager.h"
#include "platform/ConsoleLog.h"
#include "platform/MainPoster.h"
#include "ui/picker/ModelRowRules.h"

#include <algorithm>

namespace Kavro {

namespace ModelPicker {

using Kind = PipelineState::Kind;

bool dropsQuantizedModels(bool useRemoteGen, bool useNembaPlus, bool remoteWorkerModeIsOn)
{
    return useRemoteGen && useNembaPlus && !remoteWorkerModeIsOn;
}

// The cached list only tells which family is viewed; the entries returned come from the fresh
// build. With quantized variants dropped, a family that has no others gives an empty list.
ModelList visibleModels(const ModelList& freshCatalogue, const ModelList& cached, const std::string& viewedId,
                        bool dropQuantized)
{
    const auto viewed = std::find_if(cached.begin(), cached.end(),
                                     [&](const ModelInfo& model) { return model.modelId == viewedId; });
    // Without a cached entry for the viewed id the family is unknown, so only fresh entries with
    // that very id match. A model added since the cache was filled is therefore still listed,
    // though without its siblings.
    const auto inViewedFamily = [&](const ModelInfo& model) {
        return viewed != cached.end() ? model.parentId == viewed->parentId : model.modelId == viewedId;
    };
    // Families in the order their first variant stands in the catalogue.
    std::vector<std::string> families;
    // Runs parallel to `families`: the group at index i holds the variants of the family at index
    // i, so both must grow together. Entries standing as A1, B1, A2 come out as A1, A2, B1.
    std::vector<ModelList> groups;
    for (const ModelInfo& model : freshCatalogue) {
        if ((dropQuantized && model.quantized) || !inViewedFamily(model))
            continue;
        const auto family = std::find(families.begin(), families.end(), model.parentId);
        if (family == families.end()) {
            families.push_back(model.parentId);
            groups.push_back({model});
        } else {
            groups[std::size_t(family - families.begin())].push_back(model);
        }
    }
    ModelList visible;
    // The groups are local and not read again, so their entries are moved out instead of copied.
    for (ModelList& group : groups)
        visible.insert(visible.end(), std::make_move_iterator(group.begin()), std::make_move_iterator(group.end()));
    return visible;
}

const ModelsLibraryItem* viewedLibraryItem(const ModelList& cached, const std::string& viewedId)
{
    // The first entry with the id decides: if the library has no item for its family, the search
    // does not go on to a later entry.
    for (const ModelInfo& model : cached)
        if (model.modelId == viewedId)
            return ModelsLibrary::item(model.parentId);
    return nullptr;
}

bool isUserImportedGroup(const ModelsLibraryItem* item)
{
    // Null is an ordinary input here: the lookup gives it in explorer mode and for an id the cache
    // does not hold.
    if (!item)
        return false;
    for (const std::string_view group : {ModelsLibrary::userImported, ModelsLibrary::userImportedSDXL,
                                         ModelsLibrary::userImportedSDXLTurbo, ModelsLibrary::userImportedLCM,
                                         ModelsLibrary::userImportedSD3})
        if (item->id == group)
            return true;
    return false;
}

// Zero and one row share the fixed 124. From two rows on the height grows by 74 a row: 2 rows give
// 2 * 74 + 32 = 180, and 3 give 254.
double rowAreaMinimumHeight(int count) { return count <= 1 ? 124 : count * 74 + 32; }

bool isDownloadInProgress(const std::optional<QString>& viewedId, const PipelineState& state)
{
    // Only a present but empty id means explorer mode. An absent id counts as family mode and goes
    // on to the state check.
    if (viewedId && viewedId->isEmpty())
        return false;
    return ModelRow::isDownloadUnderWay(state);
}

bool controlsBusy(const BusyFacts& facts)
{
    if (facts.generationIsRunning)
        return true;
    // Loading and downloading concern the local pipeline, so in remote mode they do not hold the
    // controls. The other conditions count in both modes.
    if (!facts.remoteMode && (facts.state.kind() == Kind::loading || facts.downloadInProgress))
        return true;
    if (facts.controlsDisabledDuringAnimBatch)
        return true;
    return facts.cnIsExtractingvideoFrames || facts.siIsExtractingvideoFrames || facts.isGeneratingPreprocessImage;
}

// The first match wins, so the order of the tests is the priority of the texts: while a generation
// runs during a frame extraction, the line speaks of the generation.
QString busyStatusText(const BusyFacts& facts)
{
    if (facts.generationIsRunning || facts.controlsDisabledDuringAnimBatch)
        return QStringLiteral("Generation in progress…");
    if (facts.state.kind() == Kind::loading)
        return QStringLiteral("Model loading in progress…");
    if (facts.isDownloadingCN)
        return QStringLiteral("ControlNet download in progress…");
    if (facts.cnIsExtractingvideoFrames || facts.siIsExtractingvideoFrames)
        return QStringLiteral("Extracting frames from video…");
    if (facts.isGeneratingPreprocessImage)
        return QStringLiteral("Preprocessing ControlNet video…");
    // A download on its own also makes the controls busy but has no text here. `statusLine`
    // answers that case before it calls this function.
    return {};
}

QString statusLine(const BusyFacts& facts)
{
    // Tested ahead of the busy check so that the download notice wins over every other text and
    // also appears in remote mode, where a download does not make the controls busy.
    if (facts.downloadInProgress)
        return QString::fromUtf8(downloadInProgressText);
    if (controlsBusy(facts))
        return busyStatusText(facts);
    return {};
}

}  // namespace ModelPicker

using namespace ModelPicker;

FilteredModelsAccess FilteredModelsAccess::app()
{
    // The closures below keep this bare pointer, so the filtered catalogue must outlive every copy
    // of the access object.
    FilteredModels* filtered = &AppServices::shared().filteredModels();
    FilteredModelsAccess access;
    access.shouldUpdateFilteredModels = [filtered] { return filtered->shouldUpdateFilteredModels(); };
    access.setShouldUpdateFilteredModels = [filtered](bool value) { filtered->setShouldUpdateFilteredModels(value); };
    access.updateModels = [filtered](std::function<void()> completion) { filtered->updateModels(std::move(completion)); };
    access.resetModelFilter = [filtered] { filtered->setModelFilterOption(ModelFilterOption::all); };
    access.observe = [filtered](QObject* receiver, std::function<void()> changed) {
        // The receiver is the context of the connection, so Qt drops the connection when the
        // receiver is destroyed and `changed` is not called on a dead panel.
        QObject::connect(filtered, &FilteredModels::shouldUpdateFilteredModelsChanged, receiver, std::move(changed));
    };
    return access;
}

ModelPickerViewModel::Parts ModelPickerViewModel::appParts()
{
    AppServices& services = AppServices::shared();
    Parts parts;
    parts.filteredModels = FilteredModelsAccess::app();
    // Takes a copy of the flag setter, so `filteredModels` has to be filled before this line.
    // Through it the rows can ask for a rebuild without knowing the filtered catalogue.
    parts.rows = ModelRowEnvironment::app(
        [setFlag = parts.filteredModels.setShouldUpdateFilteredModels] { setFlag(true); });
    parts.makeAllModels = [&services] { return services.catalogue().makeAllModels(); };
    parts.library = &ModelsLibraryImagesModel::shared();
    parts.paths = services.paths();
    parts.importer = ModelImportViewModel::appInstance();
    parts.downloadsOff = Endpoints::modelBase().empty();
    parts.installedModelsChanged = [&services] {
        services.modelCache().clear();
        WorkerModelManager::shared().updateAvailableModels();
    };
    return parts;
}

// The initialisers read `parts_`, not the parameter, which has been moved from by then; `parts_`
// must stay declared before `rows_` and `activeModelID_`. The viewed id starts absent, which is
// family mode, and the row list stays empty until the first refresh.
ModelPickerViewModel::ModelPickerViewModel(Parts parts, ModelRowBindings& bindings, QObject* parent)
    : QObject(parent),
      parts_(std::move(parts)),
      bindings_(bindings),
      rows_(new ModelRowsModel(parts_.rows, bindings, this)),
      activeModelID_(QString::fromStdString(parts_.rows.settings->model().modelId))
{
    parts_.rows.observe(this, [this] { emit stateChanged(); });
    if (parts_.filteredModels.observe)
        parts_.filteredModels.observe(this, [this] { shouldUpdateFilteredModelsChanged(); });
    // A model imported while the picker is open is listed at once.
    if (parts_.importer)
        connect(parts_.importer, &ModelImportViewModel::stateChanged, this, [this] {
            // The importer reports its other states through the same signal; only a finished
            // import adds a model to list.
            if (parts_.importer->state() != ModelImportViewModel::State::done)
                return;
            // The flag brings the filtered catalogue up to date, which may take a while. The
            // direct refresh below does not wait for it, because it builds its own catalogue.
            if (parts_.filteredModels.setShouldUpdateFilteredModels)
                parts_.filteredModels.setShouldUpdateFilteredModels(true);
            if (!isExplorerMode())
                refreshGroupModels();
        });
}

ModelPickerViewModel::~ModelPickerViewModel() = default;

// Rebuilds the rows only when the mode changes. Going from one family to another just announces
// the new id, and the caller has to refresh, as `useImportedModel` does.
void ModelPickerViewModel::setViewingdModelID(std::optional<QString> id)
{
    if (id == viewingdModelID_)
        return;
    // Must be read before the id is replaced, since the mode is derived from the id. The signals
    // below go out while the rows still show the old list.
    const bool wasExplorer = isExplorerMode();
    viewingdModelID_ = std::move(id);
    emit viewingdModelIDChanged();
    emit stateChanged();
    if (isExplorerMode() && !wasExplorer) {
        // Family mode hands over to explorer mode with an empty list, so the browser shows every
        // family.
        refreshGroupModels();
        markExplorerOpened();
    } else if (!isExplorerMode() && wasExplorer) {
        refreshGroupModels();  // family mode comes on screen
    }
}

void ModelPickerViewModel::setViewingdModelIDValue(const QVariant& value)
{
    // An undefined or null value from QML clears the id and so means family mode, while an empty
    // string selects explorer mode. The two must not be merged.
    setViewingdModelID(value.isValid() && !value.isNull() ? std::optional<QString>(value.toString()) : std::nullopt);
}

// Gives an empty list in place of a null snapshot, so callers can dereference the result
// unchecked.
ModelListSnapshot ModelPickerViewModel::cachedCatalogue() const
{
    ModelListSnapshot cached = parts_.rows.allModels();
    return cached ? cached : std::make_shared<const ModelList>();
}

ModelList ModelPickerViewModel::visibleModels() const
{
    const ModelRow::RowFacts facts = parts_.rows.facts();
    // The snapshot is a temporary that lives to the end of this full expression, which keeps the
    // cached list valid during the call. The result holds its own copies, so nothing refers to the
    // snapshot afterwards.
    ModelList visible = ModelPicker::visibleModels(parts_.makeAllModels(), *cachedCatalogue(), viewedId(),
                                                   dropsQuantizedModels(facts.useRemoteGen, facts.useNembaPlus,
                                                                        facts.remoteWorkerModeIsOn));
    // A variant that would have to be downloaded cannot be had: it is not offered.
    if (parts_.downloadsOff)
        std::erase_if(visible, [this](const ModelInfo& model) {
            // Imported models stay whatever the installed check says. With no such check supplied,
            // the other variants count as not installed and are removed.
            return !model.isUserModel && !(parts_.rows.isModelDownloaded && parts_.rows.isModelDownloaded(model));
        });
    return visible;
}

QString ModelPickerViewModel::downloadsOffNotice() const
{
    return parts_.downloadsOff ? QStringLiteral("No model download address is configured in this copy of Kavro, so models "
                                                "cannot be downloaded: a family lists only its installed and imported models.")
                               : QString();
}

// The single place where the list, its ids and the rows are replaced. All three are updated before
// the signal, so a listener that reads any of them sees the same models.
void ModelPickerViewModel::setGroupModels(ModelList models)
{
    groupModels_ = std::move(models);
    groupModelIds_.clear();
    for (const ModelInfo& model : groupModels_)
        groupModelIds_ << QString::fromStdString(model.modelId);
    rows_->setModels(groupModels_);
    emit groupModelsChanged();
    // A keyboard focus request made before this refresh pointed at rows that are now replaced, so
    // it is sent once more. The flag is lowered first, which keeps later refreshes from moving the
    // focus again.
    if (keyboardRowAwaitsRefresh_) {
        keyboardRowAwaitsRefresh_ = false;
        requestKeyboardRow();
    }
}

void ModelPickerViewModel::refreshGroupModels() { setGroupModels(visibleModels()); }

const ModelsLibraryItem* ModelPickerViewModel::viewedLibraryItem() const
{
    return ModelPicker::viewedLibraryItem(*cachedCatalogue(), viewedId());
}

QString ModelPickerViewModel::familyTitle() const
{
    const ModelsLibraryItem* item = viewedLibraryItem();
    return item ? QString::fromStdString(item->modelShortName) : QString();
}

QString ModelPickerViewModel::familyHelp() const
{
    const ModelsLibraryItem* item = viewedLibraryItem();
    return item ? item->help.html() : QString();
}

QString ModelPickerViewModel::sourceLine() const
{
    const ModelsLibraryItem* item = viewedLibraryItem();
    return item ? QStringLiteral("Source: ") + QString::fromStdString(item->source) : QString();
}

QString ModelPickerViewModel::baseModelLine() const
{
    const ModelsLibraryItem* item = viewedLibraryItem();
    // Imported families get no base line, and neither does a family whose base is unknown or
    // unnamed.
    if (!item || isUserImportedGroup())
        return {};
    const ModelsLibraryItem* base = ModelsLibrary::item(item->baseModelId);
    if (!base || base->modelShortName.empty())
        return {};
    return QStringLiteral("Base Model: ") + QString::fromStdString(base->modelShortName);
}

void ModelPickerViewModel::helpTextMeasured(double height)
{
    // Adds 20 to the measured height, so a text 100 high gives 120.
    textHeight_ = height + 20;
    emit textHeightChanged();
}

void ModelPickerViewModel::setShowModelsGeneralHelp(bool value)
{
    if (showModelsGeneralHelp_ == value)
        return;
    showModelsGeneralHelp_ = value;
    emit showModelsGeneralHelpChanged();
}

bool ModelPickerViewModel::isRemoteMode() const { return ModelRow::isRemoteMode(parts_.rows.facts()); }

bool ModelPickerViewModel::isDownloadInProgress() const
{
    return ModelPicker::isDownloadInProgress(viewingdModelID_, parts_.rows.pipeStates->pipelineDownloaderState());
}

void ModelPickerViewModel::setControlsDisabledDuringAnimBatch(bool value)
{
    if (controlsDisabledDuringAnimBatch_ == value)
        return;
    controlsDisabledDuringAnimBatch_ = value;
    emit stateChanged();
}

BusyFacts ModelPickerViewModel::busyFacts() const
{
    const ModelRow::RowFacts facts = parts_.rows.facts();
    BusyFacts busy;
    busy.generationIsRunning = facts.generationIsRunning;
    busy.remoteMode = ModelRow::isRemoteMode(facts);
    busy.state = facts.state;
    // Judged from the downloader's own state, not from `facts.state`, and false in explorer mode.
    busy.downloadInProgress = isDownloadInProgress();
    busy.controlsDisabledDuringAnimBatch = controlsDisabledDuringAnimBatch_;
    busy.isDownloadingCN = parts_.isDownloadingCN;
    busy.cnIsExtractingvideoFrames = facts.cnIsExtractingvideoFrames;
    busy.siIsExtractingvideoFrames = facts.siIsExtractingvideoFrames;
    busy.isGeneratingPreprocessImage = facts.isGeneratingPreprocessImage;
    return busy;
}

// Needed for the first list: setting a model id on a new panel goes from absent to present, which
// is no change of mode, so the setter builds no rows.
void ModelPickerViewModel::appear()
{
    if (isExplorerMode())
        markExplorerOpened();
    else
        refreshGroupModels();
}

void ModelPickerViewModel::showSelectedModel()
{
    // This is the model selected when the panel was built; a choice made since then does not
    // change it.
    setViewingdModelID(activeModelID_);
    // The filter is reset on the next turn of the main queue, after the mode change.
    auto reset = parts_.filteredModels.resetModelFilter;
    MainPoster::post(this, [reset] {
        if (reset)
            reset();
    });
}

bool ModelPickerViewModel::useImportedModel(const QString& modelId)
{
    setViewingdModelID(modelId);
    // The setter does not rebuild when a family was already on screen, and the index below has to
    // come from the rows of the new family. If no row is found, the picker still stays on the new
    // id.
    refreshGroupModels();
    const int index = rows_->indexOfModel(modelId);
    if (index < 0)
        return false;
    ModelRowViewModel* row = rows_->row(index);
    row->pickModel();
    row->switchToSelectedModel();
    return true;
}

void ModelPickerViewModel::markExplorerOpened()
{
    if (parts_.library)
        parts_.library->setHasOpenedTheExplorer(true);
}

// Runs when the flag is raised and when it is lowered; the check of its value lets only a raised
// flag through. In explorer mode the flag is left raised.
void ModelPickerViewModel::shouldUpdateFilteredModelsChanged()
{
    const FilteredModelsAccess& filtered = parts_.filteredModels;
    if (isExplorerMode() || !filtered.shouldUpdateFilteredModels || !filtered.shouldUpdateFilteredModels())
        return;
    // The recomputation finishes later, when the panel may be gone, so the completion holds a
    // guarded pointer and does nothing after the panel's end.
    if (filtered.updateModels)
        filtered.updateModels([self = QPointer<ModelPickerViewModel>(this)] {
            if (self)
                self->refreshGroupModels();
        });
    // Lowered as soon as the recomputation is asked for, not when it ends, so a raise that comes
    // meanwhile is a new change and asks again. The lowering itself calls this method once more,
    // which returns at the first check.
    if (filtered.setShouldUpdateFilteredModels)
        filtered.setShouldUpdateFilteredModels(false);
}

bool ModelPickerViewModel::isBeingDownloaded(const ModelInfo& model) const
{
    const ModelRow::RowFacts facts = parts_.rows.facts();
    return ModelRow::isDownloadingThisModel(facts, model.modelId);
}

bool ModelPickerViewModel::isInUse(const ModelInfo& model) const
{
    const ModelRow::RowFacts facts = parts_.rows.facts();
    // The start-up model counts as in use even while nothing is being downloaded or loaded.
    if (QString::fromStdString(model.modelId) == bindings_.startupModelId())
        return true;
    return ModelRow::isDownloadingThisModel(facts, model.modelId) || ModelRow::isLoadingThisModel(facts, model.modelId);
}

void ModelPickerViewModel::requestDelete(int index, bool fromKeyboard)
{
    if (index < 0 || index >= int(groupModels_.size()) || isRemoteMode())
        return;
    // Copied, because a refresh while the alert is open replaces the list and the index would then
    // point elsewhere.
    const ModelInfo model = groupModels_[std::size_t(index)];
    // A request not made from the keyboard clears the remembered row, so a focus request left from
    // an earlier alert cannot fire.
    keyboardRowModelId_ = fromKeyboard ? std::optional<std::string>(model.modelId) : std::nullopt;
    keyboardRowAwaitsRefresh_ = false;
    const bool installed = parts_.rows.isModelDownloaded(model);
    // The selection as it is now, which the rows show: a model chosen while the picker is open
    // is as active as the one chosen before.
    const bool active = model.modelId == parts_.rows.settings->model().modelId;
    // Besides the selected model, the model in use (prepared at start-up, or being downloaded,
    // unpacked or loaded) keeps its folder.
    const bool inUse = isInUse(model);
    if (!installed || active || isBeingDownloaded(model) || inUse) {
        modelToDelete_ = model;
        // Picks the wording of the refusal. A model still being downloaded and not selected has
        // `installed` false and `active` false, so the alert says it isn't installed; the
        // installed start-up model is reported as active.
        refusedAsActive_ = active || (installed && inUse);
        deleteAlertToShow_ = DeleteModelAlertType::cantDelete;
        consoleLog("can't delete: " + model.modelId);
    } else {
        consoleLog("delete: " + model.modelId);
        modelToDeleteIndex_ = index;
        modelToDelete_ = model;
        refusedAsActive_ = false;
        deleteAlertToShow_ = DeleteModelAlertType::doDelete;
    }
    emit deleteStateChanged();
}

void ModelPickerViewModel::deleteModel()
{
    if (modelToDelete_) {
        if (parts_.paths)
            Kavro::deleteModel(*modelToDelete_, parts_.rows.generation->computeUnits(), *parts_.paths);
        // Comes after the files are deleted, because a rescan made earlier would find the model
        // still there.
        if (parts_.installedModelsChanged)
            parts_.installedModelsChanged();
        // The list may have been refreshed since the swipe: the row goes by its model, not its
        // old index.
        if (modelToDeleteIndex_) {
            const std::string id = modelToDelete_->modelId;
            const auto at = std::find_if(groupModels_.begin(), groupModels_.end(),
                                         [&](const ModelInfo& model) { return model.modelId == id; });
            if (at != groupModels_.end()) {
                // Worked out before the erase, which invalidates `at`. The id above is a copy for
                // the same need: it is used after the list entry is gone.
                const auto place = std::size_t(at - groupModels_.begin());
                groupModels_.erase(at);
                if (keyboardRowModelId_) {
                    if (groupModels_.empty())
                        keyboardRowModelId_.reset();
                    else
                        keyboardRowModelId_ = groupModels_[std::min(place, groupModels_.size() - 1)].modelId;
                }
                groupModelIds_.removeAll(QString::fromStdString(id));
                rows_->removeModel(id);
                emit groupModelsChanged();
            }
        }
    }
    // Posted, so the alert keeps its title and message until this call has returned; they would
    // turn empty as soon as the state is cleared.
    MainPoster::post(this, [this] { resetDeleteState(); });
}

void ModelPickerViewModel::cancelDelete()
{
    MainPoster::post(this, [this] { resetDeleteState(); });
}

void ModelPickerViewModel::resetDeleteState()
{
    // Set first: the refresh the raised flag asks for may run at once.
    keyboardRowAwaitsRefresh_ = keyboardRowModelId_.has_value();
    if (parts_.filteredModels.setShouldUpdateFilteredModels)
        parts_.filteredModels.setShouldUpdateFilteredModels(true);
    // All alert fields are cleared before the signal, so listeners read an empty name, title and
    // message together.
    modelToDeleteIndex_.reset();
    modelToDelete_.reset();
    deleteAlertToShow_.reset();
    refusedAsActive_ = false;
    emit deleteStateChanged();
    // After the alert has closed, so the row keeps the focus the alert gives back.
    requestKeyboardRow();
}

// Looks the row up by model id each time, since its index may differ before and after a refresh.
// If the model is no longer listed, no signal is sent and the focus is left alone.
void ModelPickerViewModel::requestKeyboardRow()
{
    if (!keyboardRowModelId_)
        return;
    const auto at = std::find_if(groupModels_.begin(), groupModels_.end(),
                                 [&](const ModelInfo& model) { return model.modelId == *keyboardRowModelId_; });
    if (at != groupModels_.end())
        emit keyboardRowRequested(int(at - groupModels_.begin()));
}

QString ModelPickerViewModel::deleteAlertName() const
{
    // An empty name means that no alert is open, and the title and message are empty in the same
    // case.
    if (!deleteAlertToShow_)
        return {};
    return *deleteAlertToShow_ == DeleteModelAlertType::doDelete ? QStringLiteral("doDelete")
                                                                 : QStringLiteral("cantDelete");
}

QString ModelPickerViewModel::deleteAlertTitle() const
{
    if (!deleteAlertToShow_)
        return {};
    if (*deleteAlertToShow_ == DeleteModelAlertType::doDelete)
        return QStringLiteral("Do you wish to delete this model?");
    // "Active" covers the selected model as well as an installed one that is in use, as set in
    // `requestDelete`.
    return refusedAsActive_ ? QStringLiteral("The model can't be deleted because it is currently active")
                            : QStringLiteral("The model can't be deleted because it isn't installed");
}

QString ModelPickerViewModel::deleteAlertMessage() const
{
    if (!deleteAlertToShow_)
        return {};
    return QStringLiteral("\n") + (modelToDelete_ ? QString::fromStdString(modelToDelete_->modelShortName) : QString());
}

}  // namespace Kavro
