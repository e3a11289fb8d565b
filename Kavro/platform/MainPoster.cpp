#include "platform/MainPoster.h"

#include "platform/ConsoleLog.h"

#include <QCoreApplication>
#include <QPointer>

#include <atomic>

namespace Kavro {
namespace {

std::atomic<int> pending{0};

}  // namespace

void MainPoster::willPost() { pending.fetch_add(1, std::memory_order_relaxed); }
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
            if (watched && !guard)
                return;
            work();
        },
        Qt::QueuedConnection);
}

QThreadPool& globalPool() { return *QThreadPool::globalInstance(); }

}  // namespace Kavro
