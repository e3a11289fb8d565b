#pragma once

// The published API clients and browser driver the tests run (node packages pinned with their
// lock file), installed once per test process into the build tree.

#include "ServerWorld.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QString>

#include <filesystem>
#include <optional>

namespace servertest {

struct ApiClients {
    QString node;
    std::filesystem::path folder;
};

// The installed clients, or why there are none (the reason a test skips).
inline std::optional<ApiClients> installedApiClients(std::string& whyNot)
{
    namespace fs = std::filesystem;
    static std::optional<ApiClients> installed;
    static std::string failure;
    static bool tried = false;
    if (!tried) {
        tried = true;
        const auto node = QStandardPaths::findExecutable(QStringLiteral("node"));
        const auto npm = QStandardPaths::findExecutable(QStringLiteral("npm"));
        if (node.isEmpty() || npm.isEmpty()) {
            failure = "node or npm is not installed";
        } else {
            const fs::path source = KAVRO_SERVER_TESTS_DIR "/api-clients";
            // A folder per process: the test shards install at the same time.
            const fs::path work = fs::path(KAVRO_SERVER_API_CLIENTS_DIR) / std::to_string(QCoreApplication::applicationPid());
            fs::create_directories(work);
            // Gone with the process, so runs leave no folders behind.
            static const struct Removal {
                fs::path folder;
                ~Removal()
                {
                    std::error_code ignored;
                    fs::remove_all(folder, ignored);
                }
            } removal{work};
            for (const auto& entry : fs::directory_iterator(source))
                if (entry.is_regular_file())
                    fs::copy_file(entry.path(), work / entry.path().filename(), fs::copy_options::overwrite_existing);
            const auto run = runPeer(npm, {QStringLiteral("ci"), QStringLiteral("--ignore-scripts"), QStringLiteral("--prefix"),
                                           QString::fromStdString(work.string())});
            if (run.exitCode != 0)
                failure = "the client libraries could not be installed (offline?): " + run.output.right(300).toStdString();
            else
                installed = ApiClients{node, work};
        }
    }
    whyNot = failure;
    return installed;
}

}  // namespace servertest
