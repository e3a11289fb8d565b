/*
 * Samples Brownian motion over a time range as a binary tree grown on demand, so that increments
 * over different sub-intervals agree with one another. An increment is clamped and rounded, the
 * descent from the root splits nodes until whole nodes cover it, and their values are summed. A
 * missing value is derived from its parent's by a seeded draw, so the bounded cache may drop it
 * and have it made again. BrownianNoise keeps one tree behind a mutex and scales its increments to
 * unit variance, handing each image its slice.
 */
#include <StableDiffusion/BrownianTree.h>

#include <StableDiffusion/PipelineOptions.h>
#include <StableDiffusion/RandomSource.h>

#include "runtime/TorchNormals.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace StableDiffusion {

namespace {

// torchsde's BrownianTree defaults.
constexpr std::size_t poolSize = 24;
// The most values kept besides the root's, as torchsde's cache holds 45 intervals.
constexpr std::size_t cacheSize = 45;
// Far deeper than any schedule needs (a range of 10⁴ to a millionth is 34 levels); a split that
// rounding cannot make smaller ends the descent with an error instead of running forever.
constexpr int deepest = 200;

// 2 × key + bit over a whole number held as little-endian 32-bit words.
std::vector<std::uint32_t> childKey(const std::vector<std::uint32_t>& key, bool right) {
    std::vector<std::uint32_t> out(key.size());
    std::uint32_t carry = right ? 1u : 0u;
    for (std::size_t i = 0; i < key.size(); ++i) {
        out[i] = (key[i] << 1) | carry;
        carry = key[i] >> 31;
    }
    // The key grows by a word only when the top bit spills over: {0x80000000} becomes {0, 1} for a
    // left child and {1, 1} for a right one.
    if (carry) out.push_back(carry);
    return out;
}

}  // namespace

struct BrownianTree::Node {
    double start;
    double end;
    // Non-owning: the parent holds this node through left or right, so node addresses stay fixed
    // while the tree lives, which the pointers in cached_ rely on.
    Node* parent = nullptr;
    bool isLeft = false;
    // The path from the root as bits, right being 1. Left children of the root's line all keep key
    // 0, so only the depth tells their seeds apart.
    std::vector<std::uint32_t> spawnKey{0u};
    int depth = 0;
    // Set once the node is split.
    std::optional<double> midway;
    // Seeds the draw that divides this node's value between its children, not the node's own
    // value.
    std::uint32_t wSeed = 0;
    std::unique_ptr<Node> left, right;
    // Empty when not yet computed or dropped from the cache. The root's is set in the constructor
    // and never enters cached_, so it is never dropped.
    std::optional<std::vector<float>> value;
};

BrownianTree::BrownianTree(double t0, double t1, std::uint64_t entropy, std::size_t count, NormalDraw draw)
    : entropy_(entropy), count_(count), draw_(std::move(draw)) {
    if (!std::isfinite(t0) || !std::isfinite(t1) || !(t0 < t1)) {
        throw std::invalid_argument("a Brownian tree spans an interval from a lower to a higher finite time");
    }
    if (!draw_) throw std::invalid_argument("a Brownian tree needs a normal draw");
    root_ = std::make_unique<Node>();
    root_->start = roundToSixDecimals(t0);
    root_->end = roundToSixDecimals(t1);
    const std::uint32_t initialW = SeedSequence(entropy, {}, poolSize).generateState(3)[0];
    std::vector<float> w = draw_(initialW, count_);
    // Standard normals times the root of the length have a variance equal to the length: a span of
    // 4 scales by 2.
    const auto scale = static_cast<float>(std::sqrt(t1 - t0));
    for (float& v : w) v = v * scale;
    root_->value = std::move(w);
}

BrownianTree::~BrownianTree() = default;

double BrownianTree::start() const { return root_->start; }
double BrownianTree::end() const { return root_->end; }

