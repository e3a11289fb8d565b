#pragma once

#include "platform/AppPaths.h"

namespace Kavro {

// Removes the partial files of thumbnail downloads that an earlier run left behind
// (".download-" + six letters or digits + ".part" in the thumbnail cache folder under the app's
// documents, reached without following a link). Called once at start, before any download.
void removeStaleThumbnailDownloads(const AppPaths& paths);

}  // namespace Kavro
