/*
 * Serves the model catalogue as immutable snapshots, made from built-in entries in a bundled JSON
 * document and user models kept in the app's defaults. The built-ins are checked while parsing, so
 * later lookups can rely on known ids. Both user and combined lists are loaded on first use under
 * one mutex and afterwards replaced whole, so a reader keeps a consistent list while a newer one
 * is installed. Changes meet in setUserModels on the main thread, which swaps both snapshots and
 * can queue a save. Revalidation checks the disk on the calling thread and posts its outcome to
 * that same path.
 */
#include "core/catalogue/ModelCatalogue.h"

#include "core/common/JsonCoding.h"
#include "core/catalogue/ModelsLibrary.h"
#include "platform/ConsoleLog.h"
#include "platform/FileSystem.h"
#include "platform/MainPoster.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <mutex>
#include <set>

namespace Kavro {
namespace {

constexpr const char* catalogueResource = ":/Kavro/resources/catalogue/catalogue.json";

std::vector<std::string> idList(const OrderedJson& value, const std::string& what)
{
    std::vector<std::string> ids;
    // A single string is taken as a list of one, so a role may be written as "a" instead of ["a"].
    // The platform lists do not get this short form, since requiredList has already insisted on an
    // array.
    if (value.is_string()) {
        ids.push_back(value.get<std::string>());
        return ids;
    }
    if (!value.is_array())
        throw CatalogueError(what + ": expected a list of model ids");
    for (const OrderedJson& id : value) {
        if (!id.is_string())
            throw CatalogueError(what + ": expected a list of model ids");
        ids.push_back(id.get<std::string>());
    }
    return ids;
}

// The list under `key`: missing, null or anything but a list fails.
const OrderedJson& requiredList(const JsonObjectReader& read, std::string_view key)
{
    const OrderedJson* value = read.find(key);
    if (!value)
        throw JsonCodingError(read.pathOf(key), "missing required key");
    if (!value->is_array())
        throw JsonCodingError(read.pathOf(key), "expected an array");
    return *value;
}

void requireMainThread(const char* operation)
{
    const auto* application = QCoreApplication::instance();
    // Without an application object there is no main thread to compare with, and the check lets
    // the call through.
    if (application && QThread::currentThread() != application->thread())
        fatalError(std::string(operation) + " called off the main thread", "Kavro/core/ModelCatalogue");
}

// The family an imported entry without one is filed under.
std::string_view familyForImportWithoutOne(const ModelInfo& model)
{
    // Turbo is tested first, so it wins over the XL and LCM flags. After that an XL model with LCM
    // falls to the general imported family, while XL alone gets the SDXL one.
    if (model.isTurboXL)
        return ModelsLibrary::userImportedSDXLTurbo;
    if (model.isXL)
        return model.isLCM ? ModelsLibrary::userImported : ModelsLibrary::userImportedSDXL;
    return model.isLCM ? ModelsLibrary::userImportedLCM : ModelsLibrary::userImported;
}

void logRemoval(const ModelInfo& model)
{
    consoleLog("removed model from list: " + model.modelShortName + ": /" + model.packageName(AttentionVariant::original));
}

}  // namespace

// ---- Built-in entries -------------------------------------------------------------------------

BuiltInCatalogue BuiltInCatalogue::fromJson(const OrderedJson& document)
{
    if (!document.is_object())
        throw CatalogueError("catalogue: expected an object");
    BuiltInCatalogue catalogue;
    // Coding errors raised anywhere in this block leave as CatalogueError, so callers have one
    // error type to handle for a bad document.
    try {
        const JsonObjectReader read(document);
        const OrderedJson& entries = requiredList(read, "entries");
        catalogue.entries_.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            ModelInfo model;
            try {
                model = ModelInfo::fromJson(entries[i]);
            } catch (const JsonCodingError& error) {
                throw CatalogueError("catalogue entry " + std::to_string(i + 1) + ": " + error.what());
            }
            // The index stores positions rather than pointers, and i is the position the push
            // below will fill. The id must be read before the model is moved away. Messages count
            // from one, so i = 2 is reported as entry 3.
            if (!catalogue.index_.emplace(model.modelId, i).second)
                throw CatalogueError("catalogue entry " + std::to_string(i + 1) + ": \"" + model.modelId
                                     + "\" stands twice");
            catalogue.entries_.push_back(std::move(model));
        }
        // The platform lists copy entries found through the index, so all entries must be loaded
        // before this runs. An unknown or repeated id rejects the whole catalogue.
        const auto readList = [&](const char* key, ModelList& list) {
            const OrderedJson& ids = requiredList(read, key);
            std::set<std::string, std::less<>> seen;
            list.reserve(ids.size());
            for (const std::string& id : idList(ids, key)) {
                const ModelInfo* model = catalogue.entry(id);
                if (!model)
                    throw CatalogueError(std::string(key) + ": unknown model id \"" + id + "\"");
                if (!seen.insert(id).second)
                    throw CatalogueError(std::string(key) + ": \"" + id + "\" stands twice");
                list.push_back(*model);
            }
        };
        readList("macList", catalogue.macList_);
        readList("phoneList", catalogue.phoneList_);
        const OrderedJson* roles = read.find("roles");
        if (!roles)
            throw JsonCodingError("roles", "missing required key");
        if (!roles->is_object())
            throw CatalogueError("roles: expected an object");
        for (const auto& [name, value] : roles->items()) {
            std::vector<std::string> ids = idList(value, "role " + name);
            for (const std::string& id : ids) {
                if (!catalogue.entry(id))
                    throw CatalogueError("role " + name + ": unknown model id \"" + id + "\"");
            }
            // Refusing empty roles here lets an empty result from roleIds mean that the role does
            // not exist.
            if (ids.empty())
                throw CatalogueError("role " + name + ": names no model");
            catalogue.roles_.emplace(name, std::move(ids));
        }
    } catch (const JsonCodingError& error) {
        throw CatalogueError(std::string("catalogue: ") + error.what());
    }
    return catalogue;
}

