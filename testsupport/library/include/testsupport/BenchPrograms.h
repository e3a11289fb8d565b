#pragma once

// The benchmarks (and the tools beside them) of a library build as one executable, compiled in a
// few large units, instead of one executable per source: their sources share most of what they
// instantiate, so one compile of many costs far less than many of one. Each source stays a
// program of its own, with its own `main` in a namespace named after the file:
//
//   namespace PipelineBench {
//   ...
//   int main(int argc, char** argv) { registerBenchmarks(); return ...; }
//   }  // namespace PipelineBench
//   KAVRO_BENCH_PROGRAM(PipelineBench);
//
// The build puts a link named after each program beside the executable, and the executable runs
// the program its name was called by (argv[0]'s last component). A program that starts itself
// again (through /proc/self/exe) passes its own name as argv[0].
//
// Benchmarks register when their program runs (benchmark::RegisterBenchmark), not at start-up,
// so a program runs its own benchmarks and no other program's.

#include <cstdio>
#include <map>
#include <string_view>

namespace benchprograms {

using Main = int (*)(int argc, char** argv);

inline std::map<std::string_view, Main>& programs()
{
    static std::map<std::string_view, Main> all;
    return all;
}

struct Program {
    Program(std::string_view name, Main main) { programs().emplace(name, main); }
};

inline std::string_view calledName(const char* argv0)
{
    std::string_view name = argv0 ? argv0 : "";
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    return name;
}

// The executable's own main: runs the program argv[0] names.
inline int run(int argc, char** argv)
{
    const std::string_view name = calledName(argc > 0 ? argv[0] : nullptr);
    if (const auto found = programs().find(name); found != programs().end())
        return found->second(argc, argv);
    std::fprintf(stderr, "%.*s is not one of this executable's programs; run it through one of their links:\n",
                 int(name.size()), name.data());
    for (const auto& [program, main] : programs())
        std::fprintf(stderr, "  %.*s\n", int(program.size()), program.data());
    return 2;
}

}  // namespace benchprograms

#define KAVRO_BENCH_PROGRAM(name) \
    static const ::benchprograms::Program kavroBenchProgram_##name(#name, &name::main)
