// Classes of CPU: a run told to take a lower class's kernels takes all of that class's (8- or
// 16-lane products, its byte products, bfloat16 or not) and nothing of another's, whether a scope
// of a test says so or KAVRO_CPU does for a whole process.

#include <StableDiffusion/MLModel.h>

#include <runtime/BFloat16Kernels.h>
#include <runtime/CpuClass.h>
#include <runtime/EightBitProducts.h>
#include <runtime/Float32BlockAttention.h>
#include <runtime/PackedProducts.h>
#include <testsupport/ModelFolder.h>

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

using namespace StableDiffusion;
using runtime::CpuClass;

namespace CpuClassTests {

namespace {

// What every kernel choice says of the class in force, in one line.
std::string choices() {
    std::ostringstream line;
    line << "packed " << runtime::packedProductKernelsRun() << ", wide " << runtime::wideProductKernelsRun() << ", attention "
         << runtime::cpuHasAVX2AndFMA() << ", bytes " << runtime::eightbit::instructionsOf(runtime::eightbit::byteProducts())
         << ", bfloat16 kernels " << runtime::hasBFloat16Kernels() << ", native bfloat16 " << cpuHasNativeBFloat16();
    return line.str();
}

// What a class's CPU chooses, from its features alone.
std::string expectedChoices(const runtime::CpuFeatures& f) {
    std::ostringstream line;
    line << "packed " << f.avx2 << ", wide " << f.avx512 << ", attention " << f.avx2 << ", bytes "
         << (!f.avx2 ? "none" : f.avx512Vnni ? "AVX512-VNNI" : f.avxVnni ? "AVX-VNNI" : "AVX2") << ", bfloat16 kernels "
         << f.avx512BFloat16 << ", native bfloat16 " << f.nativeBFloat16();
    return line.str();
}

}  // namespace

// Each class this CPU can run as: every kernel choice is that class's CPU's, and the class before
// is back after the scope. A class's features are within the next's, and each name reads back.
TEST(CpuClass, AScopeTakesAllOfItsClassesKernelsAndNothingElse) {
    const std::string own = choices();
    const auto classes = runtime::emulatedCpuClasses();
    for (const CpuClass c : classes) {
        SCOPED_TRACE(runtime::nameOf(c));
        EXPECT_EQ(runtime::cpuClassNamed(runtime::nameOf(c)), c);
        {
            const runtime::CpuClassScope scope(c);
            EXPECT_EQ(runtime::cpuFeatures(), runtime::featuresOf(c));
            EXPECT_EQ(choices(), expectedChoices(runtime::featuresOf(c)));
        }
        EXPECT_EQ(choices(), own);
    }
    EXPECT_EQ(runtime::cpuFeatures(), runtime::detectedCpuFeatures());
    ASSERT_FALSE(classes.empty());
    EXPECT_EQ(classes.front(), CpuClass::baseline);
    EXPECT_FALSE(runtime::cpuClassNamed("avx3"));
    // AVX2 with its byte products and AVX-512 without bfloat16, the mixes the test switches once made,
    // are no class: an AVX2 class never keeps 16-lane kernels or VNNI, nor an AVX-512 one bfloat16.
    const auto avx2 = runtime::featuresOf(CpuClass::avx2), avx512 = runtime::featuresOf(CpuClass::avx512);
    EXPECT_FALSE(avx2.avx512 || avx2.avx512Vnni || avx2.nativeBFloat16());
    EXPECT_FALSE(avx512.avx512Vnni || avx512.nativeBFloat16());
}

// Run in a process of its own by the test below, with KAVRO_CPU set: writes what it chose.
TEST(CpuClass, ProcessOfItsOwn) {
    const char* report = std::getenv("KAVRO_CPU_TEST_REPORT");
    if (!report) GTEST_SKIP() << "run by KavroCpuSetsTheClassOfAWholeProcess in a process of its own";
    std::ofstream out(report);
    try {
        const char* aten = std::getenv("ATEN_CPU_CAPABILITY");
        out << choices() << "\n" << (aten ? aten : "") << "\n";
    } catch (const std::exception& e) {
        out << e.what() << "\n";
    }
}

// KAVRO_CPU=avx2 runs a whole process as an AVX2 CPU, libtorch's own kernels too.
TEST(CpuClass, KavroCpuSetsTheClassOfAWholeProcess) {
    const auto emulated = runtime::emulatedCpuClasses();
    if (std::find(emulated.begin(), emulated.end(), CpuClass::avx2) == emulated.end()) GTEST_SKIP() << "this CPU lacks AVX2";
    testsupport::TemporaryDirectory dir;
    auto run = [&](const std::string& cpu) -> std::pair<std::string, std::string> {
        const std::string report = (dir / ("report-" + cpu)).string();
        std::vector<std::string> environment{"KAVRO_CPU=" + cpu, "KAVRO_CPU_TEST_REPORT=" + report};
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (entry.rfind("KAVRO_CPU", 0) != 0 && entry.rfind("ATEN_CPU_CAPABILITY", 0) != 0) environment.push_back(entry);
        }
        std::vector<std::string> arguments{"RuntimeTests", "--gtest_filter=CpuClass.ProcessOfItsOwn"};
        std::vector<char*> argv, envp;
        for (auto& a : arguments) argv.push_back(a.data());
        for (auto& e : environment) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        pid_t child = 0;
        EXPECT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::ifstream in(report);
        std::string choice, aten;
        std::getline(in, choice);
        std::getline(in, aten);
        return std::make_pair(choice, aten);
    };
    const auto [avx2, aten] = run("avx2");
    EXPECT_EQ(avx2, expectedChoices(runtime::featuresOf(CpuClass::avx2)));
    EXPECT_EQ(aten, "avx2");
}

}  // namespace CpuClassTests
