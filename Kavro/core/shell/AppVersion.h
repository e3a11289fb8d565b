#pragma once

// The app's version and build number, from the project's version in the top CMakeLists.txt
// (major.minor.patch, then the build number). An empty one counts as missing.

#include <QString>

#include <optional>

namespace Kavro {

struct AppVersion {
    std::optional<QString> version;
    std::optional<QString> build;

    // The values this binary was built with.
    static AppVersion current();
};

}  // namespace Kavro
