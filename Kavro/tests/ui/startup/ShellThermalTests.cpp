/*
 * Drives ThermalWatch with a fake heat source, a hand-moved clock and a captured console, then
 * checks the sysfs reader and its polling source against folder trees written to temporary
 * directories. The watch tests feed in state changes and elapsed seconds, drain the main queue
 * where a change has to land, and compare the flag, level and log lines. The sysfs tests build
 * zone folders from strings, so malformed and absent files can be set up as easily as valid ones.
 */
#include "ui/startup/ThermalWatch.h"

#include "testsupport/AppFixtures.h"
#include "testsupport/FileContents.h"
#include "testsupport/ShellFakes.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <variant>

using namespace Kavro;

namespace {

// Wraps the seconds in a type of their own, so a step holding elapsed time stays distinct from one
// holding a new state.
struct Advance {
    double seconds;
};
using Step = std::variant<ThermalState, Advance>;

struct WatchCase {
    const char* why;
    ThermalState atStart;
    std::vector<Step> steps;
    bool tooHotAtEnd;
    // Checked for presence only, not for order or count; an empty list makes no demand on the log.
    std::vector<std::string> expectedLines;
};

}  // namespace

TEST(ShellThermalWatch, FollowsTheStateAndRaisesTheFlagAfterTheNoticeTime)
{
    const auto serious = ThermalState::serious;
    const auto fair = ThermalState::fair;
    const auto critical = ThermalState::critical;
    // The first two rows pin the boundary of the default notice time: 419 seconds leaves the flag
    // down and 420 raises it. In the repeated-serious row, a notice surviving from either reading
    // would fire during the final 1000 seconds, so the row fails unless fair cancels both.
    const WatchCase cases[] = {
        {"serious at start raises the flag once the notice time has passed", serious, {Advance{419}}, false,
         {"Heat level: SERIOUS, starting timer"}},
        {"...and exactly at it", serious, {Advance{420}}, true, {"Heat level: SERIOUS for too long"}},
        {"easing to fair cancels the pending notice", serious, {Advance{100}, fair, Advance{1000}}, false,
         {"Heat notice: fair"}},
        {"critical raises the flag at once", ThermalState::nominal, {critical}, true, {"Heat notice: CRITICAL"}},
        {"serious after critical keeps the flag", critical, {serious}, true,
         {"Heat level: CRITICAL", "Heat notice: SERIOUS", "Heat level: SERIOUS, starting timer"}},
        {"critical then fair clears it", critical, {fair}, false, {"Heat notice: fair"}},
        {"a second serious reading replaces the first notice, so fair cancels everything", ThermalState::nominal,
         {serious, Advance{10}, serious, Advance{10}, fair, Advance{1000}}, false, {}},
        {"a value outside the four clears the flag", critical, {ThermalState(7)}, false, {"Heat notice: unknown"}},
        {"nominal at start", ThermalState::nominal, {}, false, {"Heat level: good"}},
    };
    for (const WatchCase& c : cases) {
        SCOPED_TRACE(c.why);
        testsupport::CapturedConsole console;
        testsupport::FakeThermalSource source;
        testsupport::ManualMainClock clock;
        // Set before monitoring starts, so the starting state is seen as a first reading and not
        // as a change.
        source.state = c.atStart;
        // Declared after the source and the clock it is given, so it is destroyed before them.
        ThermalWatch watch(source, clock);
        watch.startThermalMonitor();
        for (const Step& step : c.steps) {
            if (const auto* advance = std::get_if<Advance>(&step))
                clock.advance(advance->seconds);
            else
                source.change(std::get<ThermalState>(step));
            // Changes arrive through the main queue, so each must land before the next step.
            // Without this, fair at 100 seconds could still be waiting when the clock moves on by
            // 1000, and the pending notice would fire at 420.
            testsupport::runMainQueueUntilIdle();
        }
        EXPECT_EQ(watch.heatSeriousForTooLong(), c.tooHotAtEnd);
        EXPECT_EQ(watch.heatLevel(), source.state);
        for (const std::string& line : c.expectedLines)
            EXPECT_TRUE(console.contains(line)) << line;
        // The log may claim the long wait only in cases that end with the flag raised.
        EXPECT_FALSE(console.contains("SERIOUS for too long") && !c.tooHotAtEnd);
    }
}

TEST(ShellThermalWatch, TheNoticeTimeIsAFieldAndTheButtonRereadsTheState)
{
    testsupport::CapturedConsole console;
    testsupport::FakeThermalSource source;
    testsupport::ManualMainClock clock;
    ThermalWatch watch(source, clock);
    // Shortens the wait before monitoring starts, so advancing by 2 seconds is enough.
    watch.heatNoticeTimerLength = 2;
    watch.startThermalMonitor();
    source.state = ThermalState::serious;  // no notification: only a tap reads it
    watch.checkHeatLevel();
    clock.advance(2);
    EXPECT_TRUE(watch.heatSeriousForTooLong());
}

TEST(ShellThermalWatch, ChangesFromAnotherThreadReachTheFieldsOnlyOnTheMainThread)
{
    testsupport::CapturedConsole console;
    testsupport::FakeThermalSource source;
    testsupport::ManualMainClock clock;
    ThermalWatch watch(source, clock);
    watch.startThermalMonitor();
    // Joining guarantees that the change call has returned, so the old values read next show that
    // the change is queued for the main thread, not merely late.
    std::thread([&] { source.change(ThermalState::critical); }).join();
    EXPECT_EQ(watch.heatLevel(), ThermalState::nominal);
    EXPECT_FALSE(watch.heatSeriousForTooLong());
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(watch.heatLevel(), ThermalState::critical);
    EXPECT_TRUE(watch.heatSeriousForTooLong());
}

