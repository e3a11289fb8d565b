#include "platform/AppPaths.h"

#include <QStandardPaths>
#include <QString>

#include <cstdlib>

namespace Kavro {

AppPaths::AppPaths(std::filesystem::path applicationSupport) : applicationSupport_(std::move(applicationSupport)) {}

AppPaths AppPaths::fromEnvironment()
{
    if (const char* overridden = std::getenv("KAVRO_APP_SUPPORT"); overridden && *overridden)
        return AppPaths(std::filesystem::absolute(overridden));
    const QString location = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return AppPaths(std::filesystem::path(location.toStdString()));
}

}  // namespace Kavro
