// The executable of the app's benchmarks: runs the program its link names.

#include "testsupport/BenchPrograms.h"

int main(int argc, char** argv)
{
    return benchprograms::run(argc, argv);
}