void BrownianTree::split(Node& node) {
    if (node.depth >= deepest) throw std::runtime_error("the Brownian tree cannot divide its interval any further");
    const double halfway = 0.5 * (node.end + node.start);
    // Rounded like the query times, so that locate can compare boundaries for exact equality.
    node.midway = roundToSixDecimals(halfway);
    const std::vector<std::uint32_t> depthWords = SeedSequence::words(static_cast<std::uint64_t>(node.depth));
    const std::vector<std::uint32_t> spawn[2] = {node.spawnKey, depthWords};
    // The seed rests on entropy, path and depth alone, so the order of queries does not change the
    // tree.
    node.wSeed = SeedSequence(entropy_, spawn, poolSize).generateState(4)[0];
    for (const bool isLeft : {true, false}) {
        auto child = std::make_unique<Node>();
        child->start = isLeft ? node.start : *node.midway;
        child->end = isLeft ? *node.midway : node.end;
        child->parent = &node;
        child->isLeft = isLeft;
        child->spawnKey = childKey(node.spawnKey, !isLeft);
        child->depth = node.depth + 1;
        (isLeft ? node.left : node.right) = std::move(child);
    }
}

// Appends the nodes that exactly cover ta to tb, from left to right. It needs ta < tb within the
// node. With a root of 0 to 8, the query 2 to 6 yields the nodes 2 to 4 and 4 to 6.
void BrownianTree::locate(Node& node, double ta, double tb, std::vector<Node*>& out) {
    if (ta == node.start && tb == node.end) {
        out.push_back(&node);
        return;
    }
    if (!node.midway) split(node);
    const double middle = *node.midway;
    if (tb <= middle) {
        locate(*node.left, ta, tb, out);
    } else if (ta >= middle) {
        locate(*node.right, ta, tb, out);
    } else {
        locate(*node.left, ta, middle, out);
        locate(*node.right, middle, tb, out);
    }
}

// Eviction goes by when a value was made, not when it was last read: valueOf returns a kept value
// without moving it in the list.
void BrownianTree::remember(Node& node, std::vector<float> value) {
    node.value = std::move(value);
    // A second entry for the same node would let the older one evict a value that the newer still
    // counts.
    cached_.erase(std::remove(cached_.begin(), cached_.end(), &node), cached_.end());
    cached_.push_back(&node);
    if (cached_.size() > cacheSize) {
        cached_.front()->value.reset();
        cached_.erase(cached_.begin());
    }
}

// Climbs to the nearest ancestor that still has a value, at the latest the root, then fills in
// downwards. The reference holds only until a later call evicts the value.
const std::vector<float>& BrownianTree::valueOf(Node& node) {
    if (node.value) return *node.value;
    Node& parent = *node.parent;
    const std::vector<float>& w = valueOf(parent);
    // The parent's value stays while its children are made: they are remembered after it.
    const std::vector<float> parentW = w;
    const double hReciprocal = 1.0 / (parent.end - parent.start);
    const double leftDiff = *parent.midway - parent.start;
    const double rightDiff = parent.end - *parent.midway;
    // The Brownian bridge: given the parent's increment, the left part has its proportional share
    // as mean and this variance. For 0 to 4 split at 2 that is half the parent's value and 2 × 2 /
    // 4 = 1.
    const double variance = leftDiff * rightDiff * hReciprocal;
    const std::vector<float> z = draw_(parent.wSeed, count_);
    if (z.size() != count_) throw std::logic_error("a Brownian tree's draw gave the wrong number of values");
    const auto a = static_cast<float>(leftDiff);
    const auto b = static_cast<float>(hReciprocal);
    const auto spread = static_cast<float>(std::sqrt(variance));
    std::vector<float> left(count_), right(count_);
    for (std::size_t i = 0; i < count_; ++i) {
        // Regrouping this product could change the float rounding and so the noise.
        const float mean = a * parentW[i] * b;
        left[i] = mean + spread * z[i];
        // Taking the remainder makes the two halves add up to the parent, up to float rounding.
        right[i] = parentW[i] - left[i];
    }
    // Both halves come from the one draw; the sibling is remembered too.
    Node& sibling = node.isLeft ? *parent.right : *parent.left;
    remember(sibling, node.isLeft ? std::move(right) : std::move(left));
    // Remembered after the sibling, so the requested value is the later of the two to be evicted.
    remember(node, node.isLeft ? std::move(left) : std::move(right));
    return *node.value;
}

