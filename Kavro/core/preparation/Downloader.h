#pragma once

// One download of one file (a model archive) from one address into one destination file, on a
// worker thread of its own, with a current-value stream of states and a blocking wait.

#include "platform/CurrentValueSubject.h"

#include <QUrl>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

class QObject;
class QThread;

namespace Kavro {

class DownloadError : public std::runtime_error {
public:
    enum class Reason {
        httpStatus,          // "HTTP 404"
        incomplete,          // the body ended before its framing (Content-Length, last chunk) says
        cancelled,
        transferFailed,      // network error, refused redirect, malformed reply
        stalled,             // no data within the idle time-out
        invalidDestination,
        fileSystem,          // the partial file cannot be written or moved into place
        waitOnMainThread,
        shouldNeverHappen,
    };

    DownloadError(Reason reason, const std::string& message);
    Reason reason() const noexcept { return reason_; }

private:
    Reason reason_;
};

// The throttle and the figures behind the published progress. Pure arithmetic on the times it is
// given, so the rules can be checked on a fake clock.
class DownloadProgressMeter {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr double updateInterval = 1.0;  // seconds between two publications

    void start(TimePoint now) { startTime = now; }

    // Takes one progress report; returns the fraction to publish, or nothing when the report
    // falls within `updateInterval` of the last publication.
    std::optional<double> report(TimePoint now, std::int64_t bytesWritten, std::int64_t bytesExpected);

    std::optional<TimePoint> startTime;
    std::optional<TimePoint> lastUpdateTime;
    std::int64_t totalBytesExpected = 0;
    std::int64_t totalBytesDownloaded = 0;
    double downloadSpeed = 0;  // megabits per second since `startTime`
};

struct DownloaderOptions {
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
    // A transfer that receives nothing for this long fails; without it a silent server would hold
    // the waiting caller for ever.
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
    std::size_t readBufferSize = 1 << 20;
};

class Downloader {
public:
    class DownloadState {
    public:
        enum class Kind { downloading, completed, failed, notStarted };

        static DownloadState downloading(double fraction) { return DownloadState(Kind::downloading, fraction); }
        static DownloadState completed(std::filesystem::path file);
        static DownloadState failed(std::exception_ptr error);
        static DownloadState notStarted() { return DownloadState(Kind::notStarted, 0); }

        Kind kind() const { return kind_; }
        bool isFinal() const { return kind_ == Kind::completed || kind_ == Kind::failed; }
        double fraction() const { return fraction_; }
        const std::filesystem::path& fileAddress() const { return file_; }
        std::exception_ptr error() const { return error_; }
        // The error's text for `failed`, empty otherwise.
        std::string errorDescription() const;

    private:
        DownloadState(Kind kind, double fraction) : kind_(kind), fraction_(fraction) {}
        Kind kind_;
        double fraction_ = 0;
        std::filesystem::path file_;
        std::exception_ptr error_;
    };

    using Options = DownloaderOptions;

    static constexpr const char* sessionIdentifierPrefix = "com.ostrelfin.Lumeovale.download.";

    // Starts the download at once. The body goes to a partial file of this download's own beside
    // the destination ("<destination>.<random>.part"), which replaces the destination in one
    // rename only once the whole body has arrived, and is removed on failure.
    Downloader(const QUrl& from, std::filesystem::path to, Options options = {});
    ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    const std::filesystem::path& destination() const { return destination_; }
    const std::string& sessionIdentifier() const { return sessionIdentifier_; }

    // Progress values arrive on the main thread, final states on the downloader's thread.
    // A final state is never followed by another value.
    CurrentValueSubject<DownloadState>& downloadState();

    // Blocks until the download has ended: returns the destination or throws the failure. Refused
    // on the main thread, which must stay free to deliver progress.
    std::filesystem::path waitUntilDone();

    // Aborts the transfer; the download ends in `failed` with a cancellation error.
    void invalidateAndCancel();

    std::optional<std::chrono::steady_clock::time_point> startTime() const;
    std::optional<std::chrono::steady_clock::time_point> lastUpdateTime() const;
    static constexpr double updateInterval = DownloadProgressMeter::updateInterval;
    std::int64_t totalBytesExpected() const;
    std::int64_t totalBytesDownloaded() const;
    double downloadSpeed() const;

    struct Shared;

private:
    std::filesystem::path destination_;
    std::string sessionIdentifier_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<QThread> thread_;  // the delegate thread: every network callback runs here
    QObject* transfer_ = nullptr;      // lives on `thread_`
};

}  // namespace Kavro
