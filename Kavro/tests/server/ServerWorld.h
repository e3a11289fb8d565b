#pragma once

// A kavro-server in the test process on a free loopback port, and the test's ComfyUI peers
// (python3-websockets, a published client library on node) run against it as separate processes.

#include "server/ComfyServer.h"

#include "testsupport/ModelFolder.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace servertest {

struct PeerRun {
    int exitCode = -1;
    QByteArray output;
};

// Runs `program` with `arguments`, serving this thread's events (the servers live here) until it
// ends; a run that hangs is ended after a generous bound.
PeerRun runPeer(const QString& program, const QStringList& arguments, const QStringList& environment = {});

// The scenario of comfy_peer.py against a server on `port`.
PeerRun runComfyPeer(const QString& scenario, quint16 port, const QByteArray& fixture = "{}");

class ServerWorld {
public:
    ServerWorld(Kavro::Server::GenerationBackend& backend, QByteArray token = {});
    // A server whose settings `adjust` changes first (limits, listen address ...).
    ServerWorld(Kavro::Server::GenerationBackend& backend, const std::function<void(Kavro::Server::ServerSettings&)>& adjust);

    quint16 port() const { return port_; }
    Kavro::Server::ComfyServer& server() { return *server_; }
    const testsupport::TemporaryDirectory& folder() const { return folder_; }

private:
    testsupport::TemporaryDirectory folder_;
    std::unique_ptr<Kavro::Server::ComfyServer> server_;
    quint16 port_ = 0;
};

}  // namespace servertest
