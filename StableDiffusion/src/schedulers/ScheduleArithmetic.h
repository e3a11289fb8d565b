#pragma once

// Arithmetic the schedulers share and nobody else needs: checked conversions, the noise-level
// tables, the start step of a partial run, and the element loops that stream over whole latents.

#include <StableDiffusion/Scheduler.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <algorithm>
#include <vector>

namespace StableDiffusion::schedule {

// Nearest integer, halves away from zero; refuses values that are not finite or do not fit.
int roundedToInt(double value, const char* what);
// Integer part (toward zero); refuses values that are not finite or do not fit.
long long truncatedToInt(double value, const char* what);

// alphas = 1 − betas and their running product.
std::vector<float> alphasOf(const std::vector<float>& betas);
std::vector<float> cumulativeProduct(const std::vector<float>& alphas);
// The running product kept in double precision and narrowed entry by entry, as the tensor
// library's cumulative product does on the CPU.
std::vector<float> cumulativeProductInDouble(const std::vector<float>& alphas);

// A zero-terminal-SNR schedule's last product is 0; schedulers that divide by it, or take the
// noise level σ = √((1 − ᾱ) / ᾱ), use this instead (the smallest positive 16-bit float).
inline constexpr float zeroTerminalProduct = 0x1p-24f;

// Integer timesteps for n steps of T training steps, descending: `leading` as the Euler
// schedulers space it (T / n apart, offset 1) and `trailing` (from T − 1 down, T / n apart).
std::vector<int> leadingEulerTimeSteps(int n, int T);
std::vector<int> trailingTimeSteps(int n, int T);

// The denoised sample from a prediction at noise levels alpha and sigma (alpha² + sigma² = 1):
// (x − sigma × ε) / alpha for noise, alpha × x − sigma × v for v.
inline float denoisedFrom(PredictionType prediction, float output, float x, float alpha, float sigma) {
    return prediction == PredictionType::v ? alpha * x - sigma * output : (x - sigma * output) / alpha;
}

// Per-entry noise levels: alpha = √acp, sigma = √(1 − acp), lambda = log alpha − log sigma.
struct NoiseLevels {
    std::vector<float> alpha;
    std::vector<float> sigma;
    std::vector<float> lambda;
};
NoiseLevels noiseLevelsOf(const std::vector<float>& alphasCumProd);
std::vector<float> lambdasOf(const std::vector<float>& alpha, const std::vector<float>& sigma);

// Where a run with `strength` starts: start = n − Int(strength × n).
struct PartialRun {
    long long startStep;
};
PartialRun partialRun(float strength, int inferenceStepCount);

// Position of the first `timeStep` in `timeSteps`, if any.
std::optional<std::size_t> firstIndexOf(const std::vector<int>& timeSteps, int timeStep);

// `minimum` ... `maximumStepCount` inference steps, else unsupportedStepCount: a count far beyond
// the training steps would only build tables of gigabytes before failing.
void requireStepCount(long long stepCount, int minimum, const char* scheduler);
void requireTrainStepCount(int trainStepCount, int minimum, const char* scheduler);
void requireTimeStepWithin(int timeStep, std::size_t tableSize, const char* scheduler);
void requireTimeStepsWithin(const std::vector<int>& timeSteps, int trainStepCount,
                            const char* scheduler, long long stepCount);
void requireSameCount(const MLShapedArray<float>& output, const MLShapedArray<float>& sample,
                      const char* scheduler);

// A fresh array of `shape` whose contents the caller overwrites completely.
MLShapedArray<float> uninitialised(const Shape& shape);

// What a noise-level sampler gives the network at level σ: the sample divided by √(σ² + 1).
MLShapedArray<float> inputAtLevel(const MLShapedArray<float>& sample, float sigma);
// The clean sample plus each noise array times σ, each checked against it.
std::vector<MLShapedArray<float>> noisedAtLevel(const MLShapedArray<float>& clean, std::span<const MLShapedArray<float>> noise,
                                                float sigma, const char* scheduler);

// A weighted sum of many terms runs block by block, so that the partial result stays in L1
// while every term is added and each input is read once.
inline constexpr std::size_t blockSize = 1024;

template <typename Body>
void forEachBlock(std::size_t count, Body&& body) {
    for (std::size_t offset = 0; offset < count; offset += blockSize) {
        body(offset, std::min(blockSize, count - offset));
    }
}

// out[j] = Σ weights[k] × inputs[k][offset + j], rounded exactly as successive single-precision
// a·x + y passes over a zeroed result (the first product is added to +0, which turns −0 into +0).
inline void accumulateTerms(float* __restrict out, std::span<const float> weights,
                            std::span<const float* const> inputs, std::size_t offset, std::size_t length) {
    const float w0 = weights[0];
    const float* __restrict x0 = inputs[0] + offset;
    for (std::size_t j = 0; j < length; ++j) out[j] = w0 * x0[j] + 0.0f;
    for (std::size_t k = 1; k < inputs.size(); ++k) {
        const float w = weights[k];
        const float* __restrict x = inputs[k] + offset;
        for (std::size_t j = 0; j < length; ++j) out[j] = w * x[j] + out[j];
    }
}

}  // namespace StableDiffusion::schedule
