#pragma once

// The app's version and build number, set at build time (cmake -DKAVRO_VERSION=1.2.3
// -DKAVRO_BUILD=45). Both are empty unless the build sets them; an empty one counts as missing.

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
