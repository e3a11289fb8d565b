#pragma once

// The shared body of the benchmarks' main(), after each has made its application object.

#include "testsupport/BenchPrograms.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <string_view>
#include <thread>

namespace bench {

// A run that selects the "/small" benchmarks is the tests' smoke run: benchmarks then build their
// miniature fixtures instead of the realistic ones.
inline bool selectsSmokeRun(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]).find("/small") != std::string_view::npos)
            return true;
    return false;
}

// Runs the benchmarks the arguments select on the calling thread.
inline int runSpecified(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// For work that publishes on the main thread and must not be waited for there (downloads, model
// preparation): the benchmarks run on a thread of their own while the main thread runs the event
// loop.
inline int runWithEventLoop(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    std::thread runner([&] {
        benchmark::RunSpecifiedBenchmarks();
        QMetaObject::invokeMethod(&application, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    application.exec();
    runner.join();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
