#include "testsupport/AppFixtures.h"

#include "platform/MainPoster.h"

#include <QCoreApplication>
#include <QEventLoop>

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

}  // namespace testsupport
