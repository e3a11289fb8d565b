#pragma once

// Clean-up at start of what an earlier run left half made: only items by the names we give them,
// in our own folders, never reached through a link inside them.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace Kavro {

// Removes the items of one folder that `isLeftover` names as ours, and says so for each
// (`removedText` followed by the path, or `failedText` followed by the error). The folder is
// `relative` below `base` (a `relative` with ".." or a root cleans nothing). Every step on the
// way below `base` must be a real folder, a link there is never followed; the folder itself may
// be a link. Only regular files and real folders in it are offered (`isFolder` tells which);
// links and other items are left alone. A folder that is not there is nothing to do.
void removeLeftovers(const std::filesystem::path& base, const std::filesystem::path& relative,
                     const std::function<bool(std::string_view name, bool isFolder)>& isLeftover,
                     const std::string& removedText, const std::string& failedText);

}  // namespace Kavro
