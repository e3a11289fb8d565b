/*
 * Provides the numeric groundwork the schedulers build on. Constructors use the checks, the
 * running products and the timestep spacings to fill their tables; per-step code uses the size
 * checks and the element loops. The functions keep no state, and bad input is reported as a
 * SchedulerError, mostly before a table is indexed or a buffer filled. Several results depend on
 * the precision and order of the operations, so rewriting an expression into an algebraically
 * equal one can change timesteps or samples.
 */
#include "schedulers/ScheduleArithmetic.h"

#include <cmath>
#include <limits>
#include <memory>

namespace StableDiffusion::schedule {

int roundedToInt(double value, const char* what) {
    const double rounded = std::round(value);  // halves away from zero
    // NaN fails every comparison, so the negated test refuses it along with the infinities. The
    // check must precede the cast, which is undefined for values that do not fit.
    if (!(rounded >= std::numeric_limits<int>::min() && rounded <= std::numeric_limits<int>::max())) {
        throw SchedulerError(SchedulerError::Kind::invalidArgument,
                             std::string(what) + " is not a representable timestep");
    }
    return static_cast<int>(rounded);
}

long long truncatedToInt(double value, const char* what) {
    // 2^63 is exact as a double; everything strictly inside (−2^63 − 1, 2^63) truncates safely.
    constexpr double limit = 9223372036854775808.0;
    // Written as a negation so that NaN is refused too.
    if (!(value > -limit - 1.0 && value < limit)) {
        throw SchedulerError(SchedulerError::Kind::invalidArgument,
                             std::string(what) + " is not finite or out of range");
    }
    return static_cast<long long>(value);
}

std::vector<float> alphasOf(const std::vector<float>& betas) {
    std::vector<float> alphas(betas.size());
    for (std::size_t i = 0; i < betas.size(); ++i) alphas[i] = 1.0f - betas[i];
    return alphas;
}

std::vector<float> cumulativeProduct(const std::vector<float>& alphas) {
    std::vector<float> product(alphas.size());
    float running = 1.0f;
    for (std::size_t i = 0; i < alphas.size(); ++i) {
        // Rounds to single precision after each factor, so the error builds up along the table,
        // unlike in cumulativeProductInDouble.
        running = i == 0 ? alphas[0] : running * alphas[i];
        product[i] = running;
    }
    return product;
}

std::vector<float> cumulativeProductInDouble(const std::vector<float>& alphas) {
    std::vector<float> product(alphas.size());
    double running = 1.0;
    for (std::size_t i = 0; i < alphas.size(); ++i) {
        // Only the stored copy is narrowed; the running value keeps its double precision for the
        // next factor.
        running *= alphas[i];
        product[i] = static_cast<float>(running);
    }
    return product;
}

std::vector<int> leadingEulerTimeSteps(int n, int T) {
    // Integer division, so n must not be 0. For n = 4 and T = 1000 the result is 751, 501, 251, 1.
    // The range is not checked here: n = T starts at T itself, one past a table of T entries.
    const int ratio = T / n;
    std::vector<int> steps;
    steps.reserve(static_cast<std::size_t>(n));
    for (int k = n - 1; k >= 0; --k) steps.push_back(k * ratio + 1);
    return steps;
}

std::vector<int> trailingTimeSteps(int n, int T) {
    // T, T − T/n, … while above 0, as an evenly stepped range of doubles fills itself (its step
    // is the difference of its first two values), each rounded half to even, less one.
    const double start = T;
    // Not simplified to −start / n, because the subtraction's rounding is part of the result. For
    // n = 4 and T = 1000 it is −250 and the steps are 999, 749, 499, 249.
    const double delta = (start + -(start / n)) - start;
    const double length = std::ceil(-start / delta);
    std::vector<int> steps;
    steps.reserve(static_cast<std::size_t>(n));
    // Rounding in delta can push length one above n; the first condition keeps the count at n.
    for (int k = 0; k < n && k < length; ++k) {
        // nearbyint follows the current rounding mode, by default half to even, so 2.5 becomes 2
        // where std::round would give 3.
        steps.push_back(static_cast<int>(std::nearbyint(start + k * delta)) - 1);
    }
    return steps;
}

std::vector<float> lambdasOf(const std::vector<float>& alpha, const std::vector<float>& sigma) {
    std::vector<float> lambda(alpha.size());
    // Falls as noise grows. An alpha of 0 gives −∞ and a sigma of 0 gives +∞, without an error.
    // `sigma` needs at least as many entries as `alpha`.
    for (std::size_t i = 0; i < alpha.size(); ++i) lambda[i] = std::log(alpha[i]) - std::log(sigma[i]);
    return lambda;
}

NoiseLevels noiseLevelsOf(const std::vector<float>& alphasCumProd) {
    NoiseLevels levels;
    levels.alpha.resize(alphasCumProd.size());
    levels.sigma.resize(alphasCumProd.size());
    for (std::size_t i = 0; i < alphasCumProd.size(); ++i) {
        // For a product of 0.64, alpha is 0.8, sigma 0.6 and lambda about 0.288.
        levels.alpha[i] = std::sqrt(alphasCumProd[i]);
        levels.sigma[i] = std::sqrt(1.0f - alphasCumProd[i]);
    }
    levels.lambda = lambdasOf(levels.alpha, levels.sigma);
    return levels;
}

PartialRun partialRun(float strength, int inferenceStepCount) {
    // The negated test refuses NaN as well as negative strengths. Infinity gets past it and is
    // caught by truncatedToInt.
    if (!(strength >= 0.0f)) {
        throw SchedulerError(SchedulerError::Kind::invalidArgument,
                             "strength " + std::to_string(strength) + " is not 0 or more");
    }
    // The product is rounded to single precision before truncation, and this matters: 0.7f × 10
    // rounds to exactly 7, whereas the unrounded product lies just below and would truncate to 6.
    const float product = strength * static_cast<float>(inferenceStepCount);
    const long long steps = truncatedToInt(product, "strength × step count");
    // 50 steps at strength 0.75 give 37.5, cut to 37, so the run starts at step 13. A strength
    // above 1 makes the start negative; limiting it is left to the caller.
    return {static_cast<long long>(inferenceStepCount) - steps};
}

std::optional<std::size_t> firstIndexOf(const std::vector<int>& timeSteps, int timeStep) {
    for (std::size_t i = 0; i < timeSteps.size(); ++i) {
        // A repeated timestep yields its earliest position: in 751, 501, 501, 251 the answer for
        // 501 is 1.
        if (timeSteps[i] == timeStep) return i;
    }
    return std::nullopt;
}

void requireStepCount(long long stepCount, int minimum, const char* scheduler) {
    if (stepCount < minimum || stepCount > maximumStepCount) throw SchedulerError::unsupportedStepCount(scheduler, stepCount);
}

void requireTrainStepCount(int trainStepCount, int minimum, const char* scheduler) {
    if (trainStepCount < minimum) {
        throw SchedulerError(SchedulerError::Kind::invalidArgument,
                             std::string(scheduler) + " needs at least " + std::to_string(minimum) +
                                 " training steps, not " + std::to_string(trainStepCount));
    }
}

void requireTimeStepWithin(int timeStep, std::size_t tableSize, const char* scheduler) {
    // The sign is tested first, so the cast to an unsigned type sees no negative value.
    if (timeStep < 0 || static_cast<std::size_t>(timeStep) >= tableSize) {
        throw SchedulerError(SchedulerError::Kind::timeStepOutOfRange,
                             std::string(scheduler) + ": timestep " + std::to_string(timeStep) +
                                 " is outside its tables of " + std::to_string(tableSize));
    }
}

void requireTimeStepsWithin(const std::vector<int>& timeSteps, int trainStepCount,
                            const char* scheduler, long long stepCount) {
    for (int t : timeSteps) {
        // Reported as an unsupported step count rather than a bad timestep, because the schedule
        // was computed from that count.
        if (t < 0 || t >= trainStepCount) throw SchedulerError::unsupportedStepCount(scheduler, stepCount);
    }
}

void requireSameCount(const MLShapedArray<float>& output, const MLShapedArray<float>& sample,
                      const char* scheduler) {
    // Compares element counts, not shapes, so 1×4×64×64 passes with 4×64×64. The element loops
    // index several arrays with one count and rely on this check.
    if (output.scalarCount() != sample.scalarCount()) {
        throw SchedulerError(SchedulerError::Kind::mismatchedArrays,
                             std::string(scheduler) + ": output " + describeShape(output.shape()) +
                                 " and sample " + describeShape(sample.shape()) +
                                 " differ in size");
    }
}

MLShapedArray<float> uninitialised(const Shape& shape) {
    const std::size_t count = scalarCountOf(shape);
    // new float[count] leaves the values indeterminate and so saves a pass of zeroing; reading an
    // element before writing it is undefined. The raw pointer is taken before the storage is moved
    // away.
    std::shared_ptr<float[]> storage(new float[count]);
    float* data = storage.get();
    return MLShapedArray<float>::adopting(std::move(storage), data, shape);
}

MLShapedArray<float> inputAtLevel(const MLShapedArray<float>& sample, float sigma) {
    // For clean data of unit variance, adding noise at level σ gives variance σ² + 1, so this
    // division brings it back to 1. At σ = 0 the scale is 1 and the values are unchanged.
    const float scale = std::sqrt(sigma * sigma + 1.0f);
    MLShapedArray<float> scaled = uninitialised(sample.shape());
    float* __restrict out = scaled.mutableScalars().data();
    const float* __restrict x = sample.scalars().data();
    for (std::size_t i = 0; i < sample.scalarCount(); ++i) out[i] = x[i] / scale;
    return scaled;
}

std::vector<MLShapedArray<float>> noisedAtLevel(const MLShapedArray<float>& clean, std::span<const MLShapedArray<float>> noise,
                                                float sigma, const char* scheduler) {
    std::vector<MLShapedArray<float>> noised;
    noised.reserve(noise.size());
    const float* x = clean.scalars().data();
    for (const auto& n : noise) {
        // Checked for each array before its loop, which reads `clean` by the noise array's count.
        // An empty `noise` gives an empty result.
        requireSameCount(n, clean, scheduler);
        MLShapedArray<float> result = uninitialised(n.shape());
        float* out = result.mutableScalars().data();
        const float* z = n.scalars().data();
        for (std::size_t i = 0; i < n.scalarCount(); ++i) out[i] = x[i] + z[i] * sigma;
        noised.push_back(std::move(result));
    }
    return noised;
}

}  // namespace StableDiffusion::schedule
