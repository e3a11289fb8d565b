#include "platform/CurrentValueSubject.h"
#include "platform/DedicatedThreads.h"
#include "platform/MainPoster.h"
#include "platform/NotificationCenter.h"
#include "platform/TerminationSignals.h"

#include "testsupport/AppFixtures.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <pthread.h>
#include <system_error>
#include <memory>
#include <signal.h>
#include <thread>

using namespace Kavro;

TEST(MainPoster, RunsInOrderOnTheMainThreadAndSkipsDeadContexts)
{
    std::vector<int> ran;
    bool allOnMain = true;
    auto alive = std::make_unique<QObject>();
    auto doomed = std::make_unique<QObject>();
    const auto record = [&](int n) {
        return [&, n] {
            allOnMain = allOnMain && QThread::currentThread() == QCoreApplication::instance()->thread();
            ran.push_back(n);
        };
    };
    MainPoster::post(alive.get(), record(1));
    std::thread([&] {
        MainPoster::post(doomed.get(), record(2));
        MainPoster::post(nullptr, record(3));
        MainPoster::post(alive.get(), record(4));
    }).join();
    doomed.reset();
    EXPECT_TRUE(ran.empty()) << "posting never runs the work at once";

    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(ran, (std::vector<int>{1, 3, 4}));
    EXPECT_TRUE(allOnMain);
    EXPECT_EQ(MainPoster::pendingCount(), 0);
}

TEST(MainPoster, GlobalPoolWorkCanPostBack)
{
    QObject context;
    std::promise<void> posted;
    bool ranOnMain = false;
    globalPool().start([&] {
        MainPoster::post(&context, [&] { ranOnMain = QThread::currentThread() == context.thread(); });
        posted.set_value();
    });
    posted.get_future().wait();
    testsupport::runMainQueueUntilIdle();
    EXPECT_TRUE(ranOnMain);
}

// Posted work that Qt deletes without delivering it (as at the application's end) no longer
// counts as pending, once; what it held is let go.
TEST(MainPoster, WorkDeletedUnrunIsNoLongerPending)
{
    testsupport::runMainQueueUntilIdle();
    bool ran = false;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    MainPoster::post(nullptr, [&ran, token = std::move(token)] { ran = true; });
    MainPoster::post(nullptr, [&ran] { ran = true; });
    ASSERT_EQ(MainPoster::pendingCount(), 2);
    QCoreApplication::removePostedEvents(nullptr);
    EXPECT_EQ(MainPoster::pendingCount(), 0);
    EXPECT_TRUE(watch.expired());

    MainPoster::post(nullptr, [&ran] { ran = true; });
    testsupport::runMainQueueUntilIdle();
    EXPECT_TRUE(ran) << "later work runs as before";
    EXPECT_EQ(MainPoster::pendingCount(), 0) << "run work is counted off once";
}

// Once the app has begun to quit, work posted from any thread is let go at once, where it was
// posted: never run, never counted as pending, never a fatal error. A test that shuts down opens
// the queue again.
TEST(MainPoster, AfterShutdownBeginsPostsAreDroppedWhereTheyAreMade)
{
    bool ran = false;
    const int pendingBefore = MainPoster::pendingCount();  // what earlier tests left queued
    MainPoster::post(nullptr, [&] { ran = true; });  // before: runs
    MainPoster::beginShutdown();
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    std::thread([&ran, &watch, token = std::move(token)]() mutable {
        MainPoster::post(nullptr, [&ran, token = std::move(token)] { ran = false; });
        EXPECT_TRUE(watch.expired()) << "let go on the posting thread, before post returns";
    }).join();
    NotificationCenter center;
    QObject observer;
    bool delivered = false;
    center.addObserver("X", &observer, [&](const Notification&) { delivered = true; });
    center.post("X");
    EXPECT_EQ(MainPoster::pendingCount(), pendingBefore + 1) << "only the post from before the shutdown";
    testsupport::runMainQueueUntilIdle();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(delivered);

    MainPoster::endShutdown();
    center.post("X");
    testsupport::runMainQueueUntilIdle();
    EXPECT_TRUE(delivered);
}

