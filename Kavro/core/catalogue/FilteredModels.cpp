/*
 * Filters the catalogue by the user's option and publishes the result to the views. A refresh runs
 * Core::filter through the executor, then posts the list back to the main thread, where it
 * replaces the published one if any compared field differs. The option, the network state and the
 * catalogue are each read as an atomic value or a snapshot, so setters can run while a filter pass
 * is under way. Setting the option or the network state does not recompute the list; updateModels
 * or inputsChanged does that.
 */
#include "core/catalogue/FilteredModels.h"

#include "core/catalogue/Settings.h"
#include "platform/ConsoleLog.h"
#include "platform/MainPoster.h"

#include <QJsonDocument>
#include <QPointer>

#include <tuple>

namespace Kavro {

namespace {

// The tuple holds references into the entry, so it must not outlive it. A field left out here
// could change in a republished list without modelsChanged being emitted.
auto fields(const ModelInfo& m)
{
    return std::tie(m.parentId, m.modelId, m.modelVersion, m.originalAttentionSuffix, m.splitAttentionSuffix,
                    m.splitAttentionV2Suffix, m.supportsEncoder, m.supportsControlNet, m.supportsAttentionV2,
                    m.onlySplitEinsumV2available, m.quantized, m.isXL, m.isSD3, m.isSD3XL, m.customSize,
                    m.modelShortName, m.zipWeight, m.isIOSslowest, m.hasOriginalVersionOnly, m.isUserModel, m.isLCM,
                    m.isTurboXL, m.isArtistic, m.isRealistic, m.tier);
}

// Entries compare by id alone; a republished list counts as changed when any field differs.
bool sameEntries(const ModelList& a, const ModelList& b)
{
    if (a.size() != b.size())
        return false;
    // Entries are compared position by position, so the same models in another order count as a
    // change.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fields(a[i]) != fields(b[i]))
            return false;
    return true;
}

}  // namespace

FilteredModels::FilteredModels(Parts parts, QObject* parent) : QObject(parent), core_(std::make_shared<Core>())
{
    core_->parts = std::move(parts);
    if (!core_->parts.executor)
        core_->parts.executor = [](std::function<void()> task) { globalPool().start(std::move(task)); };
}

FilteredModels::~FilteredModels() = default;

QVariantList FilteredModels::modelsValue() const
{
    // The map is built anew on each read by writing every entry to JSON text and parsing it back,
    // so views see the same field names as the stored form.
    QVariantList list;
    list.reserve(qsizetype(models_.size()));
    for (const ModelInfo& model : models_)
        list.append(QJsonDocument::fromJson(QByteArray::fromStdString(model.toJson().dump())).toVariant());
    return list;
}

void FilteredModels::setModelFilterOption(ModelFilterOption option)
{
    // The exchange stores the new option and yields the old one in a single atomic step, so
    // setting the same option again emits nothing.
    if (core_->option.exchange(option) != option)
        emit modelFilterOptionChanged();
}

void FilteredModels::setModelFilterOptionRawValue(const QString& rawValue)
{
    if (const auto option = fromRawValue<ModelFilterOption>(rawValue))
        setModelFilterOption(*option);
    else
        consoleLog("Unknown model filter option: " + rawValue.toStdString());
}

void FilteredModels::setShouldUpdateFilteredModels(bool value)
{
    if (shouldUpdateFilteredModels_ == value)
        return;
    shouldUpdateFilteredModels_ = value;
    emit shouldUpdateFilteredModelsChanged();
}

void FilteredModels::setNetworkState(NetworkFilterState state)
{
    // The state is built before the lock and then swapped in by pointer. A filter pass that
    // already took the old pointer finishes with the old state.
    auto shared = std::make_shared<const NetworkFilterState>(std::move(state));
    std::lock_guard lock(core_->mutex);
    core_->network = std::move(shared);
}

NetworkFilterState FilteredModels::networkState() const
{
    std::lock_guard lock(core_->mutex);
    return *core_->network;
}

ModelList FilteredModels::filteredModels(bool keepSelected) const { return core_->filter(keepSelected); }

ModelList FilteredModels::Core::filter(bool keepSelected) const
{
    const std::string selectedVersion = parts.settings->model().modelVersion;
    // The revalidated user models reach the main thread later; this pass goes on with the
    // catalogue as it is now.
    parts.catalogue->revalidateUserModels();
    // Read once, so a change of option halfway through cannot mix two filters in one result.
    const ModelFilterOption filterOption = option.load();
    std::shared_ptr<const NetworkFilterState> networkState;
    {
        std::lock_guard lock(mutex);
        networkState = network;
    }
    const ModelListSnapshot catalogue = parts.catalogue->allModels();

    // With keepSelected, a selected model that is only realistic still appears under the artistic
    // filter, at its usual catalogue position.
    auto keepFlagged = [&](auto flagged) {
        ModelList kept;
        for (const ModelInfo& model : *catalogue)
            if (flagged(model) || (keepSelected && model.modelVersion == selectedVersion))
                kept.push_back(model);
        return kept;
    };

    ModelList result;
    switch (filterOption) {
    case ModelFilterOption::all:
        result = *catalogue;
        break;
    // This case and the one for all models do not look at keepSelected, so a selected model that
    // is not installed is left out here. Artist mode matches by modelId, the remembered answers by
    // modelVersion.
    case ModelFilterOption::downloaded:
        if (networkState->isArtistMode()) {
            for (const ModelInfo& model : *catalogue)
                if (networkState->availableModelIds.contains(model.modelId))
                    result.push_back(model);
        } else {
            // A remembered true answer spares the disk; no answer or false is asked of the disk,
            // and that answer is not remembered.
            for (const ModelInfo& model : *catalogue)
                if (parts.cachedAnswer(model.modelVersion).value_or(false) || parts.isInstalledOnDisk(model))
                    result.push_back(model);
        }
        break;
    case ModelFilterOption::isArtistic:
        result = keepFlagged([](const ModelInfo& model) { return model.isArtistic; });
        break;
    case ModelFilterOption::isRealistic:
        result = keepFlagged([](const ModelInfo& model) { return model.isRealistic; });
        break;
    case ModelFilterOption::lcmTurbo:
        result = keepFlagged([](const ModelInfo& model) { return model.isLCM || model.isTurboXL; });
        break;
    }

    // The network's fast tier serves no quantized model.
    if (networkState->isArtistMode() && networkState->useNembaPlus)
        std::erase_if(result, [](const ModelInfo& model) { return model.quantized; });
    return result;
}

void FilteredModels::updateModels(std::function<void()> completion)
{
    // The guard is made here, on the main thread, and read there again: a refresh that outlives
    // this object publishes nothing.
    core_->parts.executor([core = core_, self = QPointer<FilteredModels>(this), completion = std::move(completion)]() mutable {
        // The shared core keeps the option and network state alive here even if the FilteredModels
        // object has been destroyed meanwhile.
        ModelList models = core->filter(true);
        MainPoster::post(nullptr, [self, models = std::move(models), completion = std::move(completion)]() mutable {
            if (!self)
                return;
            // The list is assigned before the completion runs, so the completion sees the new
            // models. It is called even when the list turned out to be unchanged.
            self->assignModels(std::move(models));
            if (completion)
                completion();
        });
    });
}

void FilteredModels::inputsChanged()
{
    // The refresh is handed to the executor and the signal does not wait for its result, so views
    // that react to it must filter for themselves rather than read the published list.
    updateModels();
    emit filterInputsChanged();
}

void FilteredModels::assignModels(ModelList models)
{
    if (sameEntries(models_, models))
        return;
    models_ = std::move(models);
    emit modelsChanged();
}

}  // namespace Kavro
