#include "core/preparation/Downloader.h"

#include "core/network/TlsTrust.h"
#include "core/preparation/HttpResponseReader.h"

#include "platform/ConsoleLog.h"
#include "platform/ErrorDescription.h"
#include "platform/FileSystem.h"
#include "platform/HandOver.h"
#include "platform/MainPoster.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSslSocket>
#include <QTcpSocket>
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

// Lives on the downloader's thread: the connection, the reply as read so far, the partial file.
//
// The reply is read from its connection here rather than through Qt's network access manager:
// a body's end is known only from its framing (its length, or the chunk of size 0 that ends a
// chunked body), which the manager keeps to itself, and which it has reported as complete when a
// connection closed within a chunk at the wrong moment. Here the framing decides, and a close is
// one more event after whatever bytes came before it, so the outcome does not depend on timing.
class Transfer : public QObject {
public:
    explicit Transfer(std::shared_ptr<Downloader::Shared> shared) : shared_(std::move(shared)) {}

    ~Transfer() override
    {
        dropConnection();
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

        idleTimer_.setSingleShot(true);
        idleTimer_.setInterval(shared_->options.idleTimeout);
        connect(&idleTimer_, &QTimer::timeout, this, [this] {
            fail(Reason::stalled, "The download stalled: nothing arrived for "
                                      + std::to_string(shared_->options.idleTimeout.count()) + " ms");
        });
        request(shared_->source);
    }

    void cancel()
    {
        if (!concluded_)
            fail(Reason::cancelled, cancelledText);
    }

private:
    static constexpr const char* cancelledText = "The download was cancelled";
    // As many as Qt's network access manager follows.
    static constexpr int mostRedirects = 50;
    // A connection closed before any byte of a reply is opened again this many times (a server
    // may close an idle connection as the request arrives).
    static constexpr int mostUnansweredConnections = 3;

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

    static int defaultPort(const QUrl& url) { return url.scheme() == "https" ? 443 : 80; }

