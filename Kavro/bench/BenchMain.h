#pragma once

// The shared body of the benchmarks' main(), after each has made its application object.

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <thread>

namespace bench {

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
