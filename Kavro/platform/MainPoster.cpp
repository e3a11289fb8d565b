#include "platform/MainPoster.h"

#include "platform/ConsoleLog.h"

#include <QCoreApplication>
#include <QPointer>

#include <atomic>

namespace Kavro {
namespace {

// Also the visible hand-over: Qt's event queue synchronises inside Qt, where a race checker cannot
// see it. Every change is a read-modify-write, so the acquiring read before posted work runs
// synchronises with the release of its own post (a release sequence), and the poster's writes are
// seen to happen before the work.
std::atomic<int> pending{0};

}  // namespace

void MainPoster::willPost() { pending.fetch_add(1, std::memory_order_release); }
void MainPoster::didFinish() { pending.fetch_sub(1, std::memory_order_acq_rel); }
int MainPoster::pendingCount() { return pending.load(std::memory_order_acquire); }

void MainPoster::post(QObject* context, std::function<void()> work)
{
    auto* application = QCoreApplication::instance();
    if (!application)
        fatalError("Work posted to the main thread before the application object exists", "Kavro/platform/MainPoster");
    willPost();
    const bool watched = context != nullptr;
    // Everything goes through the application object, so one receiver keeps one order.
    QMetaObject::invokeMethod(
        application,
        [guard = QPointer<QObject>(context), watched, work = std::move(work)] {
            struct Done {
                ~Done() { MainPoster::didFinish(); }
            } done;
            (void)pending.load(std::memory_order_acquire);
            if (watched && !guard)
                return;
            work();
        },
        Qt::QueuedConnection);
}

QThreadPool& globalPool() { return *QThreadPool::globalInstance(); }

}  // namespace Kavro
