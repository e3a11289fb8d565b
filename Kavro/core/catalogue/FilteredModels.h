#pragma once

// The catalogue as the user's filter choice shows it: every model, the installed ones (or, in the
// render network's artist mode, the ones the network can serve now), the artistic, the
// photorealistic, or the LCM and SDXL-Turbo models.
//
// One instance per run, owned by AppServices. The filter looks at the disk, so it runs off the
// main thread; the published list is assigned on the main thread. Whatever the filter reads on a
// worker (the option, the network's switches and model list, the catalogue, the installed-answer
// cache, the selected model, the compute units) goes through an atomic, a lock or a snapshot.

#include "core/engine/GenerationEnums.h"
#include "core/catalogue/ModelCatalogue.h"

#include <QObject>
#include <QString>
#include <QVariantList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

namespace Kavro {

class RemoteGenSettings;
class RemoteWorkerSettings;
class Settings;

enum class ModelFilterOption { all, downloaded, isArtistic, isRealistic, lcmTurbo };

// The raw values double as the options' display names; an option's id is its raw value.
template <>
struct RawValues<ModelFilterOption> {
    static constexpr std::array<std::pair<ModelFilterOption, std::string_view>, 5> cases{{
        {ModelFilterOption::all, "All models"},
        {ModelFilterOption::downloaded, "Models installed on-device"},
        {ModelFilterOption::isArtistic, "Artistic models"},
        {ModelFilterOption::isRealistic, "Photorealistic models"},
        {ModelFilterOption::lcmTurbo, "LCM & SDXL-Turbo models"},
    }};
};

inline QString id(ModelFilterOption option) { return rawValueText(option); }

// What the filter needs of the render network, copied from its settings on the main thread.
struct NetworkFilterState {
    bool useRemoteGen = false;
    bool useNembaPlus = false;
    bool remoteWorkerModeIsOn = false;
    std::unordered_set<std::string> availableModelIds;  // the network's `modelID`s

    // Artist mode: remote generation on, worker mode off.
    bool isArtistMode() const { return useRemoteGen && !remoteWorkerModeIsOn; }
};

class FilteredModels : public QObject {
    Q_OBJECT
    // Each entry as a map of its JSON fields ("modelId", "modelShortName", ...).
    Q_PROPERTY(QVariantList models READ modelsValue NOTIFY modelsChanged)
    // The option's raw value; an unknown text is refused with a console line.
    Q_PROPERTY(QString modelFilterOption READ modelFilterOptionRawValue WRITE setModelFilterOptionRawValue
                   NOTIFY modelFilterOptionChanged)
    Q_PROPERTY(bool shouldUpdateFilteredModels READ shouldUpdateFilteredModels WRITE setShouldUpdateFilteredModels
                   NOTIFY shouldUpdateFilteredModelsChanged)

public:
    using Executor = std::function<void(std::function<void()> task)>;

    struct Parts {
        ModelCatalogue* catalogue = nullptr;  // the catalogue and the user-model revalidation
        const Settings* settings = nullptr;   // the selected model
        // The installed-answer cache's remembered answer for a `modelVersion`, if any.
        std::function<std::optional<bool>(const std::string& modelVersion)> cachedAnswer;
        // Whether the entry is installed on the disk (the one installed rule, InstalledModelFolder.h).
        std::function<bool(const ModelInfo& model)> isInstalledOnDisk;
        Executor executor = {};  // empty: the global pool
    };

    // Every pointer and function must outlive the object and any refresh still running.
    explicit FilteredModels(Parts parts, QObject* parent = nullptr);
    ~FilteredModels() override;

    // The last list computed by updateModels; main thread.
    const ModelList& models() const { return models_; }
    QVariantList modelsValue() const;

    ModelFilterOption modelFilterOption() const { return core_->option.load(); }
    void setModelFilterOption(ModelFilterOption option);
    QString modelFilterOptionRawValue() const { return rawValueText(modelFilterOption()); }
    void setModelFilterOptionRawValue(const QString& rawValue);

    bool shouldUpdateFilteredModels() const { return shouldUpdateFilteredModels_; }
    void setShouldUpdateFilteredModels(bool value);

    // The filtered catalogue for the current option, on the caller's thread; changes nothing here.
    // `keepSelected` also keeps the selected model (matched by `modelVersion`) in the three
    // flag filters.
    ModelList filteredModels(bool keepSelected) const;

    // Computes filteredModels(true) on the pool, then assigns `models` on the main thread and
    // calls `completion` there. When refreshes overlap, the last main-thread step decides.
    Q_INVOKABLE void updateModels() { updateModels(nullptr); }
    void updateModels(std::function<void()> completion);

    // Something the filter reads besides the option changed (the compute units): recomputes the
    // published list and tells the views, as a filter change does (main thread).
    Q_INVOKABLE void inputsChanged();

    // Follows the network settings from now on (main thread); both must outlive this object.
    void observeNetworkSettings(const RemoteGenSettings& remoteGen, const RemoteWorkerSettings& remoteWorker);
    // The network state the filter reads, replaced whole (main thread).
    void setNetworkState(NetworkFilterState state);
    NetworkFilterState networkState() const;

signals:
    void modelsChanged();
    void modelFilterOptionChanged();
    // inputsChanged() ran: views that filter for themselves do so again.
    void filterInputsChanged();
    void shouldUpdateFilteredModelsChanged();

private:
    // What a refresh reads on a worker; shared so that a refresh outliving this object stays safe.
    struct Core {
        Parts parts;
        std::atomic<ModelFilterOption> option{ModelFilterOption::all};
        mutable std::mutex mutex;
        std::shared_ptr<const NetworkFilterState> network = std::make_shared<const NetworkFilterState>();

        ModelList filter(bool keepSelected) const;
    };
    static_assert(std::atomic<ModelFilterOption>::is_always_lock_free);

    void assignModels(ModelList models);

    std::shared_ptr<Core> core_;
    ModelList models_;
    bool shouldUpdateFilteredModels_ = false;
};

}  // namespace Kavro
