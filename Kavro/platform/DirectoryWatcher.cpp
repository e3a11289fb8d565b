#include "platform/DirectoryWatcher.h"

#include "platform/ConsoleLog.h"

#include <QFileSystemWatcher>

#include <sys/stat.h>

namespace Kavro {

DirectoryWatcher::DirectoryWatcher(std::filesystem::path directory, std::function<void()> changeAction)
    : directory_(std::move(directory))
{
    // Only a real folder is watched: a file or a link at the name is as good as nothing.
    struct stat info;
    const bool isFolder = ::lstat(directory_.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    auto monitor = std::make_unique<QFileSystemWatcher>();
    if (!isFolder || !monitor->addPath(QString::fromStdString(directory_.string()))) {
        consoleLog("Failed to open directory: " + directory_.string());
        return;
    }
    QObject::connect(monitor.get(), &QFileSystemWatcher::directoryChanged, monitor.get(),
                     [action = std::move(changeAction)](const QString&) { action(); });
    monitor_ = std::move(monitor);
}

DirectoryWatcher::~DirectoryWatcher() = default;

bool DirectoryWatcher::isWatching() const { return monitor_ && !monitor_->directories().isEmpty(); }

}  // namespace Kavro