    // One GET of `url` on a connection of its own, closed by the server after the reply.
    void request(const QUrl& url)
    {
        dropConnection();
        url_ = url;
        const QString scheme = url.scheme();
        if ((scheme != "http" && scheme != "https") || url.host().isEmpty())
            return fail(Reason::transferFailed, "Cannot download from " + url.toDisplayString(QUrl::RemoveUserInfo).toStdString()
                                                    + ": not an HTTP address");
        reader_ = HttpResponseReader();
        ++connection_;
        received_ = false;
        closeHandled_ = false;
        if (scheme == "https") {
            auto* socket = new QSslSocket(this);
            socket->setSslConfiguration(tlsConfiguration());
            connect(socket, &QSslSocket::encrypted, this, [this] { sendRequest(); });
            socket_ = socket;
        } else {
            socket_ = new QTcpSocket(this);
            connect(socket_, &QTcpSocket::connected, this, [this] { sendRequest(); });
        }
        // Bounded like the reads: a fast server never fills memory ahead of the disk.
        socket_->setReadBufferSize(qint64(shared_->options.readBufferSize));
        connect(socket_, &QTcpSocket::readyRead, this, [this] { receive(); });
        connect(socket_, &QTcpSocket::disconnected, this, [this] { connectionClosed(); });
        connect(socket_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) { socketError(error); });
        idleTimer_.start();
        // The host's ASCII form, which name lookup and the certificate's names use.
        const QString host = url.host(QUrl::FullyEncoded);
        const auto port = quint16(url.port(defaultPort(url)));
        if (auto* secure = qobject_cast<QSslSocket*>(socket_))
            secure->connectToHostEncrypted(host, port);
        else
            socket_->connectToHost(host, port);
    }

    void sendRequest()
    {
        QByteArray target = url_.path(QUrl::FullyEncoded).toUtf8();
        if (target.isEmpty())
            target = "/";
        if (url_.hasQuery())
            target += "?" + url_.query(QUrl::FullyEncoded).toUtf8();
        QByteArray host = url_.host(QUrl::FullyEncoded).toUtf8();
        if (host.contains(':'))
            host = "[" + host + "]";
        if (url_.port() != -1 && url_.port() != defaultPort(url_))
            host += ":" + QByteArray::number(url_.port());
        // The identity coding: the bytes on disk are the body as served. No credentials: a
        // user name in the address is never sent.
        socket_->write("GET " + target + " HTTP/1.1\r\nHost: " + host
                       + "\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n");
    }

    void dropConnection()
    {
        if (!socket_)
            return;
        socket_->disconnect(this);
        socket_->abort();
        socket_->deleteLater();
        socket_ = nullptr;
    }

    std::optional<std::int64_t> expectedLength() const
    {
        if (reader_.framing() == HttpResponseReader::Framing::contentLength)
            return reader_.contentLength();
        return std::nullopt;
    }

    // Reads what has arrived; concludes once the reply has ended or cannot be taken.
    void receive()
    {
        if (concluded_ || !socket_)
            return;
        idleTimer_.start();
        const std::size_t capacity = shared_->options.readBufferSize;
        const auto body = [this](std::string_view bytes) {
            // Only the final reply's body is kept; a refusal's or a redirect's is dropped.
            if (reader_.status() != 200 || !writeError_.empty() || bytes.empty())
                return;
            if (!writeAll(bytes.data(), bytes.size())) {
                writeError_ = "Cannot write " + partPath_.string() + ": " + std::strerror(errno);
                return;
            }
            written_ += std::int64_t(bytes.size());
        };
        bool progressed = false;
        while (!concluded_ && reader_.stage() != HttpResponseReader::Stage::complete
               && reader_.stage() != HttpResponseReader::Stage::failed) {
            const qint64 count = socket_->read(buffer_.get(), qint64(capacity));
            if (count <= 0)
                break;
            received_ = true;
            reader_.feed(std::string_view(buffer_.get(), std::size_t(count)), body);
            progressed = true;
            if (!writeError_.empty())
                return fail(Reason::fileSystem, writeError_);
            if (reader_.headReceived() && reader_.status() != 200)
                return replyRefusedOrMoved();
        }
        if (concluded_)
            return;
        if (reader_.stage() == HttpResponseReader::Stage::failed)
            return fail(Reason::transferFailed, reader_.failure());
        if (reader_.stage() == HttpResponseReader::Stage::complete)
            return succeed();
        if (progressed)
            handleProgress();
    }

    // The final reply is another status than 200: a redirect on the same origin is followed,
    // anything else ends the download.
    void replyRefusedOrMoved()
    {
        const int status = reader_.status();
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (status >= 300 && status < 400) {
            const auto location = reader_.header("Location");
            if (!location || location->empty()) {
                return fail(Reason::transferFailed,
                            "The server redirected (HTTP " + std::to_string(status) + ") without a location");
            }
            if (redirect) {
                const QUrl target = url_.resolved(QUrl(QString::fromStdString(*location)));
                // Credentials for one host must never reach another.
                if (!target.isValid() || target.scheme() != url_.scheme() || target.host() != url_.host()
                    || target.port(defaultPort(target)) != url_.port(defaultPort(url_))) {
                    return fail(Reason::transferFailed, "The server redirected to another origin");
                }
                if (++redirects_ > mostRedirects)
                    return fail(Reason::transferFailed, "Too many redirects");
                unansweredConnections_ = 0;
                return request(target);
            }
        }
        fail(Reason::httpStatus, "HTTP " + std::to_string(status));
    }

    void socketError(QAbstractSocket::SocketError error)
    {
        if (concluded_)
            return;
        // The server's close: everything it sent before it is in the socket's buffer. Any other
        // end of the connection (a reset, TLS ended without its closing message) ends a body
        // framed by the close as a failure; a body framed otherwise is judged by its framing.
        const bool clean = error == QAbstractSocket::RemoteHostClosedError;
        if (clean || (reader_.headReceived() && reader_.framing() != HttpResponseReader::Framing::untilClose))
            return connectionClosed();
        const int connection = connection_;
        receive();
        if (!concluded_ && connection == connection_)
            fail(Reason::transferFailed, socket_ ? socket_->errorString().toStdString() : std::string("Network error"));
    }

    void connectionClosed()
    {
        if (concluded_ || closeHandled_ || !socket_)
            return;
        const int connection = connection_;
        receive();
        // Read to its end, the reply may have moved the download to another connection.
        if (concluded_ || connection != connection_)
            return;
        closeHandled_ = true;
        if (!received_ && ++unansweredConnections_ < mostUnansweredConnections)
            return request(url_);
        reader_.closed();
        if (reader_.stage() == HttpResponseReader::Stage::complete)
            return reader_.status() == 200 ? succeed() : replyRefusedOrMoved();
        if (reader_.headReceived() && reader_.status() == 200)
            return fail(Reason::incomplete, expectedLength()
                                                ? "Download incomplete: " + std::to_string(written_) + " of "
                                                      + std::to_string(*expectedLength()) + " bytes"
                                                : "Download incomplete: the reply ended after " + std::to_string(written_)
                                                      + " bytes, before its last chunk");
        fail(Reason::transferFailed, reader_.failure());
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

    void succeed()
    {
        if (shared_->cancelRequested)
            return fail(Reason::cancelled, cancelledText);
        // The framing said the body is whole; what reached the disk must be all of it.
        if (written_ != reader_.bodyBytes() || (expectedLength() && written_ != *expectedLength()))
            return fail(Reason::incomplete, "Download incomplete: " + std::to_string(written_) + " of "
                                                + std::to_string(reader_.bodyBytes()) + " bytes");
        idleTimer_.stop();
        dropConnection();
        if (::close(std::exchange(partFile_, -1)) != 0)
            return fail(Reason::fileSystem, "Cannot write " + partPath_.string() + ": " + std::strerror(errno));
        // One rename: the old destination stays whole until the new file takes its place.
        try {
            replaceItem(partPath_, shared_->destination);
        } catch (const FileSystemError& error) {
            return fail(Reason::fileSystem, error.what());
        }
        concluded_ = true;
        partPath_.clear();
        {
            std::lock_guard lock(shared_->countersMutex);
            if (shared_->meter.totalBytesExpected == 0)
                shared_->meter.totalBytesExpected = expectedLength().value_or(0);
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
        if (concluded_)
            return;
        concluded_ = true;
        idleTimer_.stop();
        dropConnection();
        discardPartialFile();
        // A cancel that arrived while the reply ended otherwise still ends the download as cancelled.
        if (shared_->cancelRequested && reason != Reason::cancelled)
            return shared_->finish(Downloader::DownloadState::failed(
                std::make_exception_ptr(DownloadError(Reason::cancelled, cancelledText))));
        shared_->finish(Downloader::DownloadState::failed(std::make_exception_ptr(DownloadError(reason, message))));
    }

    std::shared_ptr<Downloader::Shared> shared_;
    QTcpSocket* socket_ = nullptr;
    QUrl url_;
    HttpResponseReader reader_;
    bool received_ = false;      // any byte of a reply on the current connection
    bool closeHandled_ = false;  // the current connection's close has been taken
    int connection_ = 0;  // counts the connections made, so a handler sees when its own was replaced
    int unansweredConnections_ = 0;
    int redirects_ = 0;
    bool concluded_ = false;
    QTimer idleTimer_{this};
    std::unique_ptr<char[]> buffer_;
    std::filesystem::path partPath_;
    int partFile_ = -1;
    std::int64_t written_ = 0;
    std::string writeError_;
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
