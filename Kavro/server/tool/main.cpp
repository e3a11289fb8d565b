// kavro-server: ComfyUI's HTTP and WebSocket API, the web UI's and OpenAI's images APIs and a web
// page over the models of the app's application-support folder.

#include "headless/HeadlessEngine.h"
#include "server/ComfyServer.h"
#include "server/EngineBackend.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kavro-server"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("ComfyUI's API, the web UI's and OpenAI's images APIs and a web page over Kavro's models."));
    parser.addHelpOption();
    const QCommandLineOption appSupport(QStringLiteral("app-support"), QStringLiteral("The application-support folder (default: KAVRO_APP_SUPPORT, else the app's)."), QStringLiteral("DIR"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("The port (default 8188; 0 picks a free one)."), QStringLiteral("PORT"), QStringLiteral("8188"));
    const QCommandLineOption listen(QStringLiteral("listen"), QStringLiteral("The address to listen on (default 127.0.0.1)."), QStringLiteral("ADDR"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption output(QStringLiteral("output-directory"), QStringLiteral("Where saved images go (default: inside the application-support folder)."), QStringLiteral("DIR"));
    const QCommandLineOption token(QStringLiteral("token"), QStringLiteral("A token every request must carry (Bearer header or `token` query)."), QStringLiteral("TOKEN"));
    parser.addOptions({appSupport, port, listen, output, token});
    parser.process(app);

    bool portOk = false;
    const auto portNumber = parser.value(port).toUInt(&portOk);
    if (!portOk || portNumber > 65535) {
        std::cerr << "kavro-server: --port takes a number from 0 to 65535.\n";
        return 2;
    }
    const QHostAddress address(parser.value(listen));
    if (address.isNull()) {
        std::cerr << "kavro-server: --listen takes an IP address, not \"" << parser.value(listen).toStdString() << "\".\n";
        return 2;
    }

    const auto paths = Kavro::HeadlessCatalogue::appPaths(
        parser.isSet(appSupport) ? std::optional<std::filesystem::path>(parser.value(appSupport).toStdString()) : std::nullopt);
    const auto serverFolder = paths.applicationSupport() / "server";
    Kavro::Server::ServerSettings settings;
    settings.listen = address;
    settings.port = static_cast<quint16>(portNumber);
    settings.token = parser.value(token).toUtf8();
    settings.folders.input = serverFolder / "input";
    settings.folders.output = parser.isSet(output) ? std::filesystem::path(parser.value(output).toStdString()) : serverFolder / "output";
    settings.folders.temp = serverFolder / "temp";
    // Previews of an earlier run are not kept.
    std::error_code ignored;
    std::filesystem::remove_all(settings.folders.temp, ignored);

    if (!address.isLoopback() && settings.token.isEmpty())
        std::cerr << "kavro-server: listening on " << address.toString().toStdString()
                  << " without --token: anyone who reaches this address can use the server.\n";

    auto engine = std::make_shared<Kavro::HeadlessEngine>(Kavro::HeadlessCatalogue(paths));
    Kavro::Server::EngineBackend backend(engine);
    Kavro::Server::ComfyServer server(backend, settings);
    const auto bound = server.start();
    if (bound == 0) {
        std::cerr << "kavro-server: cannot listen on " << address.toString().toStdString() << " port " << portNumber << ".\n";
        return 1;
    }

    if (::pipe(signalPipe) == 0) {
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    }

    const auto host = address.protocol() == QAbstractSocket::IPv6Protocol ? "[" + address.toString() + "]" : address.toString();
    std::cout << "Kavro server listening on http://" << host.toStdString() << ":" << bound << std::endl;
    return app.exec();
}
