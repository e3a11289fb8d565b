#pragma once

// The app's typed key-value store, kept as one JSON file. Each value keeps its kind (flag,
// integer, double, text, data); a read of one kind never converts a stored value of another
// kind, which counts as absent. Registered values answer keys with no stored value of the asked
// kind and are never written to the file. Every call is safe from any thread.

#include <QByteArray>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace Kavro {

class UserDefaults {
public:
    using Value = std::variant<bool, std::int64_t, double, QString, QByteArray>;

    // No settings come near this size. Reads and writes share it, so that whatever is saved loads
    // again at the next start.
    static constexpr std::int64_t maximumFileSize = 64 * 1024 * 1024;

    // Loads the file. A file that does not parse, or is larger than `maximumSize`, is moved aside
    // as "<file>.corrupt-<time>" (never overwritten) and the store starts empty; a missing file is
    // simply an empty store. No save writes more than `maximumSize` either.
    explicit UserDefaults(std::filesystem::path file, std::int64_t maximumSize = maximumFileSize);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // A store that lives in memory only, for tests.
    static std::shared_ptr<UserDefaults> inMemory();

    std::optional<bool> boolForKey(const QString& key) const;
    std::optional<std::int64_t> integerForKey(const QString& key) const;
    std::optional<double> doubleForKey(const QString& key) const;
    std::optional<QString> stringForKey(const QString& key) const;
    std::optional<QByteArray> dataForKey(const QString& key) const;

    // Stores the value and writes the file before returning. When the write fails (a full disk,
    // a file that would grow past `maximumFileSize`) the value is still kept in memory, the old
    // file stays as it was and the answer is false; the first failure after a good save is logged
    // with the file name and the cause. A double that is not finite is refused (logged, false).
    bool set(const QString& key, const Value& value);
    bool removeObject(const QString& key);

    // Values that answer reads of keys with nothing stored of the asked kind. Never saved.
    void registerDefaults(const std::map<QString, Value>& defaults);

    const std::optional<std::filesystem::path>& file() const { return file_; }
    // The file was there but could not be read, so it was set aside: what it held is unknown.
    bool startedFromUnreadableFile() const { return startedFromUnreadableFile_; }

private:
    UserDefaults();
    template <class T>
    std::optional<T> read(const QString& key) const;
    bool save();

    std::optional<std::filesystem::path> file_;
    bool startedFromUnreadableFile_ = false;
    std::int64_t maximumSize_ = maximumFileSize;
    mutable std::mutex mutex_;
    std::unique_ptr<nlohmann::json> stored_;
    std::unique_ptr<nlohmann::json> registered_;
    bool saveFailing_ = false;
};

}  // namespace Kavro
