#pragma once

// Clean-up at start of what an earlier run left half made: only items by the names we give them,
// in our own folders, never reached through a link.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace Kavro {

// Removes the items of one folder that `isLeftover` names as ours, and says so for each
// (`removedText` followed by the path, or `failedText` followed by the error). The folder is
// `relative` below `base`, and every step below `base` must be a real folder: a link on the way
// is never followed. Only regular files and real folders are offered (`isFolder` tells which);
// links and other items are left alone. A folder that is not there is nothing to do.
void removeLeftovers(const std::filesystem::path& base, const std::filesystem::path& relative,
                     const std::function<bool(std::string_view name, bool isFolder)>& isLeftover,
                     const std::string& removedText, const std::string& failedText);

}  // namespace Kavro
