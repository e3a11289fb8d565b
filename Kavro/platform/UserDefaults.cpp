/*
 * Keeps typed settings in two JSON objects: stored values, which go to a file, and registered
 * defaults, which stay in memory and answer when no stored value fits. The constructor loads the
 * file within limits on size and nesting, and starts empty after setting aside one it cannot use.
 * Each change to a stored value is made in memory under the mutex and then rewrites the whole file
 * through save. Values carry no type tag except for byte data, so decode relies on the JSON type
 * to tell them apart.
 */
#include "platform/UserDefaults.h"

#include "platform/ConsoleLog.h"
#include "platform/FileSystem.h"
#include "platform/StoredFile.h"

#include <QSaveFile>

#include <nlohmann/json.hpp>

#include <cmath>
#include <utility>

namespace Kavro {
namespace {

using json = nlohmann::json;

// Data is kept as {"$data": "<base64>"} so that it can never be mistaken for text.
constexpr const char* dataMarker = "$data";

// Accepts just an object whose single member is the marker with a base64 string: {"$data": "aGk="}
// gives the two bytes "hi", and a second member makes it no data at all.
std::optional<QByteArray> decodeData(const json& value)
{
    if (!value.is_object() || value.size() != 1)
        return std::nullopt;
    const auto found = value.find(dataMarker);
    if (found == value.end() || !found->is_string())
        return std::nullopt;
    const std::string& text = found->get_ref<const std::string&>();
    // Without the abort option the decoder would skip invalid characters and return damaged bytes
    // as if they were good.
    auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(text),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return std::move(*decoded);
}

json encode(const UserDefaults::Value& value)
{
    return std::visit(
        [](const auto& v) -> json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, QString>)
                return v.toStdString();
            else if constexpr (std::is_same_v<T, QByteArray>)
                return json{{dataMarker, v.toBase64().toStdString()}};
            else
                return v;
        },
        value);
}

template <class T>
std::optional<T> decode(const json& value)
{
    if constexpr (std::is_same_v<T, bool>) {
        if (value.is_boolean())
            return value.get<bool>();
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        // The parser keeps non-negative integers as unsigned, so both kinds are accepted. One
        // above the signed range, such as 9223372036854775808, would turn negative in the
        // conversion and counts as no value instead.
        if (value.is_number_integer() && !(value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX))
            return value.get<std::int64_t>();
    } else if constexpr (std::is_same_v<T, double>) {
        // Integers are not taken for doubles. A stored double of 1 still comes back, because it is
        // written as 1.0 and so parsed as a float.
        if (value.is_number_float())
            return value.get<double>();
    } else if constexpr (std::is_same_v<T, QString>) {
        if (value.is_string())
            return QString::fromStdString(value.get_ref<const std::string&>());
    } else if constexpr (std::is_same_v<T, QByteArray>) {
        return decodeData(value);
    }
    return std::nullopt;
}

// Moves a file that cannot be read out of the way, so that the next save cannot destroy what
// might still be recovered by hand.
void setAsideUnreadableDefaults(const std::filesystem::path& file, const std::string& reason)
{
    try {
        const auto target = setAsideCorruptFile(file);
        consoleLog("User defaults file " + file.string() + " could not be read (" + reason + "); moved to "
                   + target.string() + ", starting empty");
    } catch (const FileSystemError& error) {
        consoleLog("User defaults file " + file.string() + " could not be read (" + reason + ") nor moved aside ("
                   + error.what() + "); starting empty");
    }
}

}  // namespace

UserDefaults::UserDefaults() : stored_(std::make_unique<json>(json::object())), registered_(std::make_unique<json>(json::object())) {}

// The delegated constructor has already made both objects empty, so each early return below leaves
// a usable, empty store.
UserDefaults::UserDefaults(std::filesystem::path file, std::int64_t maximumSize) : UserDefaults()
{
    file_ = std::move(file);
    maximumSize_ = maximumSize;
    QByteArray bytes;
    try {
        // A link the user made is followed wherever it leads, as the save writes through it.
        bytes = readStoredFile(*file_, maximumSize_);
    } catch (const StoredFileError& error) {
        // A missing file is an ordinary first start: nothing is moved or logged, and the flag
        // stays unset.
        if (error.problem() != StoredFileError::Problem::missing) {
            startedFromUnreadableFile_ = true;
            setAsideUnreadableDefaults(*file_, error.reason());
        }
        return;
    }
    // Deep nesting parses, but writing it back out recurses once per level.
    if (jsonNestedDeeperThan(std::string_view(bytes.constData(), std::size_t(bytes.size())))) {
        startedFromUnreadableFile_ = true;
        setAsideUnreadableDefaults(*file_, "nested deeper than " + std::to_string(maximumStoredJsonDepth) + " levels");
        return;
    }
    json loaded = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    // With exceptions off, bad syntax yields a discarded value, which is not an object either, so
    // this one test catches both broken text and valid JSON such as [1].
    if (!loaded.is_object()) {
        startedFromUnreadableFile_ = true;
        setAsideUnreadableDefaults(*file_, loaded.is_discarded() ? "not JSON" : "not a JSON object");
        return;
    }
    *stored_ = std::move(loaded);
}

