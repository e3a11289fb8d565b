/*
 * Delays work with single-shot Qt timers behind one stateless, process-wide scheduler.
 */
#include "core/network/MainScheduler.h"

#include <QCoreApplication>
#include <QTimer>

namespace Kavro {
namespace {

class TimerScheduler final : public MainScheduler {
public:
    void schedule(std::chrono::milliseconds delay, QObject* context, std::function<void()> work) override
    {
        // With no context the application object stands in, so the work runs on its thread.
        QTimer::singleShot(delay, context ? context : QCoreApplication::instance(), std::move(work));
    }
};

}  // namespace

MainScheduler& MainScheduler::realTime()
{
    static TimerScheduler scheduler;
    return scheduler;
}

}  // namespace Kavro
