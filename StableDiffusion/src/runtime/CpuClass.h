#pragma once

// Which of the runtime's kernels this CPU runs, asked once and in one place: every choice of a
// kernel by its instructions (8- or 16-lane products, byte products, bfloat16) reads it here, so
// a run can be told to take a lower class of CPU's kernels and then takes all of them, as such a
// CPU would: never 16-lane float products beside one CPU's byte products and another's bfloat16.
//
// The environment variable KAVRO_CPU names the highest class a process runs (`avx2` on an AVX-512
// machine runs what an AVX2 laptop runs), for troubleshooting a picture that differs between
// machines; tests and benchmarks set a class for a scope. A class above what the CPU has takes
// only what the CPU has.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace StableDiffusion::runtime {

// What the kernels use, each with the operating system saving the registers it needs.
struct CpuFeatures {
    bool avx2 = false;            // AVX2, FMA and F16C: the packed products' 8-lane kernels and AVX2's byte products
    bool avx512 = false;          // AVX-512F (with its mask and 512-bit state): the 16-lane kernels
    bool avxVnni = false;         // AVX-VNNI: byte products on 256-bit vectors
    bool avx512Vnni = false;      // AVX512-VNNI with AVX512-BW: byte products on 512-bit vectors
    bool avx512BFloat16 = false;  // AVX512-BF16 with F, BW, DQ and VL: the bfloat16 kernels
    bool amxBFloat16 = false;     // AMX-BF16
    // Native bfloat16 arithmetic, which mixed precision asks for.
    bool nativeBFloat16() const { return avx512BFloat16 || amxBFloat16; }
    bool operator==(const CpuFeatures&) const = default;
};

// Classes of real CPUs, each with what the kernels use of it:
//   baseline     none of these (the library's own operations)
//   avx2         Haswell to Comet Lake, Zen 1-3
//   avx-vnni     AVX2 and AVX-VNNI: Alder Lake and later desktop and laptop parts
//   avx512       AVX-512F without VNNI: Skylake-SP and -X
//   avx512-vnni  Cascade Lake, Ice Lake, Tiger Lake
//   avx512-bf16  and AVX512-BF16: Cooper Lake, Zen 4 and 5
// `native` is whatever this CPU has (all of the above it has, AMX and AVX-VNNI beside AVX-512 too).
enum class CpuClass { baseline, avx2, avxVnni, avx512, avx512Vnni, avx512BFloat16, native };

const char* nameOf(CpuClass cpuClass);
// The class of a name above (as KAVRO_CPU takes it); none for another.
std::optional<CpuClass> cpuClassNamed(std::string_view name);
// What a class's CPUs have (everything for `native`).
CpuFeatures featuresOf(CpuClass cpuClass);

// What this CPU has.
const CpuFeatures& detectedCpuFeatures();
// What the kernels take now: what the CPU has, within KAVRO_CPU's class and the class a test or
// benchmark has set. Throws std::invalid_argument naming the classes when KAVRO_CPU names none.
CpuFeatures cpuFeatures();

// The classes below `native` whose kernels this CPU can run (and KAVRO_CPU allows), lowest first:
// a test runs each.
std::vector<CpuClass> emulatedCpuClasses();

// Tests and benchmarks: the kernels of `cpuClass` (within the CPU's and KAVRO_CPU's) for the whole
// process while alive; the class before restored after. Not for use while a call runs.
class CpuClassScope {
public:
    explicit CpuClassScope(CpuClass cpuClass);
    ~CpuClassScope();
    CpuClassScope(const CpuClassScope&) = delete;
    CpuClassScope& operator=(const CpuClassScope&) = delete;

private:
    CpuClass previous_;
};

}  // namespace StableDiffusion::runtime
