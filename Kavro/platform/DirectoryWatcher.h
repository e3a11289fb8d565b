#pragma once

// Calls an action on the main thread whenever the entries of one folder change (an item added,
// removed or renamed). A folder that is missing when watching starts is reported once and never
// watched. Dropping the watcher stops it and closes its descriptor.

#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>

class QFileSystemWatcher;

namespace Kavro {

class DirectoryWatcher {
public:
    DirectoryWatcher(std::filesystem::path directory, std::function<void()> changeAction);
    ~DirectoryWatcher();
    DirectoryWatcher(const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

    const std::filesystem::path& directory() const { return directory_; }
    bool isWatching() const { return monitor_ != nullptr; }

private:
    std::filesystem::path directory_;
    std::unique_ptr<QFileSystemWatcher> monitor_;
};

}  // namespace Kavro
