// The executable of the library's benchmarks and tools: runs the program its link names.

#include "testsupport/BenchPrograms.h"

int main(int argc, char** argv) {
    return benchprograms::run(argc, argv);
}
