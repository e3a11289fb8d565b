#pragma once

// Peers that are not our own code, started by a test on 127.0.0.1: a Python program given as
// text (the standard library's servers, python3-websockets) that prints its port on its first
// line, and a self-signed certificate made by openssl for TLS on loopback.

#include "testsupport/ModelFolder.h"

#include <QByteArray>
#include <QProcess>
#include <QSslCertificate>
#include <QStringList>

#include <filesystem>

namespace testsupport {

// A certificate for 127.0.0.1 (and "localhost") with its key, in a temporary folder. It is its
// own root: a client trusts it only once it is added as a root.
class SelfSignedCertificate {
public:
    SelfSignedCertificate();

    const std::filesystem::path& certificateFile() const { return certificate_; }
    const std::filesystem::path& keyFile() const { return key_; }
    QSslCertificate certificate() const;

private:
    TemporaryDirectory folder_;
    std::filesystem::path certificate_;
    std::filesystem::path key_;
};

// Runs `script` with the Debian python3 (where python3-websockets is installed) and `arguments`;
// the constructor waits for the first line of output, the port. Killed at scope end.
class PythonPeer {
public:
    PythonPeer(const QByteArray& script, const QStringList& arguments = {});
    ~PythonPeer();
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    quint16 port() const { return port_; }
    // The lines the script printed after the port, waiting (and serving the main thread) until
    // `count` have come.
    QStringList lines(int count);
    QStringList linesSoFar();
    // Writes to the script's standard input.
    void write(const QByteArray& bytes);

private:
    TemporaryDirectory folder_;
    QProcess process_;
    quint16 port_ = 0;
    QByteArray pending_;
    QStringList lines_;
};

// A port on 127.0.0.1 where nothing listens, for as long as this lives. The port stays bound
// (never listening), so no other process can take it and answer in the meantime: a connection
// to it is refused.
class RefusedPort {
public:
    RefusedPort();
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;

    quint16 port() const { return port_; }

private:
    int descriptor_ = -1;
    quint16 port_ = 0;
};

}  // namespace testsupport
