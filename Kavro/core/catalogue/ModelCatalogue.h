#pragma once

// core/catalogue: the model catalogue. Catalogue entries (ModelInfo) and the built-in data, the
// user's own models, the model families, the user's filter, the stored settings (Settings) and
// the service addresses.
//
// The catalogue: the built-in entries with the two platform lists (bundled data,
// resources/catalogue/catalogue.json), the catalogue as this device sees it, and the user's
// imported models stored under "userModels".
//
// The catalogue and the user model list are immutable snapshots. Only the main thread replaces
// them; a reader on any thread gets the old list or the new one, whole, and keeps it as long as
// it holds the pointer.

#include "core/catalogue/ModelInfo.h"
#include "platform/DeviceProfile.h"
#include "platform/UserDefaults.h"

#include <nlohmann/json.hpp>

#include <QObject>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Kavro {

using ModelList = std::vector<ModelInfo>;
using ModelListSnapshot = std::shared_ptr<const ModelList>;

class CatalogueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The built-in entries, the ordered Mac (desktop) and phone-and-tablet lists, and the entries
// that other parts of the app name by role.
class BuiltInCatalogue {
public:
    // {"entries": [ModelInfo...], "macList": [id...], "phoneList": [id...],
    //  "roles": {"name": id or [id...]}}. Throws CatalogueError naming the entry, list or role at
    // fault: a bad entry, an id that stands twice among the entries or in one list, or a list or
    // role that names an unknown id.
    static BuiltInCatalogue fromJson(const nlohmann::ordered_json& document);
    // The bundled resource, read once. Throws CatalogueError when it is missing or bad.
    static std::shared_ptr<const BuiltInCatalogue> bundled();

    const ModelList& entries() const { return entries_; }
    const ModelList& macList() const { return macList_; }
    const ModelList& phoneList() const { return phoneList_; }
    // The list a device with this profile offers.
    const ModelList& listFor(const DeviceProfile& profile) const
    {
        return profile.isMacCatalystApp() ? macList_ : phoneList_;
    }

    // The built-in entry with this id, listed or not; nullptr when there is none.
    const ModelInfo* entry(std::string_view modelId) const;
    // The ids a role names, in order; empty for an unknown role.
    const std::vector<std::string>& roleIds(std::string_view role) const;
    // The first entry of a role. Throws CatalogueError for an unknown role.
    const ModelInfo& role(std::string_view role) const;
    const std::map<std::string, std::vector<std::string>, std::less<>>& roles() const { return roles_; }

private:
    ModelList entries_;
    ModelList macList_;
    ModelList phoneList_;
    std::unordered_map<std::string, std::size_t> index_;
    std::map<std::string, std::vector<std::string>, std::less<>> roles_;
};

// A QObject only so that work posted to the main thread is dropped once the catalogue is gone.
class ModelCatalogue : public QObject {
public:
    static constexpr const char* userModelsKey = "userModels";

    struct Parts {
        // Empty: the bundled catalogue, read on first use.
        std::shared_ptr<const BuiltInCatalogue> builtIns;
        DeviceProfile profile;
        std::shared_ptr<UserDefaults> defaults;
        std::filesystem::path sdModelsFolder;
    };

    explicit ModelCatalogue(Parts parts, QObject* parent = nullptr);
    ~ModelCatalogue() override;

    const BuiltInCatalogue& builtIns() const;

    // The catalogue as this device sees it: on the desktop the user models first, then the Mac
    // list; on a phone or tablet the phone list alone. Built on first read, from any thread.
    ModelListSnapshot allModels() const;
    // A new catalogue from the current user models; caches nothing.
    ModelList makeAllModels() const;
    // The first catalogue entry with this id.
    std::optional<ModelInfo> model(std::string_view modelId) const;
    // The device's default model, chosen once: the "macDefault" entry on the desktop, else the
    // "phoneDefault" entry. Throws CatalogueError when the catalogue names none.
    const ModelInfo& defaultModel() const;

    // The user's imported models; loaded on first read (entries whose folders are all gone are
    // dropped with a console line, empty families filled in). Never written back by the load.
    ModelListSnapshot userModels() const;
    // Whether the stored user-model list could not be read: the defaults file was set aside as
    // unreadable, or the stored value does not decode. What the user imported is then unknown.
    bool storedUserModelsUnreadable() const;
    // At least one of the entry's three package folders exists in the models folder.
    bool isPresent(const ModelInfo& model) const;

    // Drops every entry whose folders are gone and hands the result to the main thread
    // (applyRevalidatedUserModels), changed or not. Safe from any thread.
    void revalidateUserModels();
    // Main thread: replaces the user models, rebuilds the catalogue, and saves when asked.
    void setUserModels(ModelList models, bool save);
    void applyRevalidatedUserModels(ModelList models, bool changed);
    // Main thread: a model the user just imported goes first in the user models, the catalogue is
    // rebuilt and the list saved.
    void addUserModel(ModelInfo model);
    // Queues saveUserModels on the global pool and returns at once.
    void saveUserModelsAsync();
    // Stores the user models current when it runs under "userModels", as compact JSON data.
    void saveUserModels();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace Kavro
