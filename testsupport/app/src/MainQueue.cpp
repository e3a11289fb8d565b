#include "testsupport/AppFixtures.h"

#include "platform/MainPoster.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>

namespace testsupport {

void runMainQueueUntilIdle()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // Work counted as pending may still be on its way from another thread; wait for its event
    // rather than spinning.
    while (Kavro::MainPoster::pendingCount() > 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    QCoreApplication::sendPostedEvents();
}

void serveMainThreadUntil(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    runMainQueueUntilIdle();
}

}  // namespace testsupport
