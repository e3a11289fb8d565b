#pragma once

// The picture the result pane last showed, kept across restarts: each new one is written (off the
// main thread, whole or not at all) as a PNG in the application-support folder, and read back into
// the slot when the app starts, so a restart does not leave the pane empty.

#include "core/common/ImageHandle.h"

#include <QObject>

#include <filesystem>

namespace Kavro {

class ImageSlots;

namespace LastResultFile {

// The file's picture; null when there is none or it cannot be read.
ImageHandle read(const std::filesystem::path& file);

// Fills an empty slot from `file`, then, while `context` lives (null: the slots), writes every
// picture the slot is given to it (an emptied slot leaves the file as it is).
void keep(ImageSlots& imageSlots, const std::filesystem::path& file, QObject* context = nullptr);

}  // namespace LastResultFile

}  // namespace Kavro
