#version 450
// out = a (op) b, with b broadcast: element i of a meets b[(i / repeat) % period]. The same
// shape is repeat 1, period count; a bias over the last dimension repeat 1, period width; a
// per-channel value of [images, channels, pixels] repeat pixels, period channels.

layout(constant_id = 0) const uint OPERATION = 0;  // 0 add, 1 multiply
layout(local_size_x_id = 1) in;

layout(std430, binding = 0) readonly buffer InputA { float a[]; };
layout(std430, binding = 1) readonly buffer InputB { float b[]; };
layout(std430, binding = 2) writeonly buffer Output { float y[]; };

layout(push_constant) uniform Shape {
    uint count, repeat, period;
} p;

#include "elementwise.glsl"

void main() {
    const uint i = elementIndex();
    if (i >= p.count)
        return;
    const float other = b[(i / p.repeat) % p.period];
    y[i] = OPERATION == 0 ? a[i] + other : a[i] * other;
}
