#version 450
// Reductions over the last dimension, one workgroup per row: the sum, the mean or the maximum.

layout(constant_id = 0) const uint OPERATION = 0;  // 0 sum, 1 mean, 2 maximum, 3 minimum
layout(local_size_x_id = 1) in;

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
    const uint base = row * p.width;
    const bool extreme = OPERATION >= 2;
    float part = OPERATION == 2 ? uintBitsToFloat(0xff800000u) : OPERATION == 3 ? uintBitsToFloat(0x7f800000u) : 0.0;
    for (uint i = tid; i < p.width; i += gl_WorkGroupSize.x) {
        const float v = x[base + i];
        part = OPERATION == 2 ? max(part, v) : OPERATION == 3 ? min(part, v) : part + v;
    }
    float result;
    if (OPERATION == 3)
        result = -workgroupMax(-part);
    else
        result = extreme ? workgroupMax(part) : workgroupSum(part);
    if (tid == 0)
        y[row] = OPERATION == 1 ? result / float(p.width) : result;
}
