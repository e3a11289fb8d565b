// kavro-server: ComfyUI's HTTP and WebSocket API, the web UI's and OpenAI's images APIs and a web
// page over the models of the app's application-support folder.

#include "core/engine/PreviewDecoderLibrary.h"
#include "core/preparation/DeviceChoice.h"
#include "headless/HeadlessEngine.h"
#include "platform/ConsoleLog.h"
#include "server/ComfyServer.h"
#include "server/EngineBackend.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <streambuf>
#include <string>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

// The app's and the library's console lines (a model loading, a run's settings, the prompt a
// text encoder cut) are debug lines of the log here: on standard error with --verbose, else none.
class DebugLines final : public std::streambuf {
public:
    explicit DebugLines(bool shown) : shown_(shown) {}

protected:
    int overflow(int c) override
    {
        if (c == traits_type::eof())
            return 0;
        if (c == '\n')
            flushLine();
        else
            line_.push_back(static_cast<char>(c));
        return c;
    }
    int sync() override { return 0; }

private:
    void flushLine()
    {
        if (shown_)
            std::cerr << "kavro-server: debug: " << line_ << '\n';
        line_.clear();
    }

    bool shown_;
    std::string line_;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kavro-server"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "ComfyUI's API, the web UI's and OpenAI's images APIs and a web page over Kavro's models.\n"
        "\n"
        "A request whose Origin is not the origin of its Host (scheme, host and port) is refused (403)\n"
        "on every address, so a web page elsewhere, on another port of this machine too, cannot drive\n"
        "the server; JSON routes take a browser's body only as application/json (else 415). Without\n"
        "--token (and always on a loopback address) only Host names of this machine and those given\n"
        "with --allowed-host are answered. With --token, every request and WebSocket carries the token\n"
        "(Bearer, Basic credentials with the token as password, ?token= or the page's cookie). Idle\n"
        "and slow connections are closed; one whose request waits for its pictures is kept.\n"
        "\n"
        "Exit status: 0 stopped by SIGINT or SIGTERM, 1 cannot start (the application-support folder\n"
        "is missing, the address cannot be listened on), 2 wrong command line."));
    const auto help = parser.addHelpOption();
    const QCommandLineOption appSupport(QStringLiteral("app-support"), QStringLiteral("The application-support folder (default: KAVRO_APP_SUPPORT, else the app's)."), QStringLiteral("DIR"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("The port (default 8188; 0 picks a free one)."), QStringLiteral("PORT"), QStringLiteral("8188"));
    const QCommandLineOption listen(QStringLiteral("listen"), QStringLiteral("The address to listen on (default 127.0.0.1)."), QStringLiteral("ADDR"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption output(QStringLiteral("output-directory"), QStringLiteral("Where saved images go (default: inside the application-support folder)."), QStringLiteral("DIR"));
    const QCommandLineOption token(QStringLiteral("token"),
                                   QStringLiteral("A token every request must carry (Bearer header, Basic credentials with it as password, or `token` query)."),
                                   QStringLiteral("TOKEN"));
    const QCommandLineOption apiAuthUser(QStringLiteral("api-auth-user"),
                                         QStringLiteral("The user name Basic credentials must give with the token (default: any)."), QStringLiteral("NAME"));
    const QCommandLineOption allowedHost(QStringLiteral("allowed-host"),
                                         QStringLiteral("A Host name to answer besides this machine's own addresses and localhost (repeatable)."),
                                         QStringLiteral("NAME"));
    const QCommandLineOption secretFile(QStringLiteral("secret-file"),
                                        QStringLiteral("A file holding the secret that signs picture links (default: a new one each start, so links end with the server)."),
                                        QStringLiteral("FILE"));
    const QCommandLineOption previewMethod(QStringLiteral("preview-method"),
                                           QStringLiteral("Step previews sent to clients: none (the default), auto or taesd (by the tiny decoder added for the model's family, else as latent2rgb), or latent2rgb (the latent colours)."),
                                           QStringLiteral("METHOD"), QStringLiteral("none"));
    const QCommandLineOption verbose(QStringLiteral("verbose"),
                                     QStringLiteral("Debug lines on standard error, among them the settings and prompts of each run."));
    const QCommandLineOption device(QStringLiteral("device"),
                                    QStringLiteral("Where the models compute: auto (the first GPU whose first result agrees with the CPU's, else the CPU), "
                                                   "cpu, or a Vulkan device by its name or a part of it (default: the app's Processing Units choice)."),
                                    QStringLiteral("NAME"));
    parser.addOptions({appSupport, port, listen, output, token, apiAuthUser, allowedHost, secretFile, previewMethod, device, verbose});
    if (!parser.parse(QCoreApplication::arguments())) {
        std::cerr << "kavro-server: " << parser.errorText().toStdString() << "\n";
        return 2;
    }
    if (parser.isSet(help))
        parser.showHelp(0);
    if (!parser.positionalArguments().isEmpty()) {
        std::cerr << "kavro-server: takes no arguments besides its options (\"" << parser.positionalArguments().first().toStdString() << "\").\n";
        return 2;
    }

    bool portOk = false;
    const auto portNumber = parser.value(port).toUInt(&portOk);
    if (!portOk || portNumber > 65535) {
        std::cerr << "kavro-server: --port takes a number from 0 to 65535.\n";
        return 2;
    }
    const auto previews = parser.value(previewMethod);
    if (previews != QLatin1String("none") && previews != QLatin1String("auto") && previews != QLatin1String("latent2rgb")
        && previews != QLatin1String("taesd")) {
        std::cerr << "kavro-server: --preview-method takes none, auto, taesd or latent2rgb, not \"" << previews.toStdString() << "\".\n";
        return 2;
    }
    const QHostAddress address(parser.value(listen));
    if (address.isNull()) {
        std::cerr << "kavro-server: --listen takes an IP address, not \"" << parser.value(listen).toStdString() << "\".\n";
        return 2;
    }

    std::string computeDevice;
    if (parser.isSet(device)) {
        const Kavro::DeviceLookup found = Kavro::lookUpDevice(parser.value(device).toStdString(), StableDiffusion::computeDevices());
        if (!found.found()) {
            std::cerr << "kavro-server: --device: " << found.error << "\n";
            return 2;
        }
        computeDevice = found.device;
    }
    if (parser.isSet(apiAuthUser) && !parser.isSet(token)) {
        std::cerr << "kavro-server: --api-auth-user needs --token (the password).\n";
        return 2;
    }
    QByteArray secret;
    if (parser.isSet(secretFile)) {
        QFile file(parser.value(secretFile));
        if (file.open(QIODevice::ReadOnly))
            secret = file.readAll().trimmed();
        if (secret.size() < 16) {
            std::cerr << "kavro-server: --secret-file needs a readable file of at least 16 characters.\n";
            return 2;
        }
    }

    if (parser.isSet(appSupport)) {
        std::error_code error;
        if (!std::filesystem::is_directory(parser.value(appSupport).toStdString(), error)) {
            std::cerr << "kavro-server: The application-support folder " << parser.value(appSupport).toStdString() << " does not exist.\n";
            return 1;
        }
    }
    const auto paths = Kavro::HeadlessCatalogue::appPaths(
        parser.isSet(appSupport) ? std::optional<std::filesystem::path>(parser.value(appSupport).toStdString()) : std::nullopt);
    const auto serverFolder = paths.applicationSupport() / "server";
    Kavro::Server::ServerSettings settings;
    settings.listen = address;
    settings.port = static_cast<quint16>(portNumber);
    settings.token = parser.value(token).toUtf8();
    settings.apiAuthUser = parser.value(apiAuthUser).toUtf8();
    settings.allowedHosts = parser.values(allowedHost);
    settings.secret = secret;
    settings.previews = previews != QLatin1String("none");
    settings.previewDrawing = previews == QLatin1String("latent2rgb") ? Kavro::PreviewDrawing::colourMap
                                                                      : Kavro::PreviewDrawing::tinyDecoderWhereAdded;
    // As ComfyUI warns when the decoder it would take is missing; the previews fall back.
    if (previews == QLatin1String("taesd") && Kavro::PreviewDecoderLibrary(paths.previewDecoderFolder()).entries().empty())
        std::cerr << "kavro-server: --preview-method taesd, but no preview decoder (TAESD, TAESDXL, TAESD3) was added in "
                  << paths.previewDecoderFolder().string() << ": the previews show the latent colours.\n";
    settings.folders.input = serverFolder / "input";
    settings.folders.output = parser.isSet(output) ? std::filesystem::path(parser.value(output).toStdString()) : serverFolder / "output";
    settings.folders.temp = serverFolder / "temp";
    // Previews of an earlier run are not kept.
    std::error_code ignored;
    std::filesystem::remove_all(settings.folders.temp, ignored);

    if (!address.isLoopback() && settings.token.isEmpty())
        std::cerr << "kavro-server: listening on " << address.toString().toStdString()
                  << " without --token: anyone who reaches this address can use the server.\n";

    // Standard output carries the server's own lines only.
    const bool debug = parser.isSet(verbose);
    Kavro::setConsoleSink([debug](std::string_view line) {
        if (debug)
            std::cerr << "kavro-server: debug: " << line << '\n';
    });
    static DebugLines libraryLines(debug);
    std::cout.flush();
    std::cout.rdbuf(&libraryLines);
    // What else writes to standard output (the library's warnings) goes to standard error.
    std::fflush(stdout);
    std::FILE* serverOut = ::fdopen(::dup(STDOUT_FILENO), "w");
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    if (!serverOut)
        serverOut = stderr;

    Kavro::HeadlessCatalogue catalogue(paths);
    catalogue.setDevice(computeDevice);
    auto engine = std::make_shared<Kavro::HeadlessEngine>(std::move(catalogue));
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
    std::fprintf(serverOut, "Kavro server listening on http://%s:%u\n", host.toStdString().c_str(), unsigned(bound));
    std::fflush(serverOut);
    return app.exec();
}
