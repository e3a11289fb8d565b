#pragma once

// A server that is not ours: Python's http.server serving a folder on 127.0.0.1, with a port of
// the system's choosing. Stopped at scope end.

#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QUrl>

#include <filesystem>

namespace testsupport {

class PythonHttpServer {
public:
    explicit PythonHttpServer(const std::filesystem::path& folder)
    {
        process_.setWorkingDirectory(QString::fromStdString(folder.string()));
        process_.start("python3", {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1"});
        if (!process_.waitForStarted())
            return;
        QString banner;
        const QRegularExpression portPattern("port (\\d+)");
        while (!portPattern.match(banner).hasMatch() && process_.waitForReadyRead(60000))
            banner += process_.readAllStandardOutput();
        port_ = portPattern.match(banner).captured(1);
    }
    ~PythonHttpServer()
    {
        process_.kill();
        process_.waitForFinished();
    }
    PythonHttpServer(const PythonHttpServer&) = delete;
    PythonHttpServer& operator=(const PythonHttpServer&) = delete;

    // False when python did not start or announced no port.
    bool isRunning() const { return !port_.isEmpty(); }
    QUrl url(const QString& path) const { return QUrl("http://127.0.0.1:" + port_ + path); }

private:
    QProcess process_;
    QString port_;
};

}  // namespace testsupport
