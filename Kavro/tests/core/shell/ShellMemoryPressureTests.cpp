/*
 * Checks the path of a low-memory warning from a pressure file to the console. A "some avg10"
 * figure is read from text, a trigger with two thresholds decides whether it counts as a new rise,
 * a polling source runs that off the main thread, and subscribers print when the warning reaches
 * the main queue. The tests take these stages in that order, the last one with a fake source in
 * place of the file.
 */
#include "core/shell/AppDelegate.h"
#include "platform/MemoryPressureSource.h"

#include "testsupport/AppFixtures.h"
#include "testsupport/FileContents.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/ShellFakes.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Kavro;

TEST(ShellMemoryPressure, ReadsTheSomeLinesTenSecondAverage)
{
    struct Case {
        const char* contents;
        std::optional<double> expected;
    };
    // The second row puts the "full" line first: a reader that took the first avg10 it met would
    // return 50.00 instead of 0.0. A real 0.0 has to stay distinct from nullopt, which stands for
    // missing, non-numeric and negative values.
    const Case cases[] = {
        {"some avg10=12.50 avg60=3.00 avg300=0.50 total=123\nfull avg10=1.00 avg60=0.00 avg300=0.00 total=9\n", 12.5},
        {"full avg10=50.00 avg60=0.00 avg300=0.00 total=9\nsome avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", 0.0},
        {"some avg60=3.00 avg300=0.50 total=123\n", std::nullopt},
        {"some avg10=lots avg60=3.00\n", std::nullopt},
        {"some avg10=-1 avg60=3.00\n", std::nullopt},
        {"", std::nullopt},
        {"\x01\x02garbage", std::nullopt},
    };
    testsupport::TemporaryDirectory folder;
    for (const Case& c : cases) {
        testsupport::writeFile(folder / "memory", c.contents);
        EXPECT_EQ(readSomeAvg10(folder / "memory"), c.expected) << c.contents;
    }
    EXPECT_EQ(readSomeAvg10(folder / "absent"), std::nullopt);
}

TEST(ShellMemoryPressure, WarnsOnARiseAboveTenAndRearmsBelowFive)
{
    struct Reading {
        double avg10;
        bool warns;
    };
    // One trigger sees the readings in sequence, so their order matters: 10.5 warns and disarms,
    // 12 stays silent because 7 did not re-arm it, and 4.9 re-arms it for 10.01.
    const Reading readings[] = {
        {0, false},  {10, false},   // not above 10
        {10.5, true}, {40, false},  // one warning per rise
        {7, false},  {12, false},   // not yet below 5
        {5, false},  {11, false},   // 5 itself does not re-arm
        {4.9, false}, {10.01, true},
    };
    PressureTrigger trigger;
    for (const Reading& reading : readings)
        EXPECT_EQ(trigger.update(reading.avg10), reading.warns) << reading.avg10;
}

TEST(ShellMemoryPressure, TheSourceWarnsFromTheBackground)
{
    testsupport::TemporaryDirectory folder;
    testsupport::writeFile(folder / "memory", "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
    std::atomic<int> warnings{0};
    PsiMemoryPressureSource source(folder / "memory", 3'600'000);
    source.setWarningHandler([&] { ++warnings; });
    testsupport::writeFile(folder / "memory", "some avg10=25.00 avg60=3.00 avg300=0.50 total=123\n");
    // A poll while the first read still runs is skipped; keep asking until one reads the rise.
    const QDeadlineTimer deadline(20'000);
    while (warnings == 0 && !deadline.hasExpired()) {
        source.poll();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // Exactly one, however many polls read 25.00, because the trigger stays disarmed until a
    // reading falls below 5.
    EXPECT_EQ(warnings, 1);
}

TEST(ShellMemoryPressure, OneWarningPrintsTheLineTwiceAndChangesNothing)
{
    testsupport::CapturedConsole console;
    testsupport::FakeMemoryPressureSource source;
    NotificationCenter notifications;
    QObject root;
    AppDelegate delegate(source, notifications);
    observeMemoryWarnings(notifications, &root);

    // Joining first means warn() has returned before the main queue is drained.
    std::thread([&] { source.warn(); }).join();  // as the pressure source does, off the main thread
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"Low memory warning received!",
                                                         "Low memory warning received!"}));
}
