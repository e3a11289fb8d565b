#include "core/request/StoredRunSettings.h"

#include "core/catalogue/Settings.h"
#include "platform/ConsoleLog.h"
#include "platform/UserDefaults.h"

#include <cstdint>
#include <string>

namespace Kavro {

AppRunSettings storedRunSettings(const UserDefaults& defaults)
{
    AppRunSettings settings;
    // Settings registers -1 under "computeUnits"; without it, an absent key reads the same.
    const std::int64_t units =
        defaults.integerForKey(QString::fromLatin1(Settings::computeUnitsKey)).value_or(Settings::noComputeUnits);
    if (units >= 0 && units <= 3)
        settings.computeUnits = static_cast<StableDiffusion::MLComputeUnits>(units);
    else if (units != Settings::noComputeUnits)
        consoleLog("Stored computeUnits " + std::to_string(units) + " names no compute unit; using cpuAndNeuralEngine");
    settings.eightBitProducts = defaults.boolForKey(QString::fromLatin1(Settings::eightBitProductsKey)).value_or(true);
    if (const auto device = defaults.stringForKey(QString::fromLatin1(Settings::computeDeviceKey)); device && !device->isEmpty())
        settings.device = device->toStdString();
    settings.disableSafety = defaults.boolForKey(QStringLiteral("disableSafetyOnStartup")).value_or(false);
    settings.promptWeighting = defaults.boolForKey(QStringLiteral("promptWeighting")).value_or(true);
    settings.tinyFinalDecode = defaults.boolForKey(QStringLiteral("tinyFinalDecode")).value_or(false);
    return settings;
}

}  // namespace Kavro