std::vector<float> BrownianTree::increment(double ta, double tb) {
    // Written as a negation so that NaN is refused too.
    if (!(ta <= tb)) throw std::invalid_argument("a Brownian increment runs from the earlier time to the later");
    ta = std::clamp(ta, root_->start, root_->end);
    tb = std::clamp(tb, root_->start, root_->end);
    if (ta == tb) return std::vector<float>(count_, 0.0f);
    ta = roundToSixDecimals(ta);
    tb = roundToSixDecimals(tb);
    // Closer than the tree resolves: torchsde never ends its search there; nothing moves.
    if (ta == tb) return std::vector<float>(count_, 0.0f);
    std::vector<Node*> pieces;
    locate(*root_, ta, tb, pieces);
    // A copy, since computing later pieces may evict this one.
    std::vector<float> sum = valueOf(*pieces.front());
    for (std::size_t k = 1; k < pieces.size(); ++k) {
        const std::vector<float>& w = valueOf(*pieces[k]);
        for (std::size_t i = 0; i < count_; ++i) sum[i] = sum[i] + w[i];
    }
    return sum;
}

std::vector<float> brownianNodeDraw(StableDiffusionRNG rng, std::uint32_t seed, std::size_t count) {
    if (rng == StableDiffusionRNG::nvidiaRNG) {
        // A fresh source at offset 0 on each call makes the result depend on seed and count alone,
        // which recomputing a dropped value requires.
        NvRandomSource source(seed, 0);
        const std::vector<double> values = source.normalArray(count, 0.0, 1.0);
        return std::vector<float>(values.begin(), values.end());
    }
    return runtime::torchNormals(seed, count);
}

BrownianNoise::BrownianNoise(float sigmaMin, float sigmaMax, std::uint64_t seed, std::size_t imageCount,
                             BrownianTree::NormalDraw draw)
    : sigmaMin_(sigmaMin), sigmaMax_(sigmaMax), seed_(seed), imageCount_(imageCount), draw_(std::move(draw)) {
    if (imageCount_ == 0) throw std::invalid_argument("Brownian noise serves at least one image");
}

std::vector<float> BrownianNoise::between(float from, float to, std::size_t image, std::size_t count) {
    if (image >= imageCount_) throw std::out_of_range("Brownian noise: no such image in the run");
    const std::lock_guard lock(mutex_);
    // Built at the first call, when the latent size becomes known. One tree covers the whole
    // batch: with 4 images of 100 values, image 2 gets values 200 to 299.
    if (!tree_) {
        tree_ = std::make_unique<BrownianTree>(sigmaMin_, sigmaMax_, seed_, count * imageCount_, draw_);
    } else if (tree_->count() != count * imageCount_) {
        throw std::invalid_argument("Brownian noise: every draw of a run is of the run's latent size");
    }
    // Images asking for the same step share one batch-wide increment; only a change of interval
    // queries the tree again.
    if (!lastInterval_ || lastInterval_->first != from || lastInterval_->second != to) {
        const bool descending = to < from;
        std::vector<float> w = tree_->increment(descending ? to : from, descending ? from : to);
        const float length = std::sqrt(std::fabs(to - from));
        // Between equal levels nothing moves (k-diffusion would divide 0 by 0 there).
        if (length > 0.0f) {
            // Going from 9 down to 5, the increment over 5 to 9 has variance 4, so it is negated
            // and divided by 2.
            for (float& v : w) v = (descending ? -v : v) / length;
        }
        lastValues_ = std::move(w);
        lastInterval_ = std::pair{from, to};
    }
    const auto first = lastValues_.begin() + static_cast<std::ptrdiff_t>(image * count);
    return std::vector<float>(first, first + static_cast<std::ptrdiff_t>(count));
}

}  // namespace StableDiffusion