std::shared_ptr<const BuiltInCatalogue> BuiltInCatalogue::bundled()
{
    // When the initializer throws, the static stays uninitialized and the next call tries again.
    // After a success all callers share the same catalogue.
    static const std::shared_ptr<const BuiltInCatalogue> catalogue = [] {
        QFile file(QString::fromLatin1(catalogueResource));
        if (!file.open(QIODevice::ReadOnly))
            throw CatalogueError("The bundled catalogue is missing");
        const QByteArray bytes = file.readAll();
        try {
            return std::make_shared<const BuiltInCatalogue>(
                fromJson(parseJsonDocument(bytes)));
        } catch (const JsonCodingError& error) {
            throw CatalogueError(error.what());
        }
    }();
    return catalogue;
}

const ModelInfo* BuiltInCatalogue::entry(std::string_view modelId) const
{
    const auto found = index_.find(std::string(modelId));
    // The pointer leads into this catalogue's own entries, so it must not be kept longer than the
    // catalogue.
    return found == index_.end() ? nullptr : &entries_[found->second];
}

const std::vector<std::string>& BuiltInCatalogue::roleIds(std::string_view role) const
{
    // A static empty list gives unknown roles something to refer to after the function returns.
    static const std::vector<std::string> none;
    const auto found = roles_.find(role);
    return found == roles_.end() ? none : found->second;
}

const ModelInfo& BuiltInCatalogue::role(std::string_view role) const
{
    const auto& ids = roleIds(role);
    if (ids.empty())
        throw CatalogueError("The catalogue has no model for the role " + std::string(role));
    // The first id listed is the role's model. It needs no null check because fromJson accepted
    // the role only after finding each of its ids.
    return *entry(ids.front());
}

// ---- The catalogue and the user models ---------------------------------------------------------

// Shared with work queued on other threads, so a save still in flight outlives the catalogue.
struct ModelCatalogue::State {
    explicit State(Parts p) : parts(std::move(p)) {}

    const BuiltInCatalogue& builtIns()
    {
        // This runs both with and without the state mutex held, so loading has its own once flag.
        // If loading throws, the flag stays unset and a later call tries again.
        std::call_once(builtInsLoaded, [this] {
            if (!parts.builtIns)
                parts.builtIns = BuiltInCatalogue::bundled();
        });
        return *parts.builtIns;
    }

    bool isPresent(const ModelInfo& model) const
    {
        // One package on disk is enough: a model that has only its splitEinsum package still
        // counts as present.
        for (AttentionVariant variant :
             {AttentionVariant::original, AttentionVariant::splitEinsum, AttentionVariant::splitEinsumV2}) {
            if (itemExists(parts.sdModelsFolder / model.packageName(variant)))
                return true;
        }
        return false;
    }

