/*
 * Cleans one folder in three stages: it walks down from the base one descriptor at a time, lists
 * the entries and lets the caller's predicate choose among them, then deletes the chosen ones. The
 * last folder's descriptor stays open through listing and deletion, so files are checked and
 * unlinked relative to it, while chosen folders are removed by path.
 */
#include "platform/Leftovers.h"

#include "platform/ConsoleLog.h"
#include "platform/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kavro {
namespace fs = std::filesystem;

void removeLeftovers(const fs::path& base, const fs::path& relative,
                     const std::function<bool(std::string_view name, bool isFolder)>& isLeftover,
                     const std::string& removedText, const std::string& failedText)
{
    const std::vector<fs::path> steps(relative.begin(), relative.end());
    if (relative.has_root_path() || std::find(steps.begin(), steps.end(), fs::path("..")) != steps.end())
        return;  // not below `base`
    int folder = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // For "a/b", a is opened with O_NOFOLLOW and b without it. Each parent is closed once its
    // child has been tried, so a failed step leaves -1 and nothing open.
    for (std::size_t at = 0; at < steps.size(); ++at) {
        if (folder < 0)
            return;
        // The folder being cleaned may itself be a link, as the models folder may; the folders
        // on the way to it may not.
        const int noFollow = at + 1 < steps.size() ? O_NOFOLLOW : 0;
        const int next = ::openat(folder, steps[at].c_str(), O_RDONLY | O_DIRECTORY | noFollow | O_CLOEXEC);
        ::close(folder);
        folder = next;
    }
    if (folder < 0)
        return;  // not there, or not a real folder: nothing of ours to remove
    const fs::path shown = base / relative;
    // Names are collected first so that deleting does not alter the folder while readdir is still
    // going through it.
    std::vector<std::pair<std::string, bool>> found;
    // closedir also closes the descriptor under the listing, so a duplicate is handed over and
    // `folder` stays usable for the deletions.
    if (DIR* listing = ::fdopendir(::dup(folder))) {
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat info;
            if (::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            const bool isFolder = S_ISDIR(info.st_mode);
            if ((isFolder || S_ISREG(info.st_mode)) && isLeftover(name, isFolder))
                found.emplace_back(std::string(name), isFolder);
        }
        ::closedir(listing);
    }
    for (const auto& [name, isFolder] : found) {
        const fs::path path = shown / name;
        // Caught per item, so one failure does not keep the rest from being tried.
        try {
            if (isFolder) {
                removeItemIfExists(path);  // its links are removed, never followed
            } else if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
                throw FileSystemError("Could not remove", path, std::error_code(errno, std::generic_category()));
            }
            consoleLog(removedText + path.string());
        } catch (const std::exception& failure) {
            consoleLog(failedText + failure.what());
        }
    }
    ::close(folder);
}

}  // namespace Kavro
