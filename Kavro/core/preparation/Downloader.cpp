#include "core/preparation/Downloader.h"

#include "platform/ConsoleLog.h"
#include "platform/ErrorDescription.h"
#include "platform/FileSystem.h"
#include "platform/HandOver.h"
#include "platform/MainPoster.h"

#include <QCoreApplication>
#include <QEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <random>

namespace Kavro {

DownloadError::DownloadError(Reason reason, const std::string& message)
    : std::runtime_error(message), reason_(reason)
{
}

std::optional<double> DownloadProgressMeter::report(TimePoint now, std::int64_t bytesWritten,
                                                    std::int64_t bytesExpected)
{
    if (totalBytesExpected == 0)
        totalBytesExpected = bytesExpected;
    totalBytesDownloaded = bytesWritten;
    if (lastUpdateTime && std::chrono::duration<double>(now - *lastUpdateTime).count() < updateInterval)
        return std::nullopt;
    lastUpdateTime = now;

    double fraction = bytesExpected > 0 ? double(bytesWritten) / double(bytesExpected) : 0;
    fraction = std::clamp(fraction, 0.0, 1.0);
    // A report at the very start (or at the same instant) has no elapsed time to divide by.
    const double seconds = startTime ? std::chrono::duration<double>(now - *startTime).count() : 0;
    downloadSpeed = seconds > 0 ? double(totalBytesDownloaded) / seconds * 8 / 1'000'000 : 0;
    // A visible sliver tells the user that the transfer has begun.
    return fraction == 0 ? 0.01 : fraction;
}

Downloader::DownloadState Downloader::DownloadState::completed(std::filesystem::path file)
{
    DownloadState state(Kind::completed, 1);
    state.file_ = std::move(file);
    return state;
}

Downloader::DownloadState Downloader::DownloadState::failed(std::exception_ptr error)
{
    DownloadState state(Kind::failed, 0);
    state.error_ = std::move(error);
    return state;
}

std::string Downloader::DownloadState::errorDescription() const { return Kavro::errorDescription(error_); }

struct Downloader::Shared {
    Shared(QUrl source, std::filesystem::path destination, Options options)
        : source(std::move(source)), destination(std::move(destination)), options(std::move(options))
        , outcomeFuture(outcome.get_future().share())
    {
    }

    // Progress arrives here on the main thread; a value that lost the race against the final
    // state is dropped, so the final state stays the last one anyone sees.
    void publishProgress(double fraction)
    {
        std::lock_guard lock(publishMutex);
        if (finished)
            return;
        subject.send(DownloadState::downloading(fraction));
    }

    // Runs on the downloader's thread; only the first final state counts.
    void finish(const DownloadState& state)
    {
        std::lock_guard lock(publishMutex);
        if (finished)
            return;
        finished = true;
        subject.send(state);
        outcome.set_value(state);
    }

    const QUrl source;
    const std::filesystem::path destination;
    const Options options;

    mutable std::mutex countersMutex;
    DownloadProgressMeter meter;

    // Recursive: a subscriber may react to a state by cancelling or dropping the downloader.
    std::recursive_mutex publishMutex;
    bool finished = false;
    CurrentValueSubject<DownloadState> subject{DownloadState::downloading(0)};
    std::promise<DownloadState> outcome;
    std::shared_future<DownloadState> outcomeFuture;

    std::atomic<bool> cancelRequested{false};
};

namespace {

using Reason = DownloadError::Reason;

// Work for the transfer's thread, posted as an event of its own rather than a queued functor so
// that the hand-over is marked once the work is built (see HandOver.h).
class TransferCall final : public QEvent {
public:
    static QEvent::Type type()
    {
        static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
        return registered;
    }
    explicit TransferCall(std::function<void()> work) : QEvent(type()), work(std::move(work)) {}
    std::function<void()> work;
};

void postToTransfer(QObject* transfer, std::function<void()> work)
{
    auto* call = new TransferCall(std::move(work));
    HandOver::send();
    QCoreApplication::postEvent(transfer, call);
}

// Lives on the downloader's thread: the network manager, the reply, the partial file.
class Transfer : public QObject {
public:
    explicit Transfer(std::shared_ptr<Downloader::Shared> shared) : shared_(std::move(shared)) {}

    ~Transfer() override
    {
        if (reply_) {
            reply_->disconnect(this);
            abortUnlessFinished();
        }
        discardPartialFile();
    }

