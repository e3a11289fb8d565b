#version 450
// Softmax over the last dimension, one workgroup per row: the row's maximum is subtracted first so
// no exponential overflows.

layout(local_size_x_id = 0) in;

layout(std430, binding = 0) readonly buffer Input { float x[]; };
layout(std430, binding = 1) writeonly buffer Output { float y[]; };

layout(push_constant) uniform Shape {
    uint rows, width;
} p;

#include "reduce.glsl"

void main() {
    const uint row = rowIndex();
    if (row >= p.rows)
        return;
    const uint tid = gl_LocalInvocationID.x;
    const uint threads = gl_WorkGroupSize.x;
    const uint base = row * p.width;

    float part = uintBitsToFloat(0xff800000u);
    for (uint i = tid; i < p.width; i += threads)
        part = max(part, x[base + i]);
    const float rowMaximum = workgroupMax(part);
    part = 0.0;
    for (uint i = tid; i < p.width; i += threads)
        part += exp(x[base + i] - rowMaximum);
    const float inverseSum = 1.0 / workgroupSum(part);
    for (uint i = tid; i < p.width; i += threads)
        y[base + i] = exp(x[base + i] - rowMaximum) * inverseSum;
}
