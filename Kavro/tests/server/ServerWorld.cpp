#include "ServerWorld.h"

#include <QEventLoop>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

namespace servertest {

PeerRun runPeer(const QString& program, const QStringList& arguments, const QStringList& environment)
{
    QProcess process;
    auto variables = QProcessEnvironment::systemEnvironment();
    for (const auto& entry : environment)
        variables.insert(entry.section('=', 0, 0), entry.section('=', 1));
    process.setProcessEnvironment(variables);
    process.setProcessChannelMode(QProcess::MergedChannels);
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&process, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    // Only against a hang: no outcome is judged by time.
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, [&] {
        process.kill();
        loop.quit();
    });
    process.start(program, arguments);
    bound.start(15 * 60 * 1000);
    if (process.state() != QProcess::NotRunning || process.error() == QProcess::UnknownError)
        loop.exec();
    if (process.state() != QProcess::NotRunning)
        process.waitForFinished(5000);
    PeerRun run;
    run.exitCode = process.exitStatus() == QProcess::NormalExit && process.error() != QProcess::FailedToStart ? process.exitCode() : -1;
    run.output = process.readAll();
    return run;
}

PeerRun runComfyPeer(const QString& scenario, quint16 port, const QByteArray& fixture)
{
    // The Debian interpreter, where python3-websockets is installed.
    return runPeer(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral(KAVRO_SERVER_TESTS_DIR "/comfy_peer.py"), scenario, QString::number(port), QString::fromUtf8(fixture)});
}

ServerWorld::ServerWorld(Kavro::Server::GenerationBackend& backend, QByteArray token)
    : ServerWorld(backend, [&token](Kavro::Server::ServerSettings& settings) { settings.token = token; })
{
}

ServerWorld::ServerWorld(Kavro::Server::GenerationBackend& backend, const std::function<void(Kavro::Server::ServerSettings&)>& adjust)
{
    Kavro::Server::ServerSettings settings;
    settings.port = 0;
    settings.folders = {folder_ / "input", folder_ / "output", folder_ / "temp"};
    // Small enough that the limit is reached without sending much.
    settings.maximumBodyBytes = qint64(32) << 20;
    adjust(settings);
    server_ = std::make_unique<Kavro::Server::ComfyServer>(backend, settings);
    port_ = server_->start();
}

}  // namespace servertest
