#include "testsupport/LoopbackHttpServer.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>

namespace testsupport {

namespace {

constexpr std::uint64_t patternPeriod = 65521;  // prime, so the bytes do not line up with buffers
constexpr std::uint64_t pieceSize = 256 * 1024;
constexpr qint64 pendingLimit = 1024 * 1024;

const std::string& patternBlock()
{
    static const std::string block = [] {
        std::string bytes(patternPeriod, '\0');
        std::uint32_t x = 2463534242u;
        for (char& byte : bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            byte = static_cast<char>(x & 0xff);
        }
        return bytes;
    }();
    return block;
}

}  // namespace

char patternByte(std::uint64_t offset) { return patternBlock()[offset % patternPeriod]; }

std::string patternBytes(std::uint64_t length)
{
    std::string bytes;
    bytes.reserve(length);
    while (bytes.size() < length)
        bytes.append(patternBlock(), 0, std::min<std::uint64_t>(patternPeriod, length - bytes.size()));
    return bytes;
}

struct LoopbackHttpServer::State {
    mutable std::mutex mutex;
    std::condition_variable requestArrived;
    // Shared with the connections that serve them, so a large body is never copied per request.
    std::map<std::string, std::shared_ptr<const HttpReply>> routes;
    std::map<std::string, int> requests;
    std::vector<RecordedRequest> recorded;
    std::uint64_t released = 0;

