#pragma once

// What the packed products' tests share to compare the 16-lane (AVX-512) kernels with the 8-lane
// ones: a table's rows run both ways must give the same bytes.

#include <runtime/CpuClass.h>
#include <runtime/PackedProducts.h>
#include <testsupport/ThreadCounts.h>

#include <ATen/ATen.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace widekernels {

inline constexpr const char* missing = "this CPU lacks AVX-512F: only the 8-lane kernels run here";

// Runs as a CPU with AVX2 but not AVX-512 does (all of its kernels) while it lives.
class Withheld {
public:
    Withheld() : scope_(StableDiffusion::runtime::CpuClass::avx2) {}

private:
    StableDiffusion::runtime::CpuClassScope scope_;
};

// Each row's name and its result.
using RowResults = std::vector<std::pair<std::string, at::Tensor>>;

// The rows' results with the wide kernels, then with them withheld: the same bytes row by row.
inline void expectSameBytesWithheld(const std::function<void(RowResults&)>& rows) {
    RowResults wide, narrow;
    rows(wide);
    {
        Withheld avx2Only;
        rows(narrow);
    }
    ASSERT_EQ(wide.size(), narrow.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        EXPECT_TRUE(testsupport::sameBytes(wide[i].second, narrow[i].second)) << wide[i].first;
    }
}

}  // namespace widekernels
