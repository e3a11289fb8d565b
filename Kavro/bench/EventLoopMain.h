#pragma once

// main() for benchmarks of work that publishes on the main thread and must not be waited for
// there (downloads, model preparation): the benchmarks run on a thread of their own while the
// main thread runs the event loop.

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <thread>

namespace bench {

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
