#pragma once

// Test programs run as several processes at once inside one test session (the shares of one
// binary, and the other entries beside them), so they share the session's HOME. The app's data
// folder (the standard data location, named after the program) would then be one folder for all
// of them: a setting, a gallery or a cache one process writes would show in another while it
// runs. A test program's main holds one of these first, so each process has a data folder of its
// own; the processes it starts inherit it. A test program started by one that holds it (a death
// test's child) keeps its parent's folder.

#include "testsupport/ModelFolder.h"

#include <cstdlib>
#include <memory>

namespace testsupport {

class ProcessDataFolder {
public:
    ProcessDataFolder()
    {
        if (std::getenv(marker))
            return;
        folder_ = std::make_unique<TemporaryDirectory>();
        ::setenv("XDG_DATA_HOME", folder_->path().c_str(), 1);
        ::setenv(marker, "1", 1);
    }
    ProcessDataFolder(const ProcessDataFolder&) = delete;
    ProcessDataFolder& operator=(const ProcessDataFolder&) = delete;

private:
    static constexpr const char* marker = "KAVRO_TEST_PROCESS_DATA_FOLDER";
    std::unique_ptr<TemporaryDirectory> folder_;
};

}  // namespace testsupport
