/*
 * Multiplies out the stored factors of one LoRA module into the full change for its weight. The
 * shape check works on extents alone and runs before any factor is converted, so products are
 * formed only from factors that fit. Each factor is then widened to 32-bit floats, tested for NaN
 * and infinity, combined as the module's form asks, and scaled. The check and the computation
 * branch on the same forms and parts, so a change to one needs the matching change in the other.
 */
#include "adapters/ModuleDelta.h"

#include <initializer_list>
#include <tuple>

namespace StableDiffusion::adapters {

using Kind = LoRAError::Kind;

namespace {

// Never returns, so the checks that call it can carry on as if their condition held.
[[noreturn]] void misfit(const AdapterModule& module, const std::vector<std::int64_t>& shape) {
    std::string dims;
    for (const auto d : shape) dims += (dims.empty() ? "" : " x ") + std::to_string(d);
    throw LoRAError(Kind::shapeMismatch, "The LoRA's module \"" + module.displayName() + "\" does not fit the model's weight of " + dims);
}

// Products of extents from the file, bounded far above any weight of a model: -1 past the bound
// (which then fits nothing), never an overflow.
constexpr std::int64_t largestCount = std::int64_t(1) << 40;

// Dividing the bound avoids the overflow that multiplying first could cause: with a count of 2^30
// and a factor of 2^11, the limit is 2^29, so the result is -1.
std::int64_t product(std::initializer_list<std::int64_t> factors) {
    std::int64_t count = 1;
    for (const std::int64_t f : factors) {
        if (f < 0 || count < 0 || (f != 0 && count > largestCount / f)) return -1;
        count *= f;
    }
    return count;
}

// The running count goes back in as a factor, so a -1 carries through to the end. With no extents
// left the count is 1, which makes a one-dimensional weight a single column.
std::int64_t countOf(const std::vector<std::int64_t>& shape, std::size_t from = 0) {
    std::int64_t count = 1;
    for (std::size_t i = from; i < shape.size(); ++i) count = product({count, shape[i]});
    return count;
}

// rows x columns of a factor, all dimensions after the first taken as columns.
std::pair<std::int64_t, std::int64_t> matrix(const weights::SafeTensor& t) {
    // A scalar counts as 1 x 1. A convolution factor of [4, 320, 3, 3] gives 4 rows and 2880
    // columns.
    if (t.shape.empty()) return {1, 1};
    return {t.shape[0], countOf(t.shape, 1)};
}

// A factor already in 32-bit floats is not copied by `to`, so the result may still point into the
// file's bytes: it must not be written to or outlive them.
at::Tensor floats(const weights::SafeTensor& t) {
    at::ScalarType type = at::kFloat;
    if (t.type == weights::SafeTensorsDType::F16) type = at::kHalf;
    if (t.type == weights::SafeTensorsDType::BF16) type = at::kBFloat16;
    return at::from_blob(const_cast<std::byte*>(t.bytes.data()), t.shape, at::TensorOptions().dtype(type)).to(at::kFloat);
}

// The Tucker form of a convolution's change: a core over the kernel, a factor on each side.
// `core` [a, b, kh, kw], `in` [b, columns], `out` [a, rows] -> [rows, columns, kh, kw].
at::Tensor tucker(const at::Tensor& core, const at::Tensor& in, const at::Tensor& out) {
    return at::einsum("ijkl,jr,ip->prkl", {core, in, out}).contiguous();
}

// Both factors have their rank first, so the weight's rows are matched with the columns of `out`.
bool fitsTucker(const weights::SafeTensor& core, const weights::SafeTensor& in, const weights::SafeTensor& out,
                std::int64_t rows, std::int64_t columnsTimesKernel) {
    if (core.shape.size() != 4) return false;
    const auto [inRank, columns] = matrix(in);
    const auto [outRank, outRows] = matrix(out);
    return core.shape[0] == outRank && core.shape[1] == inRank && outRows == rows &&
           product({columns, core.shape[2], core.shape[3]}) == columnsTimesKernel;
}

}  // namespace

void checkDeltaShape(const AdapterModule& module, const std::vector<std::int64_t>& shape) {
    if (shape.empty()) misfit(module, shape);
    const std::int64_t rows = shape[0];
    const std::int64_t rest = countOf(shape, 1);
    if (rows < 1 || rest < 1) misfit(module, shape);
    // `p` dereferences without a test, so a part that may be absent is asked for through
    // `module.part` first.
    const auto& p = [&](Part role) -> const weights::SafeTensor& { return *module.part(role); };
    switch (module.form) {
        case Form::lowRank: {
            // For a weight of [640, 320, 3, 3], `rest` is 2880: down [4, 320, 3, 3] and up [640,
            // 4, 1, 1] fit, with rank 4 on both sides.
            const auto [rank, columns] = matrix(p(Part::down));
            const auto [upRows, upRank] = matrix(p(Part::up));
            if (upRows != rows) misfit(module, shape);
            if (module.part(Part::mid)) {
                // The Tucker form: up [rows, upRank], mid [upRank, rank, kh, kw], down [rank, columns].
                const auto& mid = p(Part::mid);
                if (mid.shape.size() != 4 || mid.shape[0] != upRank || mid.shape[1] != rank ||
                    product({columns, mid.shape[2], mid.shape[3]}) != rest) {
                    misfit(module, shape);
                }
            } else if (upRank != rank || columns != rest) {
                misfit(module, shape);
            }
            return;
        }
        case Form::hadamard: {
            // The two halves are multiplied element by element, so each must make the whole weight
            // by itself. The `a` factor is [rank, rows] beside a core but [rows, rank] without
            // one.
            for (const auto& [a, b, t] : {std::tuple{Part::w1a, Part::w1b, Part::t1}, std::tuple{Part::w2a, Part::w2b, Part::t2}}) {
                if (module.part(t)) {
                    if (!fitsTucker(p(t), p(b), p(a), rows, rest)) misfit(module, shape);
                } else {
                    const auto [aRows, aRank] = matrix(p(a));
                    const auto [bRank, bColumns] = matrix(p(b));
                    if (aRows != rows || aRank != bRank || bColumns != rest) misfit(module, shape);
                }
            }
            return;
        }
        // The Kronecker product of a x b and c x d is ac x bd: w1 [8, 8] with w2 [40, 96] fits a
        // weight of 320 x 768.
        case Form::kronecker: {
            std::int64_t a, b;
            if (module.part(Part::w1)) {
                if (p(Part::w1).shape.size() != 2) misfit(module, shape);
                a = p(Part::w1).shape[0];
                b = p(Part::w1).shape[1];
            } else {
                const auto [aRows, aRank] = matrix(p(Part::w1a));
                const auto [bRank, bColumns] = matrix(p(Part::w1b));
                if (aRank != bRank) misfit(module, shape);
                a = aRows;
                b = bColumns;
            }
            std::int64_t c, d;
            if (module.part(Part::w2)) {
                const auto [w2Rows, w2Columns] = matrix(p(Part::w2));
                c = w2Rows;
                d = w2Columns;
            } else if (module.part(Part::t2)) {
                const auto& core = p(Part::t2);
                const auto [inRank, columns] = matrix(p(Part::w2b));
                const auto [outRank, outRows] = matrix(p(Part::w2a));
                if (core.shape.size() != 4 || core.shape[0] != outRank || core.shape[1] != inRank) misfit(module, shape);
                c = outRows;
                d = product({columns, core.shape[2], core.shape[3]});
            } else {
                const auto [aRows, aRank] = matrix(p(Part::w2a));
                const auto [bRank, bColumns] = matrix(p(Part::w2b));
                if (aRank != bRank) misfit(module, shape);
                c = aRows;
                d = bColumns;
            }
            // An extent product past the bound arrives here as -1 and is refused.
            if (a <= 0 || c <= 0 || b <= 0 || d <= 0 || product({a, c}) != rows || product({b, d}) != rest) misfit(module, shape);
            return;
        }
    }
}

at::Tensor moduleDelta(const AdapterModule& module, const std::vector<std::int64_t>& shape, double weight) {
    checkDeltaShape(module, shape);
    const auto notFinite = [&](const std::string& what) {
        throw LoRAError(Kind::damaged, "The LoRA's module \"" + module.displayName() + "\" " + what + "; it is not applied");
    };
    // Testing each factor, and not just the result, lets the message name the tensor at fault.
    const auto f = [&](Part role) {
        const weights::SafeTensor& stored = *module.part(role);
        at::Tensor value = floats(stored);
        if (!at::isfinite(value).all().item<bool>()) notFinite("holds NaN or infinity in \"" + stored.name + "\"");
        return value;
    };
    const auto flat = [&](Part role) { return f(role).flatten(1); };
    at::Tensor delta;
    try {
        switch (module.form) {
            case Form::lowRank:
                if (module.part(Part::mid)) {
                    // `up` is stored as [rows, rank], while `tucker` wants the rank first, hence
                    // the transpose.
                    delta = tucker(f(Part::mid), flat(Part::down), flat(Part::up).t());
                } else {
                    delta = at::mm(flat(Part::up), flat(Part::down));
                }
                break;
            case Form::hadamard: {
                const auto factor = [&](Part a, Part b, Part t) {
                    return module.part(t) ? tucker(f(t), flat(b), flat(a)) : at::mm(flat(a), flat(b)).reshape(shape);
                };
                // Both halves take the weight's shape before multiplying, so one with a core and
                // one without still line up element by element.
                delta = factor(Part::w1a, Part::w1b, Part::t1).reshape(shape) * factor(Part::w2a, Part::w2b, Part::t2).reshape(shape);
                break;
            }
            case Form::kronecker: {
                at::Tensor w1 = module.part(Part::w1) ? f(Part::w1) : at::mm(flat(Part::w1a), flat(Part::w1b));
                at::Tensor w2 = module.part(Part::w2) ? f(Part::w2)
                                : module.part(Part::t2) ? tucker(f(Part::t2), flat(Part::w2b), flat(Part::w2a))
                                                        : at::mm(flat(Part::w2a), flat(Part::w2b));
                // Torch pads the smaller operand with leading dimensions, which would set w1
                // against the kernel. As [8, 8, 1, 1] with w2 [80, 40, 3, 3] it gives [640, 320,
                // 3, 3].
                if (w2.dim() == 4) w1 = w1.unsqueeze(2).unsqueeze(3);
                delta = at::kron(w1, w2);
                break;
            }
        }
        delta = delta.reshape(shape);
    } catch (const c10::Error&) {
        // The shapes were checked; whatever else torch finds wrong is still the file's fault.
        misfit(module, shape);
    }
    const std::int64_t rank = module.rank();
    // Alpha 8 at rank 16 scales by 0.5, and a weight of 0.8 makes that 0.4. Without an alpha, or
    // with rank 0, only the weight applies.
    const double scale = module.alpha && rank > 0 ? *module.alpha / static_cast<double>(rank) : 1.0;
    delta.mul_(scale * weight);
    // Finite factors can still overflow once multiplied: 1e30 times 1e30 is past the float range.
    if (!at::isfinite(delta).all().item<bool>()) notFinite("changes its weight by more than a 32-bit float holds");
    return delta;
}

}  // namespace StableDiffusion::adapters
