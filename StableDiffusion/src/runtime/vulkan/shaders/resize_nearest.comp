#version 450
// Nearest-neighbour resizing of [planes, height, width] to [planes, outHeight, outWidth], each
// output pixel taking the input pixel at floor(position * in / out), as the CPU path's does.

layout(local_size_x_id = 0) in;

layout(std430, binding = 0) readonly buffer Input { float x[]; };
layout(std430, binding = 1) writeonly buffer Output { float y[]; };

layout(push_constant) uniform Shape {
    uint count, height, width, outHeight, outWidth;
    float scaleY, scaleX;
} p;

#include "elementwise.glsl"

void main() {
    const uint i = elementIndex();
    if (i >= p.count)
        return;
    const uint column = i % p.outWidth;
    const uint row = (i / p.outWidth) % p.outHeight;
    const uint plane = i / (p.outWidth * p.outHeight);
    const uint sourceRow = min(uint(floor(float(row) * p.scaleY)), p.height - 1);
    const uint sourceColumn = min(uint(floor(float(column) * p.scaleX)), p.width - 1);
    y[i] = x[(plane * p.height + sourceRow) * p.width + sourceColumn];
}
