#pragma once

// Calls an action on the main thread whenever the entries of one folder change (an item added,
// removed or renamed). A folder that is missing when watching starts is reported once and never
// watched; a watched folder that is removed stops being watched (the action runs once more). A
// folder that appears or is made anew needs a new watcher. Dropping the watcher stops it and
// closes its descriptor.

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
    // False once the folder has gone, even if a folder of the same name has come back since.
    bool isWatching() const;

private:
    std::filesystem::path directory_;
    std::unique_ptr<QFileSystemWatcher> monitor_;
};

}  // namespace Kavro