    bool event(QEvent* event) override
    {
        HandOver::receive();
        if (event->type() != TransferCall::type())
            return QObject::event(event);
        // The call may delete this transfer: nothing of it is touched afterwards.
        const auto work = std::move(static_cast<TransferCall*>(event)->work);
        work();
        return true;
    }

    void start()
    {
        const auto now = shared_->options.clock();
        {
            std::lock_guard lock(shared_->countersMutex);
            shared_->meter.start(now);
        }
        consoleLog("Starting download of " + shared_->source.toDisplayString(QUrl::RemoveUserInfo).toStdString());

        const std::filesystem::path& destination = shared_->destination;
        if (!destination.is_absolute() || !destination.has_filename())
            return fail(Reason::invalidDestination, "Invalid destination: " + destination.string());
        if (shared_->cancelRequested)
            return fail(Reason::cancelled, cancelledText);

        if (!createPartialFile())
            return fail(Reason::fileSystem, "Cannot write a partial file beside " + destination.string() + ": "
                                                + std::strerror(errno));
        buffer_ = std::make_unique<char[]>(shared_->options.readBufferSize);

        manager_ = new QNetworkAccessManager(this);
        QNetworkRequest request(shared_->source);
        // Credentials for one host must never reach another.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
        // The length check compares the bytes on disk with Content-Length, so no transfer encoding.
        request.setRawHeader("Accept-Encoding", "identity");
        reply_ = manager_->get(request);
        reply_->setReadBufferSize(qint64(shared_->options.readBufferSize));
        connect(reply_, &QNetworkReply::metaDataChanged, this, [this] { checkStatus(); });
        connect(reply_, &QNetworkReply::readyRead, this, [this] { drain(true); });
        connect(reply_, &QNetworkReply::finished, this, [this] { complete(); });

        idleTimer_.setSingleShot(true);
        idleTimer_.setInterval(shared_->options.idleTimeout);
        connect(&idleTimer_, &QTimer::timeout, this, [this] {
            stalled_ = true;
            abortUnlessFinished();
        });
        idleTimer_.start();
    }

    void cancel()
    {
        if (reply_)
            abortUnlessFinished();
    }

private:
    static constexpr const char* cancelledText = "The download was cancelled";
    static constexpr qint64 largestRefusedPage = 64 * 1024;

