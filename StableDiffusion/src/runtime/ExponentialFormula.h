// e^x as every float32 kernel of the runtime computes it (softmax, GELU), written once for any
// vector width: e^x = 2^n e^r with n = round(x log2 e) and r = x - n ln 2 (ln 2 in two parts, so
// that r keeps its precision), e^r by the Cephes single-precision polynomial, then 2^n applied.
// x is held to [-87.34, 88] first, so that 2^n stays a normal number (e^88 at the top, no
// infinity); below -87.34 the result is 0 (e^x is under the smallest normal float there), -inf
// included. The clamps keep a NaN (max and min return their second operand for one), and a NaN
// fails the underflow test, so it comes out NaN.
//
// `Vector` gives the vector type `V`, a mask type `Mask`, and set1, max, min, add, mul, fmadd,
// fnmadd, roundNearest, below (x < y, lanes as a mask), powerOfTwoTimes(p, n) (p 2^n rounded
// once, n integral and 2^n normal) and zeroWhere(mask, x). Every lane goes through the same
// operations at any width, so 8-lane and 16-lane kernels give the same bits.
//
// No include guard and no namespace of its own: each kernel source includes it inside its
// anonymous namespace (AVX2Exponential.h for the AVX2 ones), after defining its `Vector`, so that
// each keeps its own copy compiled for its instructions and the linker never trades one for the
// other.

template <typename Vector>
inline typename Vector::V exponentialOf(typename Vector::V x) {
    const auto lowest = Vector::set1(-87.336544f);
    const auto underflow = Vector::below(x, lowest);
    x = Vector::min(Vector::set1(88.0f), Vector::max(lowest, x));
    const auto n = Vector::roundNearest(Vector::mul(x, Vector::set1(1.44269504088896341f)));
    auto r = Vector::fnmadd(n, Vector::set1(0.693359375f), x);
    r = Vector::fnmadd(n, Vector::set1(-2.12194440e-4f), r);
    auto p = Vector::set1(1.9875691500e-4f);
    p = Vector::fmadd(p, r, Vector::set1(1.3981999507e-3f));
    p = Vector::fmadd(p, r, Vector::set1(8.3334519073e-3f));
    p = Vector::fmadd(p, r, Vector::set1(4.1665795894e-2f));
    p = Vector::fmadd(p, r, Vector::set1(1.6666665459e-1f));
    p = Vector::fmadd(p, r, Vector::set1(5.0000001201e-1f));
    p = Vector::fmadd(p, Vector::mul(r, r), Vector::add(r, Vector::set1(1.0f)));
    return Vector::zeroWhere(underflow, Vector::powerOfTwoTimes(p, n));
}