namespace {

struct Trip {
    const char* type;
    const char* temp;
};

// A null temp leaves the file out, while an empty string writes a file holding just a newline; the
// cases treat these as separate failures. Trips are numbered from 0 in list order.
void writeZone(const std::filesystem::path& root, int index, const char* temp, const std::vector<Trip>& trips)
{
    const auto zone = root / ("thermal_zone" + std::to_string(index));
    std::filesystem::create_directories(zone);
    if (temp)
        testsupport::writeFile(zone / "temp", std::string(temp) + "\n");
    for (std::size_t i = 0; i < trips.size(); ++i) {
        const std::string prefix = "trip_point_" + std::to_string(i) + "_";
        testsupport::writeFile(zone / (prefix + "type"), std::string(trips[i].type) + "\n");
        testsupport::writeFile(zone / (prefix + "temp"), std::string(trips[i].temp) + "\n");
    }
}

struct Zone {
    const char* temp;
    std::vector<Trip> trips;
};

}  // namespace

TEST(ShellSysfsThermal, ReadsTheHottestZoneAgainstItsTripPoints)
{
    // Sysfs temperatures are in thousandths of a degree Celsius. With passive at 90000, the fair
    // margin is 10000: 79999 is nominal, 80000 is fair and 90000 is serious.
    const std::vector<Trip> laptop = {{"active", "50000"}, {"passive", "90000"}, {"hot", "100000"},
                                      {"critical", "105000"}};
    struct Case {
        const char* why;
        std::vector<Zone> zones;
        ThermalState expected;
    };
    // Several rows are chosen so that a wrong rule gives a different answer. At 71000, a passive
    // trip of 75000 gives fair, but 90000 would give nominal. In the three-zone row the hottest
    // sits in the middle, so taking the first or last zone would miss serious.
    const Case cases[] = {
        {"no zones at all", {}, ThermalState::nominal},
        {"well below passive (an active trip does not count)", {{"60000", laptop}}, ThermalState::nominal},
        {"just outside the margin", {{"79999", laptop}}, ThermalState::nominal},
        {"within the margin below passive", {{"80000", laptop}}, ThermalState::fair},
        {"at passive", {{"90000", laptop}}, ThermalState::serious},
        {"at hot", {{"100000", laptop}}, ThermalState::critical},
        {"critical without a hot trip", {{"96000", {{"passive", "80000"}, {"critical", "95000"}}}},
         ThermalState::critical},
        {"the lowest passive trip counts", {{"71000", {{"passive", "90000"}, {"passive", "75000"}}}},
         ThermalState::fair},
        {"a zone without trip points", {{"120000", {}}}, ThermalState::nominal},
        {"trip points at zero are unused", {{"5000", {{"passive", "0"}, {"critical", "-273000"}}}},
         ThermalState::nominal},
        {"the hottest zone decides", {{"40000", laptop}, {"91000", laptop}, {"82000", laptop}}, ThermalState::serious},
        {"garbage temperature", {{"hot!", laptop}}, ThermalState::nominal},
        {"garbage trip", {{"95000", {{"passive", "ninety"}}}}, ThermalState::nominal},
        {"missing temperature", {{nullptr, laptop}}, ThermalState::nominal},
        {"empty temperature", {{"", laptop}}, ThermalState::nominal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // A new root for each case keeps zones from an earlier, longer list out of the next
        // reading.
        testsupport::TemporaryDirectory root;
        for (std::size_t i = 0; i < c.zones.size(); ++i)
            writeZone(root.path(), int(i), c.zones[i].temp, c.zones[i].trips);
        // Other devices in the same folder are not zones.
        std::filesystem::create_directories(root / "cooling_device0");
        // Hotter than every real zone but without trip points, so counting it as the hottest would
        // turn the fair, serious and critical cases nominal.
        testsupport::writeFile(root / "cooling_device0" / "temp", "999999\n");
        EXPECT_EQ(readSysfsThermalState(root.path()), c.expected);
    }
}

TEST(ShellSysfsThermal, UnreadableFilesAndAMissingRootReadNominal)
{
    testsupport::TemporaryDirectory root;
    // The trip is so low that almost any temperature read by mistake would show up as more than
    // nominal. The null leaves the temp name free for the folder created next.
    writeZone(root.path(), 0, nullptr, {{"passive", "1000"}});
    std::filesystem::create_directories(root / "thermal_zone0" / "temp");  // a folder where a file belongs
    EXPECT_EQ(readSysfsThermalState(root.path()), ThermalState::nominal);
    EXPECT_EQ(readSysfsThermalState(root / "absent"), ThermalState::nominal);
}

TEST(ShellSysfsThermal, TheSourceReportsAChangeFromTheBackground)
{
    testsupport::TemporaryDirectory root;
    writeZone(root.path(), 0, "95000", {{"passive", "90000"}, {"critical", "110000"}});
    // Atomic because the handler may run off the test's thread; -1 means nothing has been
    // reported. Declared before the source, so it outlives the handler that refers to it.
    std::atomic<int> reported{-1};
    // A long interval: the timer plays no part.
    SysfsThermalSource source(root.path(), 3'600'000);
    source.setChangeHandler([&](ThermalState state) { reported = int(state); });
    source.poll();
    const QDeadlineTimer deadline(20'000);
    // Pumps events so that results queued for this thread can be delivered, stopping as soon as
    // serious appears; the 20 second deadline turns a lost result into a failed check instead of a
    // hang.
    while (source.thermalState() != ThermalState::serious && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(source.thermalState(), ThermalState::serious);
    // The read construction started may have reported before the handler was set.
    EXPECT_TRUE(reported == -1 || reported == int(ThermalState::serious));
}
