#pragma once

// Results that must not depend on how many threads share the work: the run at several thread
// counts, and a comparison of their bytes.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <cstring>
#include <functional>
#include <vector>

namespace testsupport {

// Whether two tensors have the same sizes, type and bytes.
inline bool sameBytes(const at::Tensor& a, const at::Tensor& b) {
    if (a.sizes() != b.sizes() || a.scalar_type() != b.scalar_type()) return false;
    const at::Tensor x = a.contiguous(), y = b.contiguous();
    return std::memcmp(x.data_ptr(), y.data_ptr(), x.numel() * x.element_size()) == 0;
}

// `run` at 1, 2 and 3 threads; the thread count is restored after.
inline std::vector<at::Tensor> atThreadCounts(const std::function<at::Tensor()>& run) {
    const int previous = at::get_num_threads();
    std::vector<at::Tensor> results;
    for (const int threads : {1, 2, 3}) {
        at::set_num_threads(threads);
        results.push_back(run());
    }
    at::set_num_threads(previous);
    return results;
}

}  // namespace testsupport
