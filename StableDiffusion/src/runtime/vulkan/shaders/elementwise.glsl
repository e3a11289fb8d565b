// Element-wise kernels cover any count: elements are spread over a two-dimensional grid of
// workgroups, since one dimension holds at most 65535 of them.
uint elementIndex() {
    return (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
}
