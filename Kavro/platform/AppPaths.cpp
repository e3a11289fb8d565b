#include "platform/AppPaths.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QString>

#include <cstdlib>

namespace Kavro {

AppPaths::AppPaths(std::filesystem::path applicationSupport, std::filesystem::path bundledModels)
    : applicationSupport_(std::move(applicationSupport)),
      bundledModels_(bundledModels.empty() ? applicationSupport_ / "bundled-models" : std::move(bundledModels))
{
}

AppPaths AppPaths::fromEnvironment()
{
    std::filesystem::path bundledModels;
    if (const char* overridden = std::getenv("KAVRO_BUNDLED_MODELS"); overridden && *overridden)
        bundledModels = std::filesystem::absolute(overridden);
    else if (QCoreApplication::instance())
        bundledModels = std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / "bundled-models";

    if (const char* overridden = std::getenv("KAVRO_APP_SUPPORT"); overridden && *overridden)
        return AppPaths(std::filesystem::absolute(overridden), bundledModels);
    const QString location = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    return AppPaths(std::filesystem::path(location.toStdString()), bundledModels);
}

}  // namespace Kavro
