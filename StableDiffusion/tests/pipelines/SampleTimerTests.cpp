/*
 * Tests a timer that records intervals and derives statistics from them, and its JSON form. Most
 * timing tests inject a clock that plays back prepared readings, so intervals are exact and no
 * test has to wait. Starting takes one reading and stopping after a start takes another, so a
 * script must hold one reading per call, in call order. The statistics and encoding tests build
 * their timers from such scripts.
 */
#include <StableDiffusion/SampleTimer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <deque>

using namespace StableDiffusion;

namespace {

// A clock that hands out the given readings in order.
struct ScriptedClock {
    // Shared, so that copies of the clock made on its way into the timer draw from one queue. It
    // also lets the const call operator below remove readings.
    std::shared_ptr<std::deque<double>> readings;
    double operator()() const {
        // The queue must not be empty here: front() on an empty deque is undefined, so scripts
        // need enough readings.
        double t = readings->front();
        readings->pop_front();
        return t;
    }
};

SampleTimer timerWithReadings(std::initializer_list<double> readings) {
    return SampleTimer(ScriptedClock{std::make_shared<std::deque<double>>(readings)});
}

// Records each interval through a fresh start at 0 and a stop at the interval.
SampleTimer timerWithSamples(const std::vector<double>& samples) {
    auto readings = std::make_shared<std::deque<double>>();
    for (double s : samples) {
        // Each sample takes two readings: 0.25 becomes 100 and 100.25. The start time therefore
        // reads 100 after any number of samples.
        readings->push_back(100);
        readings->push_back(100 + s);
    }
    SampleTimer timer(ScriptedClock{readings});
    for (std::size_t i = 0; i < samples.size(); ++i) {
        timer.start();
        timer.stop();
    }
    return timer;
}

}  // namespace

TEST(SampleTimer, StopWithoutStartRecordsNothing) {
    // The throwing clock proves that an unstarted stop returns before it takes a reading.
    SampleTimer timer([]() -> double { throw std::logic_error("clock must not be read"); });
    EXPECT_EQ(timer.stop(), 0);
    EXPECT_EQ(timer.count(), 0);
    EXPECT_FALSE(timer.startTime());
}

// Durations come from the monotonic clock, which a change of the wall clock cannot move.
TEST(SampleTimer, DefaultClockIsMonotonic) {
    using namespace std::chrono;
    // Readings of the same clock on both sides of the start bracket it, so the test depends on no
    // particular duration.
    const double before = duration<double>(steady_clock::now().time_since_epoch()).count();
    SampleTimer timer;
    timer.start();
    const double after = duration<double>(steady_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(timer.startTime());
    EXPECT_GE(*timer.startTime(), before);
    EXPECT_LE(*timer.startTime(), after);
    EXPECT_GE(timer.stop(), 0);
}

TEST(SampleTimer, SecondStopMeasuresFromTheSameStart) {
    // One start at 10, then stops at 12 and 15. Stopping keeps the start time, so the second
    // interval is 5 and not 3, and the intervals overlap in the sum.
    auto timer = timerWithReadings({10, 12, 15});
    timer.start();
    EXPECT_EQ(timer.stop(), 2);
    EXPECT_EQ(timer.stop(), 5);
    EXPECT_EQ(timer.samples(), (std::vector<double>{2, 5}));
    EXPECT_EQ(timer.sum(), 7);
    // 2² + 5² = 29.
    EXPECT_EQ(timer.sumOfSquares(), 29);
    EXPECT_EQ(timer.startTime(), 10);
}

TEST(SampleTimer, Statistics) {
    struct Row {
        std::vector<double> samples;
        double mean, variance, stdev;
        std::optional<double> median;
        const char* why;
    };
    // Variance is the sum of squares over n - 1, less the squared mean: for 3, 1, 2 that is 14/2 -
    // 4 = 3. A single sample would divide by zero, so it has to give 0 instead.
    const Row rows[] = {
        {{4}, 4, 0, 0, 4, "one sample has no spread"},
        {{1, 3}, 2, 6, std::sqrt(6.0), 2, "the variance keeps its count-1 / count mix: 10/1 - 4"},
        {{3, 1, 2}, 2, 14.0 / 2 - 4, std::sqrt(14.0 / 2 - 4), 2, "odd count takes the middle of the sorted copy"},
        {{4, 1, 3, 2}, 2.5, 30.0 / 3 - 6.25, std::sqrt(30.0 / 3 - 6.25), 2.5, "even count averages the middle pair"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        auto timer = timerWithSamples(row.samples);
        EXPECT_DOUBLE_EQ(timer.mean(), row.mean);
        EXPECT_DOUBLE_EQ(timer.variance(), row.variance);
        EXPECT_DOUBLE_EQ(timer.stdev(), row.stdev);
        EXPECT_EQ(timer.median(), row.median);
        EXPECT_EQ(timer.samples(), row.samples);  // the median sorts a copy
    }
}

TEST(SampleTimer, EmptyTimerHasNoMedianAndAnUndefinedMean) {
    SampleTimer timer;
    // NaN compares unequal to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(timer.mean()));
    EXPECT_EQ(timer.variance(), 0);
    EXPECT_EQ(timer.stdev(), 0);
    EXPECT_FALSE(timer.median());
}

TEST(SampleTimer, EncodesAndDecodes) {
    SampleTimer fresh;
    // The text is compared whole, so key order and number format count. A timer that never started
    // leaves out its start time.
    EXPECT_EQ(fresh.encode(), R"({"sum":0.0,"sumOfSquares":0.0,"count":0,"samples":[]})");

    auto timer = timerWithSamples({0.25, 1.5});
    auto decoded = SampleTimer::decode(timer.encode());
    EXPECT_EQ(decoded.startTime(), 100);
    EXPECT_EQ(decoded.sum(), timer.sum());
    EXPECT_EQ(decoded.sumOfSquares(), timer.sumOfSquares());
    EXPECT_EQ(decoded.count(), 2);
    EXPECT_EQ(decoded.samples(), timer.samples());

    // A null start time reads the same as an absent one, and whole numbers are accepted for the
    // sums.
    auto unstarted = SampleTimer::decode(R"({"startTime":null,"sum":1,"sumOfSquares":1,"count":1,"samples":[1]})");
    EXPECT_FALSE(unstarted.startTime());
    EXPECT_EQ(unstarted.median(), 1);
}

// Covers text that is no JSON, a wrong top-level type, a missing field, wrong field types, a
// fractional count and a count of 2^64 - 1, beyond a signed 64-bit integer.
TEST(SampleTimer, RefusesMalformedRecords) {
    const char* records[] = {
        "not json",
        "[]",
        R"({"sumOfSquares":0,"count":0,"samples":[]})",
        R"({"sum":"0","sumOfSquares":0,"count":0,"samples":[]})",
        R"({"sum":0,"sumOfSquares":0,"count":1.5,"samples":[]})",
        R"({"sum":0,"sumOfSquares":0,"count":18446744073709551615,"samples":[]})",
        R"({"sum":0,"sumOfSquares":0,"count":0,"samples":[true]})",
        R"({"startTime":"now","sum":0,"sumOfSquares":0,"count":0,"samples":[]})",
    };
    for (const char* record : records) {
        SCOPED_TRACE(record);
        // Callers need to catch only this one type, as parse failures and bad fields both arrive
        // as it.
        EXPECT_THROW(SampleTimer::decode(record), SampleTimer::CodingError);
    }
}
