#include "platform/MainPoster.h"

#include "platform/ConsoleLog.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace Kavro {
namespace {

// Also the visible hand-over: Qt's event queue synchronises inside Qt, where a race checker cannot
// see it. The posted work is built in full before its post releases this counter, and the work
// acquires it before it runs; every change is a read-modify-write, so that acquire synchronises
// with the release of its own post (a release sequence), and everything the poster wrote, the
// work itself included, is seen to happen before the work runs.
std::atomic<int> pending{0};

// Posts hold it shared while they check and enqueue; shutdown takes it alone, so once it has set
// `closed` no post is half-way into a queue that is about to go.
std::shared_mutex gate;
bool closed = false;

const QEvent::Type postedWorkType = static_cast<QEvent::Type>(QEvent::registerEventType());

class PostedWork final : public QEvent {
public:
    PostedWork(QObject* context, std::function<void()> work)
        : QEvent(postedWorkType), guard_(context), watched_(context != nullptr), work_(std::move(work))
    {
    }

    // Qt deletes posted events it never delivers (when the application object goes, say): such
    // work is let go and no longer pending.
    ~PostedWork() override
    {
        if (counted_) {
            work_ = nullptr;
            pending.fetch_sub(1, std::memory_order_acq_rel);
        }
    }

    void run()
    {
        struct Done {
            bool& counted;
            ~Done()
            {
                counted = false;
                pending.fetch_sub(1, std::memory_order_acq_rel);
            }
        } done{counted_};
        (void)pending.load(std::memory_order_acquire);
        if (watched_ && !guard_)
            return;
        work_();
    }

private:
    QPointer<QObject> guard_;
    bool watched_;
    std::function<void()> work_;
    bool counted_ = true;  // counted as pending until it has run or is deleted
};

// The one receiver of posted work, on the main thread; one receiver keeps one order.
class MainQueue final : public QObject {
public:
    bool event(QEvent* event) override
    {
        // Acquire what the poster released before reading the event it built; Qt's own queue
        // synchronises inside a library the race checker cannot see.
        (void)pending.load(std::memory_order_acquire);
        if (event->type() != postedWorkType)
            return QObject::event(event);
        static_cast<PostedWork*>(event)->run();
        return true;
    }
};

MainQueue& mainQueue(QCoreApplication& application)
{
    static MainQueue* queue = [&] {
        auto* made = new MainQueue;  // lives as long as the process
        made->moveToThread(application.thread());
        // Work posted while the application object is being destroyed would have nowhere to run.
        qAddPostRoutine(&MainPoster::beginShutdown);
        return made;
    }();
    return *queue;
}

}  // namespace

int MainPoster::pendingCount() { return pending.load(std::memory_order_acquire); }

void MainPoster::beginShutdown()
{
    std::unique_lock lock(gate);
    closed = true;
}

bool MainPoster::isShuttingDown()
{
    std::shared_lock lock(gate);
    return closed;
}

void MainPoster::endShutdown()
{
    std::unique_lock lock(gate);
    closed = false;
}

void MainPoster::post(QObject* context, std::function<void()> work)
{
    {
        std::shared_lock lock(gate);
        if (!closed) {
            auto* application = QCoreApplication::instance();
            if (!application)
                fatalError("Work posted to the main thread before the application object exists",
                           "Kavro/platform/MainPoster");
            MainQueue& queue = mainQueue(*application);
            auto* event = new PostedWork(context, std::move(work));
            pending.fetch_add(1, std::memory_order_release);
            QCoreApplication::postEvent(&queue, event);
            return;
        }
    }
    // Dropped: what the work holds is let go here, outside the gate.
    work = nullptr;
}

QThreadPool& globalPool() { return *QThreadPool::globalInstance(); }

}  // namespace Kavro
