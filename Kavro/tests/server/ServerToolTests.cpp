// kavro-server as a process: what its command line refuses and the exit codes it gives, and what
// it writes where: standard output carries its own line only, and no run's prompt reaches the log
// unless asked.

#include "ServerWorld.h"

#include "../headless/HeadlessFixture.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <csignal>

namespace {

struct ToolRun {
    int exitCode = -1;
    QByteArray out, err;
};

ToolRun runTool(const QStringList& arguments)
{
    QProcess tool;
    tool.start(QStringLiteral(KAVRO_SERVER_TOOL), arguments);
    // Only against a hang: these runs end by themselves.
    tool.waitForFinished(120'000);
    return {tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1, tool.readAllStandardOutput(), tool.readAllStandardError()};
}

struct RefusalCase {
    QStringList arguments;
    int exitCode;
    const char* said;
};

TEST(ServerTool, RefusesWhatItCannotServeWithTheExitCodeItsHelpNames)
{
    const auto missing = QString::fromStdString((headlesstest::supportFolder().scratch / "no-such-folder").string());
    const RefusalCase cases[] = {
        {{QStringLiteral("--app-support"), missing}, 1, "does not exist"},
        {{QStringLiteral("--preview-method"), QStringLiteral("fast")}, 2, "--preview-method takes none, auto, taesd or latent2rgb"},
        {{QStringLiteral("--port"), QStringLiteral("70000")}, 2, "--port takes"},
        {{QStringLiteral("--device"), QStringLiteral("no-such-gpu")}, 2,
         "--device: No device is named \"no-such-gpu\". The devices: auto, cpu"},
        {{QStringLiteral("--no-such-option")}, 2, "no-such-option"},
        {{QStringLiteral("--api-auth-user"), QStringLiteral("alice")}, 2, "--api-auth-user needs --token"},
        {{QStringLiteral("--token"), QStringLiteral("t"), QStringLiteral("--secret-file"), missing}, 2, "--secret-file needs"},
    };
    for (const auto& row : cases) {
        const auto run = runTool(row.arguments);
        EXPECT_EQ(run.exitCode, row.exitCode) << row.said;
        EXPECT_TRUE(run.err.contains(row.said)) << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    }
    EXPECT_FALSE(std::filesystem::exists(missing.toStdString())) << "a missing folder is not made";

    const auto help = runTool({QStringLiteral("--help")});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* said : {"Exit status: 0", "1 cannot start", "2 wrong command line", "Origin", "Host", "--preview-method", "--allowed-host", "--api-auth-user", "--secret-file", "--device <NAME>"})
        EXPECT_TRUE(help.out.contains(said)) << said;
}

TEST(ServerTool, StandardOutputCarriesItsOwnLineAndTheLogNoPrompt)
{
    QProcess server;
    server.start(QStringLiteral(KAVRO_SERVER_TOOL),
                 {QStringLiteral("--app-support"), QString::fromStdString(headlesstest::supportFolder().root.string()),
                  QStringLiteral("--port"), QStringLiteral("0")});
    ASSERT_TRUE(server.waitForStarted());
    QByteArray announced;
    while (!announced.contains('\n') && server.waitForReadyRead(120'000))
        announced += server.readAllStandardOutput();
    const auto port = announced.mid(announced.lastIndexOf(':') + 1).trimmed().toUShort();
    ASSERT_NE(port, 0) << announced.toStdString();

    const auto peer = servertest::runComfyPeer(QStringLiteral("one_run"), port, R"({"checkpoint": "Tiny", "side": 256})");
    EXPECT_EQ(peer.exitCode, 0) << peer.output.toStdString();

    ::kill(static_cast<pid_t>(server.processId()), SIGTERM);
    ASSERT_TRUE(server.waitForFinished(120'000));
    EXPECT_EQ(server.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(server.exitCode(), 0);
    announced += server.readAllStandardOutput();
    EXPECT_EQ(announced, "Kavro server listening on http://127.0.0.1:" + QByteArray::number(port) + "\n");
    EXPECT_FALSE(server.readAllStandardError().contains("a red fox")) << "the prompt is in the log without --verbose";
}

}  // namespace