UserDefaults::~UserDefaults() = default;

std::shared_ptr<UserDefaults> UserDefaults::inMemory() { return std::shared_ptr<UserDefaults>(new UserDefaults()); }

template <class T>
std::optional<T> UserDefaults::read(const QString& key) const
{
    const std::string name = key.toStdString();
    std::lock_guard lock(mutex_);
    // Stored values come first. One of the wrong type does not end the search: with the text "5"
    // stored and the integer 5 registered, integerForKey returns 5.
    for (const json* domain : {stored_.get(), registered_.get()}) {
        if (const auto found = domain->find(name); found != domain->end()) {
            if (auto value = decode<T>(*found))
                return value;
        }
    }
    return std::nullopt;
}

std::optional<bool> UserDefaults::boolForKey(const QString& key) const { return read<bool>(key); }
std::optional<std::int64_t> UserDefaults::integerForKey(const QString& key) const { return read<std::int64_t>(key); }
std::optional<double> UserDefaults::doubleForKey(const QString& key) const { return read<double>(key); }
std::optional<QString> UserDefaults::stringForKey(const QString& key) const { return read<QString>(key); }
std::optional<QByteArray> UserDefaults::dataForKey(const QString& key) const { return read<QByteArray>(key); }

bool UserDefaults::set(const QString& key, const Value& value)
{
    // JSON has no spelling for these; storing one would silently turn it into null on reload.
    if (const auto* number = std::get_if<double>(&value); number && !std::isfinite(*number)) {
        consoleLog("User defaults: value for key " + key.toStdString() + " not stored: not a finite number");
        return false;
    }
    json encoded = encode(value);
    std::lock_guard lock(mutex_);
    (*stored_)[key.toStdString()] = std::move(encoded);
    // False means only that the file was not updated; the new value stays in memory and reads
    // already return it.
    return save();
}

bool UserDefaults::removeObject(const QString& key)
{
    std::lock_guard lock(mutex_);
    // Removing an absent key leaves the file untouched. After a real removal, reads of the key
    // fall back to its registered default, if it has one.
    if (stored_->erase(key.toStdString()) == 0)
        return true;
    return save();
}

void UserDefaults::registerDefaults(const std::map<QString, Value>& defaults)
{
    std::lock_guard lock(mutex_);
    // Replaces an earlier default for the same key and keeps the others. Nothing is saved, since
    // save writes out the stored object alone.
    for (const auto& [key, value] : defaults)
        (*registered_)[key.toStdString()] = encode(value);
}

// The caller must hold the mutex, as the whole stored object is read here; taking the lock again
// would deadlock.
bool UserDefaults::save()
{
    // With no file the change lives in memory alone and counts as saved.
    if (!file_)
        return true;
    std::string problem;
    try {
        // The new file is first written beside the old one, so the folder has to exist before the
        // write starts.
        createDirectory(file_->parent_path());
        const std::string text = stored_->dump(2);
        writeStoredFile(*file_, QByteArray::fromStdString(text), maximumSize_);
    } catch (const FileSystemError& error) {
        problem = error.what();
    } catch (const StoredFileWriteError& error) {
        problem = error.reason();
    }
    if (problem.empty()) {
        // Clearing the flag lets a later failure be reported again: fail, fail, success, fail logs
        // the first and the last.
        saveFailing_ = false;
        return true;
    }
    // Every later change fails the same way until the cause goes; one line says so.
    if (!std::exchange(saveFailing_, true))
        consoleLog("User defaults could not be written to " + file_->string() + ": " + problem
                   + "; the file keeps its earlier values, and changes are kept in memory until a save succeeds");
    return false;
}

}  // namespace Kavro
