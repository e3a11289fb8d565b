#include "core/shell/ReviewPromptCounter.h"

#include "platform/ConsoleLog.h"
#include "platform/UserDefaults.h"

#include <string>

namespace Kavro {

void incrementRunCount(UserDefaults& defaults)
{
    const std::int64_t runs = runCount(defaults);
    const std::int64_t total = totalRunCount(defaults);
    defaults.set("numberOfRuns", runs + 1);
    defaults.set("numberOfRunsTotal", total + 1);
    consoleLog("runCount: " + std::to_string(runs + 1));
}

std::int64_t runCount(UserDefaults& defaults) { return defaults.integerForKey("numberOfRuns").value_or(0); }

std::int64_t totalRunCount(UserDefaults& defaults)
{
    const std::int64_t total = defaults.integerForKey("numberOfRunsTotal").value_or(0);
    consoleLog("total runs " + std::to_string(total));
    return total;
}

void requestReviewIfNeeded(UserDefaults& defaults)
{
    if (runCount(defaults) < runsBeforeReviewRequest)
        return;
    consoleLog("Review Requested");
    defaults.set("numberOfRuns", std::int64_t(0));
}

}  // namespace Kavro
