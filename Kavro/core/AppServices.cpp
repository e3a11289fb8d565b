#include "core/AppServices.h"

#include <QCoreApplication>

namespace Kavro {

AppServices::AppServices(Parts parts) : parts_(std::move(parts)) {}

AppServices::Parts AppServices::partsFromEnvironment(const QStringList& arguments)
{
    return Parts{AppPaths::fromEnvironment(), DeviceProfile::fromEnvironment(arguments)};
}

AppServices& AppServices::shared()
{
    static AppServices services(partsFromEnvironment(QCoreApplication::arguments()));
    return services;
}

}  // namespace Kavro