// SIGTERM and SIGINT reach the handler through the event loop, on the main thread; the earlier
// dispositions come back when the watch goes.
TEST(TerminationSignals, ArriveThroughTheEventLoopAndGiveBackTheEarlierHandlers)
{
    // This process may have been started as a shell's background job, with SIGINT ignored (the
    // next test): start from the default disposition, and give the inherited one back at the end.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    struct sigaction inherited {};
    ::sigaction(SIGINT, &defaultAction, &inherited);
    struct sigaction before {};
    ::sigaction(SIGTERM, nullptr, &before);
    std::vector<int> received;
    bool onMain = true;
    {
        TerminationSignals watch([&](int number) {
            received.push_back(number);
            onMain = onMain && QThread::currentThread() == QCoreApplication::instance()->thread();
        });
        ::raise(SIGTERM);
        std::thread([] { ::raise(SIGINT); }).join();
        EXPECT_TRUE(received.empty()) << "nothing runs inside the signal handler";
        EXPECT_THROW(TerminationSignals([](int) {}), std::logic_error) << "one watch at a time";
        testsupport::serveMainThreadUntil([&] { return received.size() == 2; });
    }
    EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT}));
    EXPECT_TRUE(onMain);
    struct sigaction after {};
    ::sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    struct sigaction interruptAfter {};
    ::sigaction(SIGINT, &inherited, &interruptAfter);
    EXPECT_EQ(interruptAfter.sa_handler, SIG_DFL);
}

// A background job of a shell starts with SIGINT ignored: Ctrl-C is meant for the job in the
// foreground, and such a start keeps ignoring it. SIGTERM still quits.
TEST(TerminationSignals, SIGINTIgnoredAtStartStaysIgnored)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction before {};
    ::sigaction(SIGINT, &ignore, &before);
    std::vector<int> received;
    {
        TerminationSignals watch([&](int number) { received.push_back(number); });
        struct sigaction during {};
        ::sigaction(SIGINT, nullptr, &during);
        EXPECT_EQ(during.sa_handler, SIG_IGN);
        ::raise(SIGINT);
        ::raise(SIGTERM);
        testsupport::serveMainThreadUntil([&] { return !received.empty(); });
    }
    EXPECT_EQ(received, (std::vector<int>{SIGTERM}));
    struct sigaction after {};
    ::sigaction(SIGINT, &before, &after);
    EXPECT_EQ(after.sa_handler, SIG_IGN) << "still ignored once the watch has gone";
}

TEST(DedicatedThreads, RunOffThePoolAndAreWaitedForBoundedly)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const int runningBefore = runningDedicatedThreads();  // an earlier test's may still be ending
    startDedicatedThread("kavro-test", [released] { released.wait(); });
    EXPECT_EQ(runningDedicatedThreads(), runningBefore + 1);
    EXPECT_FALSE(waitForDedicatedThreads(QDeadlineTimer(10))) << "still blocked: the wait ends at its bound";
    release.set_value();
    EXPECT_TRUE(waitForDedicatedThreads(QDeadlineTimer(QDeadlineTimer::Forever)));
    EXPECT_EQ(runningDedicatedThreads(), 0);
}

// A thread that cannot be made fails the call and leaves the count as it was, so that quitting
// does not wait for work that never started. Run in a process of its own: no other thread may be
// started while threads cannot be.
TEST(DedicatedThreads, AThreadThatCannotStartIsNotCounted)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // A stack larger than any address space: the system cannot make the thread.
            pthread_attr_t impossible;
            ::pthread_attr_init(&impossible);
            ::pthread_attr_setstacksize(&impossible, std::numeric_limits<std::size_t>::max() / 2);
            ::pthread_setattr_default_np(&impossible);
            bool threw = false;
            try {
                startDedicatedThread("kavro-test", [] {});
            } catch (const std::system_error&) {
                threw = true;
            }
            std::fprintf(stderr, "threw %d, running %d\n", int(threw), runningDedicatedThreads());
            std::_Exit(threw && runningDedicatedThreads() == 0 && waitForDedicatedThreads(QDeadlineTimer(0)) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "threw 1, running 0");
}