    ModelList loadUserModels() const
    {
        const auto stored = parts.defaults->dataForKey(QString::fromLatin1(userModelsKey));
        if (!stored)
            return {};
        ModelList decoded;
        try {
            decoded = ModelInfo::decodeList(std::string_view(stored->constData(), stored->size()));
        } catch (const JsonCodingError&) {
            return {};  // unreadable: an empty list, and the stored value stays as it is
        }
        // Entries whose packages are gone are dropped from the list in memory only. The stored
        // value keeps them until a save writes the shorter list.
        ModelList kept;
        kept.reserve(decoded.size());
        for (ModelInfo& model : decoded) {
            if (isPresent(model))
                kept.push_back(std::move(model));
            else
                logRemoval(model);
        }
        // User models stored without a parent are given a family here, on each load, so the rest
        // of the app finds parentId filled in.
        for (ModelInfo& model : kept) {
            if (model.isUserModel && model.parentId.empty())
                model.parentId = std::string(familyForImportWithoutOne(model));
        }
        return kept;
    }

    // Callers hold `mutex`.
    const ModelListSnapshot& userModelsLocked()
    {
        if (!userModels)
            userModels = std::make_shared<const ModelList>(loadUserModels());
        return userModels;
    }

    ModelList makeAllModelsLocked()
    {
        const ModelList& builtIn = builtIns().listFor(parts.profile);
        ModelList all;
        // Other profiles return before the user models are touched, so their stored list is not
        // read for this. On the Mac the user models go first, and a lookup by id therefore meets
        // them before the built-ins.
        if (!parts.profile.isMacCatalystApp())
            return builtIn;
        const ModelList& user = *userModelsLocked();
        all.reserve(user.size() + builtIn.size());
        all.insert(all.end(), user.begin(), user.end());
        all.insert(all.end(), builtIn.begin(), builtIn.end());
        return all;
    }

    void save()
    {
        // One save at a time, each writing the list as it is when it runs: a save that read an
        // older list can never land after one that read a newer, so the last state wins on disk.
        std::lock_guard saving(saveMutex);
        ModelListSnapshot snapshot;
        {
            // The mutex is held only while taking the snapshot, so readers do not wait for the
            // encoding and storing that follow.
            std::lock_guard lock(mutex);
            snapshot = userModelsLocked();
        }
        std::string encoded;
        try {
            encoded = ModelInfo::encodeList(*snapshot);
        } catch (const nlohmann::json::exception&) {
            return;  // nothing stored, nothing said
        }
        parts.defaults->set(QString::fromLatin1(userModelsKey), QByteArray::fromStdString(encoded));
    }

    const ModelInfo& defaultModel()
    {
        // The entry is copied once and not changed afterwards, so the returned reference holds as
        // long as the state does. The nested builtIns call uses a different once flag, as entering
        // the same one again would deadlock.
        std::call_once(defaultChosen, [this] {
            defaultModel_ = builtIns().role(parts.profile.isMacCatalystApp() ? "macDefault" : "phoneDefault");
        });
        return defaultModel_;
    }

    Parts parts;
    std::once_flag builtInsLoaded;
    std::once_flag defaultChosen;
    ModelInfo defaultModel_;
    std::mutex mutex;
    std::mutex saveMutex;  // taken before `mutex`, never inside it
    ModelListSnapshot userModels;  // null until first read
    ModelListSnapshot allModels;   // null until first read
};

bool ModelCatalogue::storedUserModelsUnreadable() const
{
    const UserDefaults& defaults = *state_->parts.defaults;
    if (defaults.startedFromUnreadableFile())
        return true;
    const auto stored = defaults.dataForKey(QString::fromLatin1(userModelsKey));
    // No stored value is a normal first start, not an unreadable one. loadUserModels returns an
    // empty list in both cases, so this method is how a caller tells them apart.
    if (!stored)
        return false;
    try {
        // The decoded list is thrown away; only whether decoding fails matters.
        ModelInfo::decodeList(std::string_view(stored->constData(), std::size_t(stored->size())));
    } catch (const JsonCodingError&) {
        return true;
    }
    return false;
}

ModelCatalogue::ModelCatalogue(Parts parts, QObject* parent)
    : QObject(parent), state_(std::make_shared<State>(std::move(parts)))
{
}

ModelCatalogue::~ModelCatalogue() = default;

const BuiltInCatalogue& ModelCatalogue::builtIns() const { return state_->builtIns(); }

