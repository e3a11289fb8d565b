// Built with -fsanitize=thread: downloads on their own threads while the main thread reads their
// figures, follows their progress, cancels one mid-transfer and then quits. Each download is
// waited for on a dedicated thread, as the preparation does. A loopback server on a plain thread
// sends the bodies; one of them stops halfway until the cancel has been asked. Any data race makes
// the sanitizer fail the run; a wrong file or one left behind fails it too.
#include "core/common/BackgroundWork.h"
#include "core/preparation/Downloader.h"
#include "platform/DedicatedThreads.h"
#include "platform/MainPoster.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Qt and the glib loop under it synchronise inside libraries the sanitizer cannot see into (their
// own shared data, the loops' wake-up descriptors): what they do inside is left out; the
// downloader's own memory is what is checked.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libglib-2.0.so.0\ncalled_from_lib:libQt6Core.so.6\ncalled_from_lib:libQt6Network.so.6\n";
}

namespace {

constexpr std::size_t bodySize = 3 << 20;

// Answers every request with `bodySize` bytes; "/held" sends half of them, then waits until it
// is let go and closes without the rest.
class Server {
public:
    Server()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(listener_, 8) != 0) {
            std::perror("server");
            std::exit(1);
        }
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~Server()
    {
        stopping_ = true;
        letGo();
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
        for (auto& connection : connections_)
            connection.join();
    }
    QUrl url(const char* path) const { return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path)); }
    bool halfSent() const { return halfSent_; }
    void letGo() { heldBack_ = false; }

private:
    void serve()
    {
        for (;;) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0 || stopping_)
                return;
            connections_.emplace_back([this, client] { answer(client); });
        }
    }
    void answer(int client)
    {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) {
                ::close(client);
                return;
            }
            request.append(buffer, std::size_t(got));
        }
        const bool held = request.rfind("GET /held ", 0) == 0;
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodySize)
                                 + "\r\nConnection: close\r\n\r\n";
        send(client, head.data(), head.size());
        const std::string chunk(64 * 1024, 'k');
        for (std::size_t sent = 0; sent < bodySize; sent += chunk.size()) {
            if (held && sent >= bodySize / 2) {
                halfSent_ = true;
                while (heldBack_)
                    std::this_thread::yield();
                break;
            }
            if (!send(client, chunk.data(), chunk.size()))
                break;
        }
        ::close(client);
    }
    static bool send(int client, const char* data, std::size_t size)
    {
        while (size > 0) {
            const ssize_t sent = ::send(client, data, size, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            data += sent;
            size -= std::size_t(sent);
        }
        return true;
    }

    int listener_ = -1;
    quint16 port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::atomic<bool> halfSent_ = false;
    std::atomic<bool> heldBack_ = true;
    std::thread thread_;
    std::vector<std::thread> connections_;  // touched by the accepting thread, joined after it
};

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    using namespace Kavro;
    namespace fs = std::filesystem;

    QTemporaryDir folder;
    const fs::path root = folder.path().toStdString();
    std::vector<std::unique_ptr<Server>> servers;
    servers.push_back(std::make_unique<Server>());
    Server& server = *servers.front();

    std::vector<std::unique_ptr<Downloader>> downloads;
    for (const char* name : {"a", "b", "c"})
        downloads.push_back(std::make_unique<Downloader>(server.url("/full"), root / name));
    downloads.push_back(std::make_unique<Downloader>(server.url("/held"), root / "held"));
    Downloader& held = *downloads.back();

    // The main thread follows every download's progress.
    std::vector<Subscription> subscriptions;
    int progressValues = 0;
    for (auto& download : downloads)
        subscriptions.push_back(download->downloadState().subscribe([&progressValues](const Downloader::DownloadState& state) {
            if (state.kind() == Downloader::DownloadState::Kind::downloading)
                ++progressValues;
        }));

    // Each download is waited for on a dedicated thread that the quit can cancel.
    std::atomic<int> completed = 0, failed = 0;
    for (auto& download : downloads) {
        Downloader* waited = download.get();
        startDedicatedThread("race-wait", [waited, &completed, &failed] {
            const StableDiffusion::CancellationToken token;
            const auto tracking = BackgroundWork::track(token);
            try {
                waited->waitUntilDone();
                ++completed;
            } catch (const DownloadError&) {
                ++failed;
            }
        });
    }

    // Read the figures the download threads write, until the three whole ones are done and the
    // held one has half its body; then cancel it.
    double figures = 0;
    while (completed.load() < 3 || !server.halfSent()) {
        for (auto& download : downloads)
            figures += double(download->totalBytesDownloaded() + download->totalBytesExpected()) + download->downloadSpeed()
                       + (download->startTime() ? 1 : 0) + (download->lastUpdateTime() ? 1 : 0);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    held.invalidateAndCancel();
    server.letGo();

    MainPoster::beginShutdown();
    BackgroundWork::cancelAll();
    if (!BackgroundWork::waitForAll(QDeadlineTimer(60000))) {
        std::fprintf(stderr, "a download's waiter still runs after the quit\n");
        return 1;
    }
    subscriptions.clear();
    downloads.clear();
    servers.clear();

    if (completed.load() != 3 || failed.load() != 1) {
        std::fprintf(stderr, "%d downloads completed and %d failed, not 3 and 1\n", completed.load(), failed.load());
        return 1;
    }
    for (const char* name : {"a", "b", "c"})
        if (!fs::exists(root / name) || fs::file_size(root / name) != bodySize) {
            std::fprintf(stderr, "download %s is not whole\n", name);
            return 1;
        }
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path().extension() == ".part" || entry.path().filename() == "held") {
            std::fprintf(stderr, "left behind: %s\n", entry.path().c_str());
            return 1;
        }
    std::printf("downloads ended (%d progress values, figures %.0f)\n", progressValues, figures > 0 ? 1.0 : 0.0);
    return 0;
}
