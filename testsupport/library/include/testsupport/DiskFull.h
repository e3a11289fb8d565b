#pragma once

// A disk that fills up, without a disk: while a `DiskFillsAt` lives, no file this process writes
// can grow past the given size. A write that would fails with an error exactly where the kernel
// reports a full disk (in the write(2) that crosses the size), whatever the machine's free space.
// It is a process-wide limit: hold it only around the write under test.

#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <stdexcept>

namespace testsupport {

class DiskFillsAt {
public:
    explicit DiskFillsAt(std::uint64_t bytes)
    {
        if (::getrlimit(RLIMIT_FSIZE, &previous_) != 0)
            throw std::runtime_error("cannot read the file size limit");
        // Past the limit the kernel also sends SIGXFSZ, which would end the process; ignored, the
        // write fails with EFBIG instead.
        previousSignal_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = previous_;
        limited.rlim_cur = previous_.rlim_max == RLIM_INFINITY || bytes < previous_.rlim_max ? bytes : previous_.rlim_max;
        if (::setrlimit(RLIMIT_FSIZE, &limited) != 0)
            throw std::runtime_error("cannot set the file size limit");
    }
    ~DiskFillsAt()
    {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousSignal_);
    }
    DiskFillsAt(const DiskFillsAt&) = delete;
    DiskFillsAt& operator=(const DiskFillsAt&) = delete;

private:
    rlimit previous_{};
    void (*previousSignal_)(int) = SIG_DFL;
};

}  // namespace testsupport