    QThread thread;
    QObject* context = nullptr;  // lives on `thread`; parent of the server and the connections
    quint16 port = 0;
};

namespace {

class Connection : public QObject {
public:
    Connection(QTcpSocket* socket, std::shared_ptr<LoopbackHttpServer::State> state, QObject* parent)
        : QObject(parent), socket_(socket), state_(std::move(state))
    {
        socket_->setParent(this);
        QObject::connect(socket_, &QTcpSocket::readyRead, this, [this] { readRequest(); });
        QObject::connect(socket_, &QTcpSocket::bytesWritten, this, [this] { pump(); });
        QObject::connect(socket_, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    }

    void pump()
    {
        if (!reply_ || done_ || reply_->silentAfterHeaders)
            return;
        std::uint64_t limit = total_;
        if (reply_->closeAfter)
            limit = std::min(limit, *reply_->closeAfter);
        if (reply_->drip) {
            std::lock_guard lock(state_->mutex);
            limit = std::min(limit, state_->released);
        }
        while (sent_ < limit && socket_->bytesToWrite() < pendingLimit) {
            const std::uint64_t size = std::min(pieceSize, limit - sent_);
            QByteArray piece = bodyPiece(sent_, size);
            if (reply_->framing == HttpReply::Framing::chunked) {
                // A chunk the close cuts declares its whole size: the cut falls inside it.
                const bool cut = reply_->closeAfter && sent_ + size == *reply_->closeAfter && *reply_->closeAfter < total_;
                const std::uint64_t declared = cut ? std::min(pieceSize, total_ - sent_) : size;
                piece = QByteArray::number(qulonglong(declared), 16) + "\r\n" + piece;
                if (declared == size)
                    piece += "\r\n";
            }
            socket_->write(piece);
            sent_ += size;
        }
        if (sent_ == total_) {
            if (reply_->framing == HttpReply::Framing::chunked)
                socket_->write("0\r\n\r\n");
            finish();
        } else if (reply_->closeAfter && sent_ == *reply_->closeAfter) {
            finish();
        }
    }

    // Closes a reply that is still going, after what it has sent.
    void closeNow()
    {
        if (reply_ && !done_)
            finish();
    }

private:
    void readRequest()
    {
        if (reply_)
            return;
        request_ += socket_->readAll().toStdString();
        const auto end = request_.find("\r\n\r\n");
        if (end == std::string::npos)
            return;
        RecordedRequest recorded = parseHead(request_.substr(0, end));
        std::size_t bodyLength = 0;
        if (const auto length = recorded.header("Content-Length"))
            bodyLength = std::stoull(*length);
        if (request_.size() < end + 4 + bodyLength)
            return;
        recorded.body = request_.substr(end + 4, bodyLength);
        recorded.raw = request_.substr(0, end + 4 + bodyLength);
        const std::string path = recorded.path();
        bool unanswered = false;
        {
            std::lock_guard lock(state_->mutex);
            const auto route = state_->routes.find(path);
            reply_ = route != state_->routes.end()
                ? route->second
                : std::make_shared<const HttpReply>(
                    HttpReply{.status = 404, .reason = "Not Found", .body = "<html>no route</html>"});
            unanswered = ++state_->requests[path] <= reply_->unansweredFirst;
            state_->recorded.push_back(std::move(recorded));
        }
        state_->requestArrived.notify_all();
        if (unanswered)
            return finish();
        respond();
    }

    static RecordedRequest parseHead(const std::string& head)
    {
        RecordedRequest request;
        std::size_t at = 0;
        bool first = true;
        while (at <= head.size()) {
            auto lineEnd = head.find("\r\n", at);
            if (lineEnd == std::string::npos)
                lineEnd = head.size();
            const std::string line = head.substr(at, lineEnd - at);
            if (first) {
                request.requestLine = line;
                first = false;
            } else if (const auto colon = line.find(':'); colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                request.headers.emplace_back(line.substr(0, colon), value);
            }
            at = lineEnd + 2;
        }
        return request;
    }

    void respond()
    {
        if (reply_->raw) {
            socket_->write(QByteArray::fromStdString(*reply_->raw));
            finish();
            return;
        }
        total_ = reply_->patternLength ? reply_->patternLength : reply_->body.size();
        std::string head = "HTTP/1.1 " + std::to_string(reply_->status) + " " + reply_->reason + "\r\n";
        switch (reply_->framing) {
        case HttpReply::Framing::contentLength:
            head += "Content-Length: " + std::to_string(reply_->declaredLength.value_or(total_)) + "\r\n";
            break;
        case HttpReply::Framing::chunked:
            head += "Transfer-Encoding: chunked\r\n";
            break;
        case HttpReply::Framing::untilClose:
            break;
        }
        head += "Connection: close\r\n";
        for (const auto& [name, value] : reply_->headers)
            head += name + ": " + value + "\r\n";
        head += "\r\n";
        socket_->write(QByteArray::fromStdString(head));
        pump();
    }

    QByteArray bodyPiece(std::uint64_t offset, std::uint64_t size) const
    {
        if (!reply_->patternLength)
            return QByteArray(reply_->body.data() + offset, qsizetype(size));
        QByteArray piece(qsizetype(size), Qt::Uninitialized);
        const std::string& block = patternBlock();
        std::uint64_t filled = 0;
        while (filled < size) {
            const std::uint64_t at = (offset + filled) % patternPeriod;
            const std::uint64_t run = std::min(patternPeriod - at, size - filled);
            std::copy_n(block.data() + at, run, piece.data() + filled);
            filled += run;
        }
        return piece;
    }

    // Closes once everything queued has gone out.
    void finish()
    {
        done_ = true;
        socket_->disconnectFromHost();
    }

    QTcpSocket* socket_;
    std::shared_ptr<LoopbackHttpServer::State> state_;
    std::string request_;
    std::shared_ptr<const HttpReply> reply_;
    std::uint64_t total_ = 0;
    std::uint64_t sent_ = 0;
    bool done_ = false;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const
{
    const auto lower = [](std::string text) {
        for (char& c : text)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    for (const auto& [key, value] : headers)
        if (lower(key) == lower(name))
            return value;
    return std::nullopt;
}

std::string RecordedRequest::path() const
{
    const auto firstSpace = requestLine.find(' ');
    const auto secondSpace = requestLine.find(' ', firstSpace + 1);
    return requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
}

LoopbackHttpServer::LoopbackHttpServer() : state_(std::make_shared<State>())
{
    state_->thread.setObjectName("LoopbackHttpServer");
    state_->thread.start();
    std::promise<quint16> listening;
    auto portReady = listening.get_future();
    auto* context = new QObject;
    context->moveToThread(&state_->thread);
    state_->context = context;
    QMetaObject::invokeMethod(context, [state = state_, context, &listening] {
        auto* server = new QTcpServer(context);
        if (!server->listen(QHostAddress::LocalHost, 0)) {
            listening.set_value(0);
            return;
        }
        QObject::connect(server, &QTcpServer::newConnection, context, [state, server, context] {
            while (QTcpSocket* socket = server->nextPendingConnection())
                new Connection(socket, state, context);
        });
        listening.set_value(server->serverPort());
    });
    state_->port = portReady.get();
    if (state_->port == 0)
        throw std::runtime_error("loopback server cannot listen");
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    QObject* context = state_->context;
    QMetaObject::invokeMethod(context, [context] { delete context; }, Qt::BlockingQueuedConnection);
    state_->thread.quit();
    state_->thread.wait();
}

void LoopbackHttpServer::route(const std::string& path, HttpReply reply)
{
    std::lock_guard lock(state_->mutex);
    state_->routes[path] = std::make_shared<const HttpReply>(std::move(reply));
}

quint16 LoopbackHttpServer::port() const { return state_->port; }

QUrl LoopbackHttpServer::url(const std::string& path) const
{
    return QUrl(QString("http://127.0.0.1:%1%2").arg(state_->port).arg(QString::fromStdString(path)));
}

void LoopbackHttpServer::release(std::uint64_t bytes)
{
    {
        std::lock_guard lock(state_->mutex);
        state_->released += bytes;
    }
    QObject* context = state_->context;
    QMetaObject::invokeMethod(context, [context] {
        for (QObject* child : context->children())
            if (auto* connection = dynamic_cast<Connection*>(child))
                connection->pump();
    });
}

void LoopbackHttpServer::closeConnections()
{
    QObject* context = state_->context;
    QMetaObject::invokeMethod(context, [context] {
        for (QObject* child : context->children())
            if (auto* connection = dynamic_cast<Connection*>(child))
                connection->closeNow();
    });
}

bool LoopbackHttpServer::waitForRequests(const std::string& path, int count)
{
    std::unique_lock lock(state_->mutex);
    return state_->requestArrived.wait_for(lock, std::chrono::minutes(1),
                                           [&] { return state_->requests[path] >= count; });
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const
{
    std::lock_guard lock(state_->mutex);
    return state_->recorded;
}

int LoopbackHttpServer::requestCount(const std::string& path) const
{
    std::lock_guard lock(state_->mutex);
    const auto found = state_->requests.find(path);
    return found == state_->requests.end() ? 0 : found->second;
}

}  // namespace testsupport
