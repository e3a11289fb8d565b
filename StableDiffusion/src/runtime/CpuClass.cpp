#include "CpuClass.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <array>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace StableDiffusion::runtime {

namespace {

struct Named {
    CpuClass cpuClass;
    const char* name;
    const char* aten;    // libtorch's own kernels' class (ATEN_CPU_CAPABILITY)
    const char* onednn;  // oneDNN's (ONEDNN_MAX_CPU_ISA)
};
constexpr std::array<Named, 7> names{{
    {CpuClass::baseline, "baseline", "default", "SSE41"},
    {CpuClass::avx2, "avx2", "avx2", "AVX2"},
    {CpuClass::avxVnni, "avx-vnni", "avx2", "AVX2"},
    {CpuClass::avx512, "avx512", "avx512", "AVX512_CORE"},
    {CpuClass::avx512Vnni, "avx512-vnni", "avx512", "AVX512_CORE_VNNI"},
    {CpuClass::avx512BFloat16, "avx512-bf16", "avx512", "AVX512_CORE_BF16"},
    {CpuClass::native, "native", nullptr, nullptr},
}};

const Named& namedOf(CpuClass cpuClass) { return names[static_cast<std::size_t>(cpuClass)]; }

CpuFeatures detect() {
    CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
    const bool fma = ecx & (1u << 12), osxsave = ecx & (1u << 27), avx = ecx & (1u << 28), f16c = ecx & (1u << 29);
    // (xgetbv exists only where the operating system has enabled it.)
    if (!osxsave || !avx) return f;
    unsigned xcr0Low = 0, xcr0High = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    // The system saves the SSE and AVX state (bits 1, 2), and the mask and 512-bit state (5 to 7).
    const bool ymm = (xcr0Low & 0x6u) == 0x6u, zmm = (xcr0Low & 0xe6u) == 0xe6u;
    if (!ymm || __get_cpuid_max(0, nullptr) < 7) return f;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    const unsigned maxSubLeaf = eax, leaf7b = ebx, leaf7c = ecx, leaf7d = edx;
    unsigned leaf7s1a = 0;
    if (maxSubLeaf >= 1) {
        __cpuid_count(7, 1, eax, ebx, ecx, edx);
        leaf7s1a = eax;
    }
    const bool avx2 = leaf7b & (1u << 5), avx512f = leaf7b & (1u << 16), avx512dq = leaf7b & (1u << 17);
    const bool avx512bw = leaf7b & (1u << 30), avx512vl = leaf7b & (1u << 31);
    const bool avx512vnni = leaf7c & (1u << 11), amxBf16 = leaf7d & (1u << 22);
    const bool avxVnni = leaf7s1a & (1u << 4), avx512bf16 = leaf7s1a & (1u << 5);
    f.avx2 = avx2 && fma && f16c;
    f.avx512 = f.avx2 && avx512f && zmm;
    f.avxVnni = f.avx2 && avxVnni;
    f.avx512Vnni = f.avx512 && avx512bw && avx512vnni;
    f.avx512BFloat16 = f.avx512 && avx512bw && avx512dq && avx512vl && avx512bf16;
    // AMX's tiles need their own state as well, which the kernels here do not touch: only the
    // bfloat16 arithmetic counts.
    f.amxBFloat16 = zmm && amxBf16;
#endif
    return f;
}

CpuFeatures both(const CpuFeatures& a, const CpuFeatures& b) {
    return {a.avx2 && b.avx2,         a.avx512 && b.avx512,
            a.avxVnni && b.avxVnni,   a.avx512Vnni && b.avx512Vnni,
            a.avx512BFloat16 && b.avx512BFloat16, a.amxBFloat16 && b.amxBFloat16};
}

bool within(const CpuFeatures& a, const CpuFeatures& b) { return both(a, b) == a; }

// KAVRO_CPU's class; none where it is unset or empty. The name as given where it names none.
struct FromEnvironment {
    std::optional<CpuClass> cpuClass;
    std::string unknown;
};

FromEnvironment fromEnvironment() {
    FromEnvironment e;
    const char* value = std::getenv("KAVRO_CPU");
    if (!value || !*value) return e;
    e.cpuClass = cpuClassNamed(value);
    if (!e.cpuClass) e.unknown = value;
    return e;
}

const FromEnvironment& environmentClass() {
    static const FromEnvironment e = fromEnvironment();
    return e;
}

// KAVRO_CPU caps libtorch's and oneDNN's own kernels too, which read their variables at their
// first use, after this runs as the program starts (a variable already set is left as it is).
[[maybe_unused]] const bool librariesCapped = [] {
    const auto& e = environmentClass();
    if (!e.cpuClass || *e.cpuClass == CpuClass::native) return false;
    const Named& n = namedOf(*e.cpuClass);
    setenv("ATEN_CPU_CAPABILITY", n.aten, 0);
    setenv("ONEDNN_MAX_CPU_ISA", n.onednn, 0);
    setenv("DNNL_MAX_CPU_ISA", n.onednn, 0);
    return true;
}();

std::atomic<CpuClass> scoped{CpuClass::native};

}  // namespace

const char* nameOf(CpuClass cpuClass) { return namedOf(cpuClass).name; }

std::optional<CpuClass> cpuClassNamed(std::string_view name) {
    for (const Named& n : names) {
        if (name == n.name) return n.cpuClass;
    }
    return std::nullopt;
}

CpuFeatures featuresOf(CpuClass cpuClass) {
    CpuFeatures f;
    switch (cpuClass) {
        case CpuClass::native: return {true, true, true, true, true, true};
        case CpuClass::avx512BFloat16: f.avx512BFloat16 = true; [[fallthrough]];
        case CpuClass::avx512Vnni: f.avx512Vnni = true; [[fallthrough]];
        case CpuClass::avx512: f.avx512 = true; f.avx2 = true; break;
        case CpuClass::avxVnni: f.avxVnni = true; [[fallthrough]];
        case CpuClass::avx2: f.avx2 = true; break;
        case CpuClass::baseline: break;
    }
    return f;
}

const CpuFeatures& detectedCpuFeatures() {
    static const CpuFeatures detected = detect();
    return detected;
}

CpuFeatures cpuFeatures() {
    const auto& e = environmentClass();
    if (!e.unknown.empty()) {
        std::string known;
        for (const Named& n : names) known += std::string(known.empty() ? "" : ", ") + n.name;
        throw std::invalid_argument("KAVRO_CPU=" + e.unknown + " names no class of CPU (" + known + ")");
    }
    CpuFeatures f = both(detectedCpuFeatures(), featuresOf(scoped.load(std::memory_order_relaxed)));
    return e.cpuClass ? both(f, featuresOf(*e.cpuClass)) : f;
}

std::vector<CpuClass> emulatedCpuClasses() {
    const auto& e = environmentClass();
    const CpuFeatures allowed = e.cpuClass ? both(detectedCpuFeatures(), featuresOf(*e.cpuClass)) : detectedCpuFeatures();
    std::vector<CpuClass> classes;
    for (const Named& n : names) {
        if (n.cpuClass != CpuClass::native && within(featuresOf(n.cpuClass), allowed)) classes.push_back(n.cpuClass);
    }
    return classes;
}

CpuClassScope::CpuClassScope(CpuClass cpuClass) : previous_(scoped.exchange(cpuClass)) {}
CpuClassScope::~CpuClassScope() { scoped.store(previous_); }

}  // namespace StableDiffusion::runtime
