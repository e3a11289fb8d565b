/*
 * Turns SIGTERM and SIGINT into plain calls from the event loop. The handler writes the signal's
 * number as one byte into one end of a socket pair, and a notifier on the other end has
 * readSignals drain it into the callback. The write end is kept in a process-wide atomic that also
 * marks an instance as active. It is therefore set before the handlers go in, and cleared only
 * after the earlier dispositions are back.
 */
#include "platform/TerminationSignals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace Kavro {
namespace {

// Written by the signal handler, which may do nothing but write.
std::atomic<int> writeEnd{-1};

void onSignal(int number)
{
    // A signal can land between a failed system call and the code that reads its errno, so the
    // write here must leave that value unchanged.
    const int saved = errno;
    const int fd = writeEnd.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(number);
        (void)!::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

struct TerminationSignals::Dispositions {
    struct sigaction term {};
    struct sigaction interrupt {};
};

TerminationSignals::TerminationSignals(std::function<void(int)> handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)), previous_(std::make_unique<Dispositions>())
{
    if (writeEnd.load() >= 0)
        throw std::logic_error("Termination signals are already watched");
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pipe_) != 0)
        throw std::runtime_error(std::string("Cannot watch for termination signals: ") + std::strerror(errno));
    writeEnd.store(pipe_[0]);
    notifier_ = std::make_unique<QSocketNotifier>(pipe_[1], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &TerminationSignals::readSignals);

    struct sigaction action {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &previous_->term);
    // A shell starts background jobs with SIGINT ignored, so that Ctrl-C at the terminal reaches
    // only the job in the foreground; such a start keeps ignoring it.
    ::sigaction(SIGINT, nullptr, &previous_->interrupt);
    // The query above changed nothing, so the destructor can restore this disposition whether or
    // not the handler is installed here.
    if (previous_->interrupt.sa_handler != SIG_IGN)
        ::sigaction(SIGINT, &action, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    ::sigaction(SIGTERM, &previous_->term, nullptr);
    ::sigaction(SIGINT, &previous_->interrupt, nullptr);
    writeEnd.store(-1);
    notifier_.reset();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
}

void TerminationSignals::readSignals()
{
    unsigned char numbers[16];
    ssize_t count;
    // The socket does not block, so an empty one ends the loop with -1; signals that piled up
    // before this wakeup each get their own call.
    while ((count = ::read(pipe_[1], numbers, sizeof numbers)) > 0) {
        for (ssize_t i = 0; i < count; ++i)
            handler_(numbers[i]);
    }
}

}  // namespace Kavro
