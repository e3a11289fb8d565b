// The step of float32 block attention that turns a group's scores into weights, written once for
// the 8-lane (Float32AttentionKernels.cpp) and the 16-lane (Float32AttentionKernelsAVX512.cpp)
// kernels. `Vector` gives the vector type `V`, its `lanes` (8 or 16), set1, load, store, max, sub,
// largestLane, firstLane, exponential (ExponentialFormula.h) and addInEights(sum, x), which adds
// x's lanes into an 8-lane sum eight at a time in order: a row's weights are summed in the same
// order at either width, so both give the same bits.
//
// No include guard and no namespace of its own: each kernel source includes it inside its
// anonymous namespace after Float32AttentionScratch.h and its `Vector`, so that each keeps its own
// copy compiled for its instructions.

// The sum of eight lanes, always in the same order.
inline float laneSum(__m256 v) {
    __m128 x = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    x = _mm_add_ps(x, _mm_movehl_ps(x, x));
    x = _mm_add_ss(x, _mm_shuffle_ps(x, x, 1));
    return _mm_cvtss_f32(x);
}

// R rows of scores from row g (keyBlock apart, keys past `keys` scoring -infinity) turned into
// weights in place: each row's largest score and sum so far brought up to date, and the factor its
// sums so far are scaled by in this step written to alphas.
template <int R, typename Vector>
inline void weighRows(const AttentionBlockShape& s, const Scratch& scratch, std::int64_t g, bool first, std::int64_t keys,
                      float* scores, float* alphas) {
    const std::int64_t width = (keys + keyPanel - 1) / keyPanel * keyPanel;
    for (int i = 0; i < R; ++i) {
        float* row = scores + i * s.keyBlock;
        auto largest = Vector::set1(-__builtin_inff());
        for (std::int64_t j = 0; j < width; j += Vector::lanes) largest = Vector::max(largest, Vector::load(row + j));
        const float before = scratch.largest[g + i], blockLargest = Vector::largestLane(largest);
        const float now = first || blockLargest > before ? blockLargest : before;
        const auto shift = Vector::set1(now);
        __m256 sum = _mm256_setzero_ps();
        for (std::int64_t j = 0; j < width; j += Vector::lanes) {
            const auto e = Vector::exponential(Vector::sub(Vector::load(row + j), shift));
            Vector::store(row + j, e);
            sum = Vector::addInEights(sum, e);
        }
        const float alpha = first ? 0.0f : Vector::firstLane(Vector::exponential(Vector::set1(before - now)));
        alphas[i] = alpha;
        scratch.sums[g + i] = first ? laneSum(sum) : scratch.sums[g + i] * alpha + laneSum(sum);
        scratch.largest[g + i] = now;
    }
}
