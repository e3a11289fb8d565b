// A sum or maximum over the workgroup: every thread passes its part and receives the result. The
// workgroup's size is a power of two of at most 1024 threads.
shared float partials[1024];

float workgroupReduce(float part, bool maximum) {
    const uint tid = gl_LocalInvocationID.x;
    barrier();
    partials[tid] = part;
    barrier();
    for (uint stride = gl_WorkGroupSize.x / 2; stride > 0; stride /= 2) {
        if (tid < stride)
            partials[tid] = maximum ? max(partials[tid], partials[tid + stride]) : partials[tid] + partials[tid + stride];
        barrier();
    }
    return partials[0];
}

float workgroupSum(float part) { return workgroupReduce(part, false); }
float workgroupMax(float part) { return workgroupReduce(part, true); }

// Rows are spread over a two-dimensional grid of workgroups: one dimension holds at most 65535.
uint rowIndex() {
    return gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
}
