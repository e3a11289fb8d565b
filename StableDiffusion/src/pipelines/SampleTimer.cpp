#include <StableDiffusion/SampleTimer.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

namespace StableDiffusion {

namespace {

double numberAt(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) {
        throw SampleTimer::CodingError(std::string("sample timer: \"") + key + "\" must be a number");
    }
    return it->get<double>();
}

double finiteOrThrow(double value, const char* key) {
    if (!std::isfinite(value)) {
        throw SampleTimer::CodingError(std::string("sample timer: \"") + key + "\" is not a finite number");
    }
    return value;
}

}  // namespace

double SampleTimer::monotonicTime() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

SampleTimer::SampleTimer(Clock clock) : clock_(clock ? std::move(clock) : Clock(monotonicTime)) {}

void SampleTimer::start() { startTime_ = clock_(); }

double SampleTimer::stop() {
    if (!startTime_) return 0;
    const double elapsed = clock_() - *startTime_;
    sum_ += elapsed;
    sumOfSquares_ += elapsed * elapsed;
    count_ += 1;
    samples_.push_back(elapsed);
    return elapsed;
}

double SampleTimer::mean() const { return sum_ / static_cast<double>(count_); }

double SampleTimer::variance() const {
    if (count_ < 2) return 0;
    const double n = static_cast<double>(count_);
    const double mean = sum_ / n;
    return sumOfSquares_ / (n - 1) - mean * mean;
}

double SampleTimer::stdev() const { return count_ < 2 ? 0 : std::sqrt(variance()); }

std::optional<double> SampleTimer::median() const {
    if (samples_.empty()) return std::nullopt;
    std::vector<double> sorted = samples_;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    if (n % 2 == 1) return sorted[n / 2];
    return (sorted[n / 2] + sorted[n / 2 - 1]) * 0.5;
}

std::string SampleTimer::encode() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    if (startTime_) object["startTime"] = finiteOrThrow(*startTime_, "startTime");
    object["sum"] = finiteOrThrow(sum_, "sum");
    object["sumOfSquares"] = finiteOrThrow(sumOfSquares_, "sumOfSquares");
    object["count"] = count_;
    auto samples = nlohmann::ordered_json::array();
    for (double sample : samples_) samples.push_back(finiteOrThrow(sample, "samples"));
    object["samples"] = std::move(samples);
    return object.dump();
}

SampleTimer SampleTimer::decode(std::string_view json, Clock clock) {
    nlohmann::json object;
    try {
        object = nlohmann::json::parse(json);
    } catch (const nlohmann::json::parse_error& error) {
        throw CodingError(std::string("sample timer: not JSON: ") + error.what());
    }
    if (!object.is_object()) throw CodingError("sample timer: not a JSON object");

    SampleTimer timer(std::move(clock));
    if (auto it = object.find("startTime"); it != object.end() && !it->is_null()) {
        timer.startTime_ = numberAt(object, "startTime");
    }
    timer.sum_ = numberAt(object, "sum");
    timer.sumOfSquares_ = numberAt(object, "sumOfSquares");

    auto count = object.find("count");
    if (count == object.end() || !count->is_number_integer() ||
        (count->is_number_unsigned() && count->get<std::uint64_t>() > std::uint64_t(INT64_MAX))) {
        throw CodingError("sample timer: \"count\" must be a signed 64-bit integer");
    }
    timer.count_ = count->get<std::int64_t>();

    auto samples = object.find("samples");
    if (samples == object.end() || !samples->is_array()) {
        throw CodingError("sample timer: \"samples\" must be an array of numbers");
    }
    for (const auto& sample : *samples) {
        if (!sample.is_number()) throw CodingError("sample timer: \"samples\" must be an array of numbers");
        timer.samples_.push_back(sample.get<double>());
    }
    return timer;
}

}  // namespace StableDiffusion
