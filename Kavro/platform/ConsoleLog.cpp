#include "platform/ConsoleLog.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace Kavro {
namespace {

std::mutex& consoleMutex()
{
    static std::mutex mutex;
    return mutex;
}

ConsoleSink& installedSink()
{
    static ConsoleSink sink;
    return sink;
}

}  // namespace

void consoleLog(std::string_view line)
{
    std::lock_guard lock(consoleMutex());
    if (const auto& sink = installedSink()) {
        sink(std::string(line));
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

ConsoleSink setConsoleSink(ConsoleSink sink)
{
    std::lock_guard lock(consoleMutex());
    return std::exchange(installedSink(), std::move(sink));
}

void fatalError(std::string_view message, std::string_view sourcePath)
{
    std::fprintf(stderr, "Fatal error: %.*s (%.*s)\n", int(message.size()), message.data(),
                 int(sourcePath.size()), sourcePath.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace Kavro
