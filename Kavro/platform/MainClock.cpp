#include "platform/MainClock.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Kavro {

MainClock& MainClock::system()
{
    static SystemMainClock clock;
    return clock;
}

std::shared_ptr<ScheduledWork> SystemMainClock::schedule(double seconds, QObject* context, std::function<void()> work)
{
    auto item = std::make_shared<ScheduledWork>();
    // QTimer takes an int of milliseconds; a delay beyond that (or not a number) waits as long as
    // the timer can.
    const double milliseconds = std::isfinite(seconds) ? std::max(0.0, seconds * 1000.0)
                                                       : double(std::numeric_limits<int>::max());
    const int delay = int(std::min(milliseconds, double(std::numeric_limits<int>::max())));
    QTimer::singleShot(delay, context ? context : QCoreApplication::instance(),
                       [item, work = std::move(work)] {
                           if (!item->isCancelled())
                               work();
                       });
    return item;
}

}  // namespace Kavro
