#pragma once

// The noise the SDE samplers add between two levels, drawn as k-diffusion's Brownian-tree noise
// sampler draws it from torchsde's BrownianTree: a Brownian motion over σ fixed by one seed, which
// answers any interval the same whatever was asked before, so that a step's noise does not depend
// on how many steps came before it.
//
// The tree is the dyadic one over [σ_min, σ_max] with every time rounded to six decimals. Each
// node's two halves are drawn from its increment W and one standard normal array z seeded for the
// node: the left half is W·a/h + √(a·b/h)·z (a, b the halves' lengths, h the node's), the right W
// minus that. The seeds come from NumPy's SeedSequence over the entropy and the node's place in
// the tree; each array is a fresh 32-bit float draw of the element count from that seed. Every
// multiply and add is rounded where PyTorch rounds it, so the values are PyTorch's.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace StableDiffusion {

enum class StableDiffusionRNG;

// NumPy's SeedSequence (numpy.random.SeedSequence): the entropy and spawn key, as 32-bit words,
// hash-mixed into a pool of words from which any number of state words are generated.
class SeedSequence {
public:
    // `spawnKey` holds whole numbers given as little-endian 32-bit words each (a number of 0 is
    // one word 0); NumPy pads the entropy with zeros to the pool's size when a spawn key is given.
    explicit SeedSequence(std::uint64_t entropy, std::span<const std::vector<std::uint32_t>> spawnKey = {},
                          std::size_t poolSize = 4);

    std::vector<std::uint32_t> generateState(std::size_t wordCount) const;

    // A whole number as NumPy splits it into 32-bit words: the lowest first, none beyond the highest
    // set one (0 gives one word).
    static std::vector<std::uint32_t> words(std::uint64_t value);

private:
    std::vector<std::uint32_t> pool_;
};

// Python's round(x, 6): the double nearest the decimal that x, exactly, rounds to at six places
// (halves to even).
double roundToSixDecimals(double x);

// torchsde's BrownianTree (torchsde.BrownianTree with its defaults: tol 1e-6, pool size 24, the
// dyadic "halfway" tree, no Lévy area) over [t0, t1] with `entropy`, each value an array of
// `count` floats; `draw(seed, count)` is its normal draw.
class BrownianTree {
public:
    using NormalDraw = std::function<std::vector<float>(std::uint32_t seed, std::size_t count)>;

    BrownianTree(double t0, double t1, std::uint64_t entropy, std::size_t count, NormalDraw draw);
    ~BrownianTree();
    BrownianTree(const BrownianTree&) = delete;
    BrownianTree& operator=(const BrownianTree&) = delete;

    // W(tb) − W(ta), ta ≤ tb, as tree(ta, tb) answers it: times outside [t0, t1] are taken at its
    // ends, and an empty interval (also one whose ends round alike) gives zeros.
    std::vector<float> increment(double ta, double tb);

    std::size_t count() const { return count_; }
    double start() const;
    double end() const;

private:
    struct Node;
    const std::vector<float>& valueOf(Node& node);
    void locate(Node& node, double ta, double tb, std::vector<Node*>& out);
    void split(Node& node);
    void remember(Node& node, std::vector<float> value);

    std::uint64_t entropy_;
    std::size_t count_;
    NormalDraw draw_;
    std::unique_ptr<Node> root_;
    // The values computed last, the most recent at the back; the root's is kept apart.
    std::vector<Node*> cached_;
};

// A standard normal array of 32-bit floats from a generator seeded afresh with `seed`: PyTorch's
// CPU torch.randn, or (for runs whose noise is the NVIDIA-style Philox source) the web UI's
// Philox draw of the same seed.
std::vector<float> brownianNodeDraw(StableDiffusionRNG rng, std::uint32_t seed, std::size_t count);

// k-diffusion's BrownianTreeNoiseSampler for one run: the tree over the run's levels from
// `sigmaMin` (the lowest above 0) to `sigmaMax`, seeded with the run's seed, and shared by the
// run's images. As ComfyUI runs a batch from one seed, one tree holds every image's values, image
// i the i-th block; a run of one image is also the web UI's, whose trees are one per image seed.
// The tree is made at the first draw, when the images' size is known. Thread-safe.
class BrownianNoise {
public:
    BrownianNoise(float sigmaMin, float sigmaMax, std::uint64_t seed, std::size_t imageCount,
                  BrownianTree::NormalDraw draw);

    // The noise image `image` (of `count` values) takes between the levels `from` and `to`:
    // (W(to) − W(from)) / √|to − from|, in 32-bit floats as k-diffusion computes it.
    std::vector<float> between(float from, float to, std::size_t image, std::size_t count);

    float sigmaMin() const { return sigmaMin_; }
    float sigmaMax() const { return sigmaMax_; }

private:
    float sigmaMin_;
    float sigmaMax_;
    std::uint64_t seed_;
    std::size_t imageCount_;
    BrownianTree::NormalDraw draw_;
    std::mutex mutex_;
    std::unique_ptr<BrownianTree> tree_;
    // The last interval's values for every image: the images of a run ask in turn.
    std::optional<std::pair<float, float>> lastInterval_;
    std::vector<float> lastValues_;
};

}  // namespace StableDiffusion