ModelListSnapshot ModelCatalogue::allModels() const
{
    std::lock_guard lock(state_->mutex);
    // The combined list is built on the first call and then shared until setUserModels replaces
    // it.
    if (!state_->allModels)
        state_->allModels = std::make_shared<const ModelList>(state_->makeAllModelsLocked());
    return state_->allModels;
}

ModelList ModelCatalogue::makeAllModels() const
{
    std::lock_guard lock(state_->mutex);
    // Builds a fresh combined list without putting it in the cache that allModels uses, though the
    // user models are still loaded once and kept.
    return state_->makeAllModelsLocked();
}

std::optional<ModelInfo> ModelCatalogue::model(std::string_view modelId) const
{
    // The local snapshot keeps the entries alive during the search. The match is returned as a
    // copy because the snapshot may be released on return.
    const ModelListSnapshot all = allModels();
    for (const ModelInfo& model : *all) {
        if (model.modelId == modelId)
            return model;
    }
    return std::nullopt;
}

const ModelInfo& ModelCatalogue::defaultModel() const { return state_->defaultModel(); }

ModelListSnapshot ModelCatalogue::userModels() const
{
    std::lock_guard lock(state_->mutex);
    return state_->userModelsLocked();
}

bool ModelCatalogue::isPresent(const ModelInfo& model) const { return state_->isPresent(model); }

void ModelCatalogue::revalidateUserModels()
{
    // The lock is held only to fetch the snapshot, so the disk checks below do not block other
    // readers.
    const ModelListSnapshot current = userModels();
    ModelList working = *current;
    bool changed = false;
    for (const ModelInfo& model : *current) {
        if (state_->isPresent(model))
            continue;
        // Removal goes by id, so other entries with the same id leave the list too.
        std::erase_if(working, [&](const ModelInfo& other) { return other.modelId == model.modelId; });
        logRemoval(model);
        changed = true;
    }
    // Only the ids that went missing are remembered, so they can be taken out of a newer list if
    // this one has been replaced by the time the posted step runs.
    std::set<std::string> dropped;
    for (const ModelInfo& model : *current)
        if (std::find(working.begin(), working.end(), model) == working.end())
            dropped.insert(model.modelId);
    MainPoster::post(this, [this, current, dropped = std::move(dropped), working = std::move(working), changed]() mutable {
        // A model imported while this ran is not in the list it started from: it stays.
        const ModelListSnapshot now = userModels();
        // This compares pointers, not contents, and each setUserModels call installs a new
        // pointer. Say the pass began with A and B and found B missing while C was imported: the
        // list is now C, A, B, and removing the dropped B leaves C, A. Using the older working
        // list would have lost C.
        if (now != current) {
            working = *now;
            std::erase_if(working, [&](const ModelInfo& model) { return dropped.contains(model.modelId); });
        }
        // Both snapshots are installed again even when nothing was dropped, but then no save is
        // queued.
        applyRevalidatedUserModels(std::move(working), changed);
    });
}

void ModelCatalogue::addUserModel(ModelInfo model)
{
    requireMainThread("addUserModel");
    ModelList models = *userModels();
    // The newest import goes to the front, so adding B to a list holding A gives B, A.
    models.insert(models.begin(), std::move(model));
    setUserModels(std::move(models), true);
}

void ModelCatalogue::applyRevalidatedUserModels(ModelList models, bool changed) { setUserModels(std::move(models), changed); }

void ModelCatalogue::setUserModels(ModelList models, bool save)
{
    requireMainThread("setUserModels");
    {
        std::lock_guard lock(state_->mutex);
        // The user list must be set first, because makeAllModelsLocked reads it to build the
        // combined one. Doing both under one lock keeps readers from seeing a new user list beside
        // an old combined list. Snapshots handed out earlier are left as they were.
        state_->userModels = std::make_shared<const ModelList>(std::move(models));
        state_->allModels = std::make_shared<const ModelList>(state_->makeAllModelsLocked());
    }
    if (save)
        saveUserModelsAsync();
}

void ModelCatalogue::saveUserModelsAsync()
{
    // The task holds the shared state rather than this, so it can finish after the catalogue is
    // destroyed.
    globalPool().start([state = state_] { state->save(); });
}

// Saves on the calling thread, first waiting for any save already running, so the current list has
// been handed to the defaults on return unless encoding fails.
void ModelCatalogue::saveUserModels() { state_->save(); }

}  // namespace Kavro
