#version 450
// Constant padding of [planes, height, width] by rows above and columns to the left (and the
// rest below and to the right) into [planes, outHeight, outWidth].

layout(local_size_x_id = 0) in;

layout(std430, binding = 0) readonly buffer Input { float x[]; };
layout(std430, binding = 1) writeonly buffer Output { float y[]; };

layout(push_constant) uniform Shape {
    uint count, height, width, outHeight, outWidth;
    int top, left;
    float value;
} p;

#include "elementwise.glsl"

void main() {
    const uint i = elementIndex();
    if (i >= p.count)
        return;
    const int column = int(i % p.outWidth) - p.left;
    const int row = int((i / p.outWidth) % p.outHeight) - p.top;
    const uint plane = i / (p.outWidth * p.outHeight);
    const bool inside = row >= 0 && column >= 0 && row < int(p.height) && column < int(p.width);
    y[i] = inside ? x[(plane * p.height + uint(row)) * p.width + uint(column)] : p.value;
}
