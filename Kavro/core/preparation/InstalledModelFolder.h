#pragma once

// What "installed" means for a catalogue entry's folder: a real folder at its path. A link is never
// followed (it could name anything, and a dangling one names nothing), so a link is not an
// installed model. The one test the installed-answer cache, the filtered catalogue, the
// installed-model scan and the single-model install share.

#include <filesystem>

namespace Kavro {

bool isInstalledModelFolder(const std::filesystem::path& modelFolder);
// The same for a name inside an open folder.
bool isInstalledModelFolderAt(int folder, const char* name);

}  // namespace Kavro
