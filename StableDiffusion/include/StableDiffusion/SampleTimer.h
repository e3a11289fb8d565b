#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace StableDiffusion {

// Measures repeated intervals, such as the denoising steps of a generation, and summarises them.
// One timer serves one measurement series and one thread at a time; share it by reference.
class SampleTimer {
public:
    // Seconds as a 64-bit float. Tests inject their own. The default is a monotonic clock, so a
    // change of the wall clock during a step never gives a negative or inflated interval; its
    // readings mean nothing outside this run of the program.
    using Clock = std::function<double()>;
    static double monotonicTime();

    // A malformed or unencodable timer record; names the key at fault.
    class CodingError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    explicit SampleTimer(Clock clock = monotonicTime);

    // JSON object with the keys "startTime" (only when started), "sum", "sumOfSquares", "count"
    // and "samples".
    std::string encode() const;
    static SampleTimer decode(std::string_view json, Clock clock = monotonicTime);

    void start();
    // Records the time since the last start and returns it; without a start, records nothing and
    // returns 0. The start stays, so a second stop measures from the same start again.
    double stop();

    double mean() const;
    // Kept as the established formula: the mean of squares over count - 1 less the squared mean
    // over count, which is not the textbook sample variance.
    double variance() const;
    double stdev() const;
    // None when nothing was recorded.
    std::optional<double> median() const;

    std::optional<double> startTime() const { return startTime_; }
    double sum() const { return sum_; }
    double sumOfSquares() const { return sumOfSquares_; }
    std::int64_t count() const { return count_; }
    const std::vector<double>& samples() const { return samples_; }

private:
    Clock clock_;
    std::optional<double> startTime_;
    double sum_ = 0;
    double sumOfSquares_ = 0;
    std::int64_t count_ = 0;
    std::vector<double> samples_;
};

}  // namespace StableDiffusion
