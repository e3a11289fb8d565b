#pragma once

// SIGTERM and SIGINT handled through the event loop: the signal handler only writes the signal's
// number into a pipe, and the main thread reads it there and calls the handler, so a quit asked
// for by a signal takes the same orderly way out as closing the window. SIGINT stays ignored when
// the process was started with it ignored (a background job of a shell).

#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace Kavro {

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    // One at a time. `handler` runs on the thread that made this, with the signal's number.
    explicit TerminationSignals(std::function<void(int signal)> handler, QObject* parent = nullptr);
    // Puts the earlier dispositions of both signals back.
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

private:
    void readSignals();

    std::function<void(int)> handler_;
    int pipe_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
    struct Dispositions;
    std::unique_ptr<Dispositions> previous_;
};

}  // namespace Kavro
