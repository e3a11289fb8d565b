#version 450
// Layer normalisation over the last dimension, one workgroup per row; mean and variance in two
// passes, then the weight and bias.

layout(local_size_x_id = 0) in;

layout(std430, binding = 0) readonly buffer Input { float x[]; };
layout(std430, binding = 1) readonly buffer Weight { float gamma[]; };
layout(std430, binding = 2) readonly buffer Bias { float beta[]; };
layout(std430, binding = 3) writeonly buffer Output { float y[]; };

layout(push_constant) uniform Shape {
    uint rows, width;
    uint hasAffine;
    float epsilon;
} p;

#include "reduce.glsl"

void main() {
    const uint row = rowIndex();
    if (row >= p.rows)
        return;
    const uint tid = gl_LocalInvocationID.x;
    const uint threads = gl_WorkGroupSize.x;
    const uint base = row * p.width;

    float part = 0.0;
    for (uint i = tid; i < p.width; i += threads)
        part += x[base + i];
    const float mean = workgroupSum(part) / float(p.width);
    part = 0.0;
    for (uint i = tid; i < p.width; i += threads) {
        const float d = x[base + i] - mean;
        part = fma(d, d, part);
    }
    const float inverseDeviation = inversesqrt(workgroupSum(part) / float(p.width) + p.epsilon);
    for (uint i = tid; i < p.width; i += threads) {
        float value = (x[base + i] - mean) * inverseDeviation;
        if (p.hasAffine != 0)
            value = fma(value, gamma[i], beta[i]);
        y[base + i] = value;
    }
}
