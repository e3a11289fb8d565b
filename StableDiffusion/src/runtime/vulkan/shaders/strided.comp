#version 450
// The graph executor's element-wise kernel: out = f(a, b) over an index space of up to six
// dimensions, each operand read and the output written through its own offset and strides. A
// stride of zero broadcasts, a permuted or sliced view is read in place, and writing through
// strides puts a result into a slice of a larger tensor (concatenation). With SCALAR_B the
// second operand is `alpha`.

layout(constant_id = 0) const uint OPERATION = 0;
layout(constant_id = 1) const uint SCALAR_B = 0;
layout(local_size_x_id = 2) in;

layout(std430, binding = 0) readonly buffer InputA { float a[]; };
layout(std430, binding = 1) readonly buffer InputB { float b[]; };
layout(std430, binding = 2) buffer Output { float y[]; };

layout(push_constant) uniform Shape {
    uint count;
    uint size[6];
    uint aStride[6];
    uint aOffset;
    uint bStride[6];
    uint bOffset;
    uint yStride[6];
    uint yOffset;
    float alpha, beta;
} p;

#include "elementwise.glsl"

// erf to within 1.5e-7 (Abramowitz and Stegun 7.1.26): GLSL has none.
float erfApproximation(float z) {
    const float t = 1.0 / (1.0 + 0.3275911 * abs(z));
    const float poly = t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429))));
    return sign(z) * (1.0 - poly * exp(-z * z));
}

float gelu(float z) { return 0.5 * z * (1.0 + erfApproximation(z * 0.70710678118654752)); }

float sigmoid(float z) { return 1.0 / (1.0 + exp(-z)); }

// GELU's tanh approximation (T5's gated feed-forward), tanh from exp(-2|u|) so that no large
// argument overflows.
float geluTanh(float z) {
    const float u = 0.7978845608028654 * (z + 0.044715 * z * z * z);
    const float e = exp(-2.0 * abs(u));
    return 0.5 * z * (1.0 + sign(u) * (1.0 - e) / (1.0 + e));
}

float power(float base, float exponent) {
    if (exponent == 2.0)
        return base * base;
    if (exponent == 1.0)
        return base;
    if (exponent == 0.5)
        return sqrt(base);
    const float magnitude = pow(abs(base), exponent);
    if (base >= 0.0)
        return magnitude;
    // A negative base has a real power only at whole exponents.
    if (floor(exponent) != exponent)
        return uintBitsToFloat(0x7fc00000u);
    return mod(exponent, 2.0) == 1.0 ? -magnitude : magnitude;
}

float apply(float x, float o) {
    switch (OPERATION) {
    case 0: return x;
    case 1: return x + p.alpha * o;
    case 2: return x - p.alpha * o;
    case 3: return x * o;
    case 4: return x / o;
    case 5: return p.alpha * x + p.beta;
    case 6: return x * sigmoid(x);
    case 7: return gelu(x);
    case 8: return sigmoid(x);
    case 9: return tanh(x);
    case 10: return exp(x);
    case 11: return sin(x);
    case 12: return cos(x);
    case 13: return log(x);
    case 14: return sqrt(x);
    case 15: return inversesqrt(x);
    case 16: return max(x, 0.0);
    case 17: return abs(x);
    case 18: return power(x, p.alpha);
    case 19: return min(max(x, p.alpha), p.beta);
    case 20: return x > o ? 1.0 : 0.0;
    case 21: return x < o ? 1.0 : 0.0;
    case 22: return x >= o ? 1.0 : 0.0;
    case 23: return x <= o ? 1.0 : 0.0;
    case 24: return x == o ? 1.0 : 0.0;
    case 25: return x != o ? 1.0 : 0.0;
    case 26: return p.alpha;
    case 27: return max(x, o);
    case 28: return min(x, o);
    case 29: return x * gelu(o);
    case 30: return p.alpha * x + p.beta * o;
    case 31: return power(x, o);
    case 32: return 1.0 / x;
    case 34: return geluTanh(x);
    }
    return x;
}

void main() {
    const uint i = elementIndex();
    if (i >= p.count)
        return;
    uint rest = i;
    uint ia = p.aOffset, ib = p.bOffset, iy = p.yOffset;
    for (int d = 5; d >= 0; --d) {
        const uint index = rest % p.size[d];
        rest /= p.size[d];
        ia += index * p.aStride[d];
        ib += index * p.bStride[d];
        iy += index * p.yStride[d];
    }
    const float other = SCALAR_B != 0 ? p.alpha : b[ib];
    if (OPERATION == 33) {
        // Where the condition holds, a replaces what the output holds.
        if (other != 0.0)
            y[iy] = a[ia];
        return;
    }
    y[iy] = apply(a[ia], other);
}
