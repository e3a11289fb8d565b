#include "core/engine/RunFlags.h"

#include "core/shell/AppServices.h"
#include "core/common/MainThreadObject.h"
#include "platform/UserDefaults.h"

namespace Kavro {

GenIsRunning& GenIsRunning::shared()
{
    static GenIsRunning* const instance = onMainThread(new GenIsRunning);
    return *instance;
}

std::atomic<bool>& sensitiveContentDetected()
{
    static std::atomic<bool> flag{false};
    return flag;
}

LastGeneration::LastGeneration(const UserDefaults& defaults, QObject* parent)
    : QObject(parent),
      selectedUpscalingModel_(defaults.stringForKey(QStringLiteral("selectedUpscalingModel")).value_or(QStringLiteral("OFF")))
{
}

LastGeneration& LastGeneration::shared()
{
    static LastGeneration* const instance = onMainThread(new LastGeneration(AppServices::shared().defaults()));
    return *instance;
}

}  // namespace Kavro
