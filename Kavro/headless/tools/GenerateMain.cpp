// kavro-generate --model NAME --prompt TEXT [options] -o OUT.png: the process around the command.

#include "GenerateCommand.h"

#include "platform/ConsoleLog.h"

#include <QCoreApplication>

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>

namespace {

// Stops the run within a step; a lock-free flag, so the handler may set it.
StableDiffusion::CancellationToken interruption;
extern "C" void onInterrupt(int) { interruption.cancel(); }

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    // The engine's developer log is not this tool's output.
    Kavro::setConsoleSink([](const std::string&) {});
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    // A parent may have started us with these blocked; Ctrl+C must still stop the run.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    return Kavro::runGenerateCommand(QCoreApplication::arguments(), stdout, stderr, interruption);
}
