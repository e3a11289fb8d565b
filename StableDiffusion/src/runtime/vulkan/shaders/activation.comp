#version 450
// Activations: GELU (the exact, erf form), SiLU, and GEGLU, which reads rows of 2 * width (the
// value, then the gate) and writes value * GELU(gate) in rows of width.

layout(constant_id = 0) const uint OPERATION = 0;  // 0 GELU, 1 SiLU, 2 GEGLU
layout(local_size_x_id = 1) in;

layout(std430, binding = 0) readonly buffer Input { float x[]; };
layout(std430, binding = 1) writeonly buffer Output { float y[]; };

layout(push_constant) uniform Shape {
    uint count, width;
} p;

#include "elementwise.glsl"

// erf to within 1.5e-7 (Abramowitz and Stegun 7.1.26): GLSL has none.
float erfApproximation(float z) {
    const float t = 1.0 / (1.0 + 0.3275911 * abs(z));
    const float poly = t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429))));
    return sign(z) * (1.0 - poly * exp(-z * z));
}

float gelu(float z) {
    return 0.5 * z * (1.0 + erfApproximation(z * 0.70710678118654752));
}

void main() {
    const uint i = elementIndex();
    if (i >= p.count)
        return;
    if (OPERATION == 0) {
        y[i] = gelu(x[i]);
    } else if (OPERATION == 1) {
        y[i] = x[i] / (1.0 + exp(-x[i]));
    } else {
        const uint row = i / p.width, column = i % p.width;
        y[i] = x[row * 2 * p.width + column] * gelu(x[row * 2 * p.width + p.width + column]);
    }
}
