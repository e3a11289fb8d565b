#version 450
// Nearest-neighbour upsampling by two of [planes, height, width]: each output pixel copies the
// input pixel it falls in.

layout(local_size_x_id = 0) in;

layout(std430, binding = 0) readonly buffer Input { float x[]; };
layout(std430, binding = 1) writeonly buffer Output { float y[]; };

layout(push_constant) uniform Shape {
    uint count, height, width;
} p;

#include "elementwise.glsl"

void main() {
    const uint i = elementIndex();
    if (i >= p.count)
        return;
    const uint outWidth = 2 * p.width;
    const uint plane = i / (4 * p.height * p.width);
    const uint within = i % (4 * p.height * p.width);
    const uint oy = within / outWidth, ox = within % outWidth;
    y[i] = x[(plane * p.height + oy / 2) * p.width + ox / 2];
}
