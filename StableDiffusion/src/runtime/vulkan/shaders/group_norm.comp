#version 450
// Group normalisation of [images, channels, pixels], one workgroup per (image, group): the mean
// first, then the variance about it (two passes, as exact as the 32-bit sums allow), then the
// normalised values with the channel's weight and bias, and SiLU where asked, in one pass.

layout(local_size_x_id = 0) in;

layout(std430, binding = 0) readonly buffer Input { float x[]; };
layout(std430, binding = 1) readonly buffer Weight { float gamma[]; };
layout(std430, binding = 2) readonly buffer Bias { float beta[]; };
layout(std430, binding = 3) writeonly buffer Output { float y[]; };

layout(push_constant) uniform Shape {
    uint groupCount, channels, pixels, groups;
    uint hasAffine, silu;
    float epsilon;
} p;

#include "reduce.glsl"

void main() {
    const uint index = rowIndex();
    if (index >= p.groupCount)
        return;
    const uint tid = gl_LocalInvocationID.x;
    const uint threads = gl_WorkGroupSize.x;
    const uint channelsPerGroup = p.channels / p.groups;
    const uint count = channelsPerGroup * p.pixels;
    const uint base = index * count;
    const uint firstChannel = (index % p.groups) * channelsPerGroup;

    float part = 0.0;
    for (uint i = tid; i < count; i += threads)
        part += x[base + i];
    const float mean = workgroupSum(part) / float(count);
    part = 0.0;
    for (uint i = tid; i < count; i += threads) {
        const float d = x[base + i] - mean;
        part = fma(d, d, part);
    }
    const float inverseDeviation = inversesqrt(workgroupSum(part) / float(count) + p.epsilon);

    for (uint i = tid; i < count; i += threads) {
        float value = (x[base + i] - mean) * inverseDeviation;
        if (p.hasAffine != 0) {
            const uint channel = firstChannel + i / p.pixels;
            value = fma(value, gamma[channel], beta[channel]);
        }
        if (p.silu != 0)
            value = value / (1.0 + exp(-value));
        y[base + i] = value;
    }
}