    // Each download writes to a partial file of its own, made here and nowhere else, so the
    // clean-up of one download (a cancelled one ending late, say) can never remove the file that
    // another download to the same destination is writing.
    bool createPartialFile()
    {
        std::random_device entropy;
        for (int attempt = 0; attempt < 16; ++attempt) {
            char suffix[32];
            std::snprintf(suffix, sizeof suffix, ".%08x%08x.part", entropy(), entropy());
            std::filesystem::path partPath = shared_->destination;
            partPath += suffix;
            // Exclusive and never through a link: the file is ours only if we made it.
            partFile_ = ::open(partPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (partFile_ >= 0) {
                partPath_ = std::move(partPath);
                return true;
            }
            if (errno != EEXIST)
                return false;
        }
        return false;
    }

    // A reply that already has an error finishes by itself; aborting it too would report a
    // second error on it.
    void abortUnlessFinished()
    {
        if (!reply_->isFinished() && reply_->error() == QNetworkReply::NoError)
            reply_->abort();
    }

    int httpStatus() const { return reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }

    std::optional<std::int64_t> declaredLength() const
    {
        const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
        if (!length.isValid())
            return std::nullopt;
        return length.toLongLong();
    }

    std::optional<std::int64_t> expectedLength() const { return finalResponseSeen_ ? expectedLength_ : declaredLength(); }

    void checkStatus()
    {
        idleTimer_.start();
        const int status = httpStatus();
        // A redirect on the same origin is followed by the manager; only the final reply counts.
        if (status >= 300 && status < 400)
            return;
        // A refused request's page is read to its end and dropped: Qt reports the status as the
        // reply's error when it ends, and an abort racing that report would make it a second one.
        if (status != 200 && !refusedStatus_)
            refusedStatus_ = status;
        // The final response's length stands: a transfer Qt resumes or sends again after a
        // redirect may report its headers anew with a length of 0, which never replaces one.
        if (status == 200) {
            finalResponseSeen_ = true;
            const auto length = declaredLength();
            if (length && (*length > 0 || !expectedLength_))
                expectedLength_ = length;
        }
    }

    // The page of a refused request, up to a bound: a longer one is cut off.
    void discardRefusedPage()
    {
        discarded_ += std::max<qint64>(0, reply_->skip(reply_->bytesAvailable()));
        if (discarded_ > largestRefusedPage)
            QMetaObject::invokeMethod(this, [this] { abortUnlessFinished(); }, Qt::QueuedConnection);
    }

    void drain(bool reportProgress)
    {
        idleTimer_.start();
        if (refusedStatus_ && reply_->isOpen())
            return discardRefusedPage();
        if (refusedStatus_ || !writeError_.empty() || !reply_->isOpen() || httpStatus() != 200)
            return;
        const std::size_t capacity = shared_->options.readBufferSize;
        while (true) {
            const qint64 count = reply_->read(buffer_.get(), qint64(capacity));
            if (count <= 0)
                break;
            if (!writeAll(buffer_.get(), std::size_t(count))) {
                writeError_ = "Cannot write " + partPath_.string() + ": " + std::strerror(errno);
                QMetaObject::invokeMethod(this, [this] { abortUnlessFinished(); }, Qt::QueuedConnection);
                return;
            }
            written_ += count;
        }
        if (reportProgress)
            handleProgress();
    }

    void handleProgress()
    {
        const auto now = shared_->options.clock();
        std::optional<double> fraction;
        {
            std::lock_guard lock(shared_->countersMutex);
            fraction = shared_->meter.report(now, written_, expectedLength().value_or(0));
        }
        if (!fraction || !QCoreApplication::instance())
            return;
        // Held weakly: a downloader that is gone by the time the main thread gets here is skipped.
        std::weak_ptr<Downloader::Shared> weak = shared_;
        MainPoster::post(nullptr, [weak, value = *fraction] {
            if (auto shared = weak.lock())
                shared->publishProgress(value);
        });
    }

    void complete()
    {
        idleTimer_.stop();
        drain(false);
        const int status = httpStatus();
        const auto expected = expectedLength();
        if (shared_->cancelRequested)
            return fail(Reason::cancelled, cancelledText);
        if (stalled_)
            return fail(Reason::stalled, "The download stalled: nothing arrived for "
                                             + std::to_string(shared_->options.idleTimeout.count()) + " ms");
        if (!writeError_.empty())
            return fail(Reason::fileSystem, writeError_);
        if (refusedStatus_)
            return fail(Reason::httpStatus, "HTTP " + std::to_string(*refusedStatus_));
        // The manager has nowhere to go and would only say that the protocol is unknown.
        if (status >= 300 && status < 400 && reply_->rawHeader("Location").isEmpty())
            return fail(Reason::transferFailed,
                        "The server redirected (HTTP " + std::to_string(status) + ") without a location");
        if (status == 200 && expected && written_ != *expected)
            return fail(Reason::incomplete, "Download incomplete: " + std::to_string(written_) + " of "
                                                + std::to_string(*expected) + " bytes");
        if (reply_->error() != QNetworkReply::NoError)
            return fail(Reason::transferFailed, reply_->errorString().toStdString());
        if (status != 200)
            return fail(Reason::httpStatus, "HTTP " + std::to_string(status));

        const int closed = ::close(std::exchange(partFile_, -1));
        if (closed != 0)
            return fail(Reason::fileSystem, "Cannot write " + partPath_.string() + ": " + std::strerror(errno));
        // One rename: the old destination stays whole until the new file takes its place.
        try {
            replaceItem(partPath_, shared_->destination);
        } catch (const FileSystemError& error) {
            return fail(Reason::fileSystem, error.what());
        }
        partPath_.clear();
        {
            std::lock_guard lock(shared_->countersMutex);
            shared_->meter.totalBytesDownloaded = written_;
        }
        shared_->finish(Downloader::DownloadState::completed(shared_->destination));
    }

    bool writeAll(const char* data, std::size_t size)
    {
        while (size > 0) {
            const ssize_t done = ::write(partFile_, data, size);
            if (done < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            data += done;
            size -= std::size_t(done);
        }
        return true;
    }

    void discardPartialFile()
    {
        if (partFile_ >= 0)
            ::close(std::exchange(partFile_, -1));
        if (!partPath_.empty())
            ::unlink(partPath_.c_str());
        partPath_.clear();
    }

    void fail(Reason reason, const std::string& message)
    {
        discardPartialFile();
        shared_->finish(Downloader::DownloadState::failed(std::make_exception_ptr(DownloadError(reason, message))));
    }

    std::shared_ptr<Downloader::Shared> shared_;
    QNetworkAccessManager* manager_ = nullptr;
    QNetworkReply* reply_ = nullptr;
    QTimer idleTimer_{this};
    std::unique_ptr<char[]> buffer_;
    std::filesystem::path partPath_;
    int partFile_ = -1;
    std::int64_t written_ = 0;
    std::optional<int> refusedStatus_;
    bool finalResponseSeen_ = false;
    std::optional<std::int64_t> expectedLength_;  // Content-Length of the final response, if it had one
    qint64 discarded_ = 0;  // bytes of a refused request's page read and dropped
    std::string writeError_;
    bool stalled_ = false;
};

}  // namespace

Downloader::Downloader(const QUrl& from, std::filesystem::path to, Options options)
    : destination_(std::move(to))
    , sessionIdentifier_(sessionIdentifierPrefix
                         + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString())
    , shared_(std::make_shared<Shared>(from, destination_, std::move(options)))
    , thread_(std::make_unique<QThread>())
{
    thread_->setObjectName(QString::fromStdString(sessionIdentifier_));
    transfer_ = new Transfer(shared_);
    transfer_->moveToThread(thread_.get());
    thread_->start();
    postToTransfer(transfer_, [transfer = static_cast<Transfer*>(transfer_)] { transfer->start(); });
}

Downloader::~Downloader()
{
    if (QThread::currentThread() == thread_.get()) {
        // Destroyed from one of its own callbacks: the transfer is still on the stack, so it goes
        // when the thread's loop gets control back, and the thread cleans up after itself.
        transfer_->deleteLater();
        QThread* thread = thread_.release();
        QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        thread->quit();
    } else {
        std::promise<void> deleted;
        postToTransfer(transfer_, [transfer = transfer_, &deleted] {
            delete transfer;
            deleted.set_value();
        });
        deleted.get_future().wait();
        thread_->quit();
        thread_->wait();
    }
    // Nobody should be waiting on a downloader that is being destroyed, but never leave one hanging.
    shared_->finish(DownloadState::failed(
        std::make_exception_ptr(DownloadError(Reason::cancelled, "The download was cancelled"))));
}

CurrentValueSubject<Downloader::DownloadState>& Downloader::downloadState() { return shared_->subject; }

std::filesystem::path Downloader::waitUntilDone()
{
    QCoreApplication* application = QCoreApplication::instance();
    if (application && QThread::currentThread() == application->thread())
        throw DownloadError(Reason::waitOnMainThread, "Waiting for a download would block the main thread");
    const std::shared_future<DownloadState> outcome = shared_->outcomeFuture;
    const DownloadState& state = outcome.get();
    switch (state.kind()) {
    case DownloadState::Kind::completed:
        return state.fileAddress();
    case DownloadState::Kind::failed:
        std::rethrow_exception(state.error());
    default:
        throw DownloadError(Reason::shouldNeverHappen, "Should never happen");
    }
}

void Downloader::invalidateAndCancel()
{
    shared_->cancelRequested = true;
    HandOver::send();
    postToTransfer(transfer_, [transfer = static_cast<Transfer*>(transfer_)] { transfer->cancel(); });
}

std::optional<std::chrono::steady_clock::time_point> Downloader::startTime() const
{
    std::lock_guard lock(shared_->countersMutex);
    return shared_->meter.startTime;
}

std::optional<std::chrono::steady_clock::time_point> Downloader::lastUpdateTime() const
{
    std::lock_guard lock(shared_->countersMutex);
    return shared_->meter.lastUpdateTime;
}

std::int64_t Downloader::totalBytesExpected() const
{
    std::lock_guard lock(shared_->countersMutex);
    return shared_->meter.totalBytesExpected;
}

std::int64_t Downloader::totalBytesDownloaded() const
{
    std::lock_guard lock(shared_->countersMutex);
    return shared_->meter.totalBytesDownloaded;
}

double Downloader::downloadSpeed() const
{
    std::lock_guard lock(shared_->countersMutex);
    return shared_->meter.downloadSpeed;
}

}  // namespace Kavro
