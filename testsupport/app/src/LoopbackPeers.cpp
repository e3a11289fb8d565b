/*
 * Gives tests real peers on the loopback address: a certificate made by running openssl, a Python
 * script run as a child process, and a port that refuses connections. The constructors do the
 * whole setup and throw std::runtime_error when a step fails. A Python peer must print its port as
 * its first line; later output gathers in one list, which callers wait on while the main thread's
 * events keep being served.
 */
#include "testsupport/LoopbackPeers.h"

#include "testsupport/AppFixtures.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace testsupport {

SelfSignedCertificate::SelfSignedCertificate()
    : certificate_(folder_ / "certificate.pem"), key_(folder_ / "key.pem")
{
    QProcess openssl;
    openssl.start(
        "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", QString::fromStdString(key_.string()), "-out",
                    QString::fromStdString(certificate_.string()), "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    // waitForFinished also returns false when the program could not be started, so a missing
    // openssl ends in the same exception.
    if (!openssl.waitForFinished(60'000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
        throw std::runtime_error("openssl could not make a certificate");
}

QSslCertificate SelfSignedCertificate::certificate() const
{
    const auto certificates = QSslCertificate::fromPath(QString::fromStdString(certificate_.string()));
    if (certificates.isEmpty())
        throw std::runtime_error("the certificate file cannot be read");
    return certificates.first();
}

namespace {

QString debianPython()
{
    return QFile::exists("/usr/bin/python3") ? QStringLiteral("/usr/bin/python3") : QStringLiteral("python3");
}

}  // namespace

PythonPeer::PythonPeer(const QByteArray& script, const QStringList& arguments)
{
    const auto file = folder_ / "peer.py";
    QFile out(QString::fromStdString(file.string()));
    // A short write counts as a failure, since Python would otherwise run a truncated script.
    if (!out.open(QIODevice::WriteOnly) || out.write(script) != script.size())
        throw std::runtime_error("cannot write the peer's script");
    // Closing flushes the buffered script to disk before Python opens it.
    out.close();
    // Forwarding stderr puts a Python traceback in the test's own output and keeps it out of the
    // lines read here.
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Without -u, Python buffers output to a pipe, and the port line could stay unseen while the
    // script waits for a client.
    process_.start(debianPython(), QStringList{"-u", QString::fromStdString(file.string())} + arguments);
    if (!process_.waitForStarted())
        throw std::runtime_error("python3 does not start");
    const QStringList first = lines(1);
    bool ok = false;
    // toUShort clears ok for text or for a number above 65535, such as 70000; a printed 0 is
    // refused separately.
    port_ = first.isEmpty() ? 0 : first.first().toUShort(&ok);
    if (!ok || port_ == 0)
        throw std::runtime_error("the peer printed no port");
    // With the port line gone, lines(1) waits for the script's first line after it.
    lines_.removeFirst();
}

PythonPeer::~PythonPeer()
{
    process_.kill();
    process_.waitForFinished();
}

// The count is a total since the port line, not a number of new lines. The result can be longer,
// or shorter if the process ends or the wait runs out.
QStringList PythonPeer::lines(int count)
{
    // Serves the main thread meanwhile, so a client of ours on it keeps going.
    serveMainThreadUntil([&] { return linesSoFar().size() >= count || process_.state() == QProcess::NotRunning; });
    return linesSoFar();
}

QStringList PythonPeer::linesSoFar()
{
    // A line without its newline yet stays in the process buffer, so chopped(1) removes just the
    // newline.
    while (process_.canReadLine())
        lines_.append(QString::fromUtf8(process_.readLine()).chopped(1));
    return lines_;
}

void PythonPeer::write(const QByteArray& bytes)
{
    process_.write(bytes);
    process_.waitForBytesWritten(60'000);
}

// The socket is bound without listening, so connections to it are refused, and holding the
// descriptor keeps the port from being handed to another program.
RefusedPort::RefusedPort()
{
    descriptor_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor_ < 0)
        throw std::runtime_error("cannot make a socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed port lets the kernel pick a free one, which getsockname reads back. The
    // descriptor is closed by hand on failure because a throwing constructor skips the destructor.
    if (::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(descriptor_);
        throw std::runtime_error("cannot find a free port");
    }
    port_ = ntohs(address.sin_port);
}

RefusedPort::~RefusedPort() { ::close(descriptor_); }

}  // namespace testsupport