TEST(NotificationCenter, DeliversInPostingOrderToLiveObserversOnly)
{
    NotificationCenter center;
    std::vector<std::string> seen;
    auto first = std::make_unique<QObject>();
    auto second = std::make_unique<QObject>();
    center.addObserver("ModelsFolderLocationChanged", first.get(),
                       [&](const Notification& n) { seen.push_back("first " + n.userInfo.value("n").toString().toStdString()); });
    center.addObserver("ModelsFolderLocationChanged", second.get(), [&](const Notification&) { seen.push_back("second"); });
    center.addObserver("UserComputeUnitsChanged", first.get(), [&](const Notification&) { seen.push_back("units"); });

    center.post("ModelsFolderLocationChanged", {{"n", 1}});
    std::thread([&] { center.post("UserComputeUnitsChanged"); }).join();
    center.post("ModelsFolderLocationChanged", {{"n", 2}});
    EXPECT_TRUE(seen.empty());
    second.reset();
    center.post("Unobserved");

    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::string>{"first 1", "units", "first 2"}));

    // Posted, then the centre goes away before the main queue runs: nothing is delivered.
    auto shortLived = std::make_unique<NotificationCenter>();
    shortLived->addObserver("X", first.get(), [&](const Notification&) { seen.push_back("late"); });
    shortLived->post("X");
    shortLived.reset();
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(seen.size(), 3u);
}

TEST(CurrentValueSubject, LateSubscribersGetTheCurrentValueThenLaterOnes)
{
    CurrentValueSubject<std::string> subject("waitingToDownload");
    subject.send("downloading");

    std::vector<std::string> early;
    auto earlyToken = subject.subscribe([&](const std::string& v) { early.push_back(v); });
    subject.send("uncompressing");

    std::vector<std::string> late;
    auto lateToken = subject.subscribe([&](const std::string& v) { late.push_back(v); });
    EXPECT_EQ(late, (std::vector<std::string>{"uncompressing"}));

    earlyToken.cancel();
    subject.send("readyOnDisk");
    EXPECT_EQ(early, (std::vector<std::string>{"downloading", "uncompressing"}));
    EXPECT_EQ(late, (std::vector<std::string>{"uncompressing", "readyOnDisk"}));
    EXPECT_EQ(subject.value(), "readyOnDisk");
}

TEST(CurrentValueSubject, CallbacksRunOnTheSendersThreadOutsideTheLock)
{
    CurrentValueSubject<int> subject(0);
    std::vector<std::thread::id> threads;
    Subscription token;
    token = subject.subscribe([&](int v) {
        threads.push_back(std::this_thread::get_id());
        EXPECT_EQ(subject.value(), v);  // reading inside a callback must not deadlock
        if (v == 1)
            subject.send(2);  // nor sending
        if (v == 2)
            token.cancel();  // nor cancelling
    });
    std::thread::id sender;
    std::thread([&] {
        sender = std::this_thread::get_id();
        subject.send(1);
    }).join();
    subject.send(3);
    ASSERT_EQ(threads.size(), 3u);  // 0 on subscribe, 1 and 2 on the sender; 3 after cancel
    EXPECT_EQ(threads[0], std::this_thread::get_id());
    EXPECT_EQ(threads[1], sender);
    EXPECT_EQ(threads[2], sender);
}

TEST(CurrentValueSubject, DroppingTheTokenWaitsForACallbackInFlight)
{
    CurrentValueSubject<int> subject(0);
    std::promise<void> entered, release;
    auto releaseFuture = release.get_future().share();
    auto counter = std::make_shared<std::atomic<int>>(0);
    auto token = std::make_unique<Subscription>(subject.subscribe([&, counter](int v) {
        if (v == 1) {
            entered.set_value();
            releaseFuture.wait();
        }
        ++*counter;
    }));
    std::thread sender([&] { subject.send(1); });
    entered.get_future().wait();
    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
        token.reset();
        cancelled = true;
    });
    EXPECT_FALSE(cancelled.load());
    release.set_value();
    sender.join();
    canceller.join();
    EXPECT_EQ(counter->load(), 2);  // the initial value and 1, nothing after the token is gone
    subject.send(2);
    EXPECT_EQ(counter->load(), 2);
}
