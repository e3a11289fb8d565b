#version 450
// Concatenation along any axis: viewed as [outer, inner], a's rows of firstWidth words are
// followed by b's rows of secondWidth words.

layout(local_size_x_id = 0) in;

layout(std430, binding = 0) readonly buffer InputA { float a[]; };
layout(std430, binding = 1) readonly buffer InputB { float b[]; };
layout(std430, binding = 2) writeonly buffer Output { float y[]; };

layout(push_constant) uniform Shape {
    uint count, firstWidth, secondWidth;
} p;

#include "elementwise.glsl"

void main() {
    const uint i = elementIndex();
    if (i >= p.count)
        return;
    const uint width = p.firstWidth + p.secondWidth;
    const uint row = i / width, column = i % width;
    y[i] = column < p.firstWidth ? a[row * p.firstWidth + column] : b[row * p.secondWidth + column - p.firstWidth];
}
