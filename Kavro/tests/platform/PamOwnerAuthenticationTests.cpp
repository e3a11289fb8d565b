// The PAM backend of the owner authenticator, under pam_wrapper with a pam_matrix service the test
// writes: no system account or PAM file is touched. CTest runs these in an entry of their own that
// preloads libpam_wrapper.so with PAM_WRAPPER=1; without it they skip.

#include "platform/MainPoster.h"
#include "platform/PamOwnerAuthenticator.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/ModelFolder.h"

#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

using namespace Kavro;

namespace {

constexpr const char* service = "kavro-test";
constexpr const char* matrixModule = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";

class PamOwnerAuthentication : public ::testing::Test {
protected:
    // pam_wrapper copies the service folder once, at the process's first PAM call, so one folder
    // serves every test of the suite.
    static void SetUpTestSuite()
    {
        if (qEnvironmentVariable("PAM_WRAPPER") != QLatin1String("1"))
            return;
        folder = new testsupport::TemporaryDirectory();
        const auto services = folder->path() / "services";
        std::filesystem::create_directories(services);
        const auto passdb = folder->path() / "passdb";
        std::ofstream(passdb) << "alice:secret:" << service << "\n";
        const std::string line = std::string(matrixModule) + " passdb=" + passdb.string() + "\n";
        std::ofstream(services / service) << "auth required " << line << "account required " << line;
        std::ofstream(services / "other") << "auth required pam_deny.so\naccount required pam_deny.so\n";
        ::setenv("PAM_WRAPPER_SERVICE_DIR", services.c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        // Checks still running on the pool must end before the folder goes.
        globalPool().waitForDone();
        testsupport::runMainQueueUntilIdle();
        delete folder;
        folder = nullptr;
    }
    void SetUp() override
    {
        if (!folder)
            GTEST_SKIP() << "needs LD_PRELOAD=libpam_wrapper.so PAM_WRAPPER=1 (CTest entry KavroPamTests)";
    }

    // pamtester's answer for the same service, user and password.
    static bool pamtesterAccepts(const QString& user, const QString& password)
    {
        QProcess tester;
        tester.start(QStringLiteral("pamtester"),
                     {QString::fromUtf8(service), user, QStringLiteral("authenticate"), QStringLiteral("acct_mgmt")});
        tester.write((password + QLatin1Char('\n')).toUtf8());
        tester.closeWriteChannel();
        EXPECT_TRUE(tester.waitForFinished(60'000));
        return tester.exitStatus() == QProcess::NormalExit && tester.exitCode() == 0;
    }

    static inline testsupport::TemporaryDirectory* folder = nullptr;
};

}  // namespace

TEST_F(PamOwnerAuthentication, PasswordsAsPamtesterAnswersThem)
{
    struct Row {
        const char* user;
        const char* password;
        bool accepted;
    };
    const Row rows[] = {
        {"alice", "secret", true},
        {"alice", "wrong", false},
        {"alice", "", false},         // null passwords are disallowed
        {"alice", "secret ", false},  // no trimming
        {"mallory", "secret", false}, // unknown user: denied
    };
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("pamtester")).isEmpty());
    for (const Row& row : rows) {
        const PamAnswer answer = pamCheckPassword(service, row.user, row.password);
        EXPECT_EQ(answer == PamAnswer::success, row.accepted) << row.user << " / '" << row.password << "'";
        EXPECT_EQ(pamtesterAccepts(QString::fromUtf8(row.user), QString::fromUtf8(row.password)), row.accepted)
            << "pamtester, " << row.user << " / '" << row.password << "'";
    }
    EXPECT_EQ(pamCheckPassword(service, "", "secret"), PamAnswer::unavailable);
    EXPECT_NE(pamCheckPassword("kavro-no-such-service", "alice", "secret"), PamAnswer::success)
        << "no file of that name: the default policy (here: deny) applies";
}

TEST_F(PamOwnerAuthentication, DialogSubmitCancelAndOneRequestAtATime)
{
    PamOwnerAuthenticator authenticator({QString::fromUtf8(service), QStringLiteral("alice")});
    ASSERT_TRUE(authenticator.canEvaluate());

    struct Row {
        std::vector<QString> passwords;  // tried in turn; after the last wrong one the dialog is cancelled
        bool success;
    };
    const Row rows[] = {
        {{QStringLiteral("secret")}, true},
        {{QStringLiteral("wrong"), QStringLiteral("also wrong"), QStringLiteral("secret")}, true},
        {{QStringLiteral("wrong")}, false},
        {{}, false},
    };
    for (const Row& row : rows) {
        std::optional<bool> reply;
        authenticator.evaluate(QStringLiteral("Authenticate to disable the Safe Content Filter"),
                               [&](bool success, const QString&) { reply = success; });
        ASSERT_TRUE(authenticator.prompting());
        EXPECT_EQ(authenticator.reason(), "Authenticate to disable the Safe Content Filter");
        EXPECT_EQ(authenticator.failureMessage(), "") << "a new request starts without a complaint";

        std::optional<bool> second;
        authenticator.evaluate(QStringLiteral("again"), [&](bool success, const QString&) { second = success; });
        EXPECT_EQ(second, false) << "a second request while one is pending is denied at once";
        EXPECT_TRUE(authenticator.prompting()) << "and leaves the first one alone";

        for (const QString& password : row.passwords) {
            authenticator.submit(password);
            EXPECT_FALSE(authenticator.prompting());
            EXPECT_TRUE(authenticator.checking());
            testsupport::serveMainThreadUntil([&] { return reply.has_value() || authenticator.prompting(); });
            if (password != QLatin1String("secret")) {
                EXPECT_FALSE(reply) << "a wrong password answers nothing yet";
                EXPECT_TRUE(authenticator.prompting()) << "the dialog asks again";
                EXPECT_EQ(authenticator.failureMessage(), "Wrong password. Try again.");
                EXPECT_EQ(authenticator.reason(), "Authenticate to disable the Safe Content Filter");
            }
        }
        if (!reply)
            authenticator.cancel();
        testsupport::serveMainThreadUntil([&] { return reply.has_value(); });
        EXPECT_EQ(reply, row.success) << row.passwords.size();
        EXPECT_FALSE(authenticator.prompting());
        EXPECT_FALSE(authenticator.checking());
        EXPECT_EQ(authenticator.failureMessage(), "");
    }

    // Invalidated while the check runs: the reply is a denial now, and the late answer is dropped.
    std::vector<bool> replies;
    authenticator.evaluate(QStringLiteral("r"), [&](bool success, const QString&) { replies.push_back(success); });
    authenticator.submit(QStringLiteral("secret"));
    authenticator.invalidate();
    globalPool().waitForDone();
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(replies, std::vector<bool>{false});
}

TEST_F(PamOwnerAuthentication, CannotAskMeansDenied)
{
    PamOwnerAuthenticator noService({QString(), QStringLiteral("alice")});
    EXPECT_FALSE(noService.canEvaluate());
    std::optional<bool> reply;
    noService.evaluate(QStringLiteral("r"), [&](bool success, const QString&) { reply = success; });
    EXPECT_EQ(reply, false) << "denied at once, without a dialog";
    EXPECT_FALSE(noService.prompting());

    // An unknown user can be asked, and is denied whatever the password.
    PamOwnerAuthenticator unknown({QString::fromUtf8(service), QStringLiteral("mallory")});
    reply.reset();
    unknown.evaluate(QStringLiteral("r"), [&](bool success, const QString&) { reply = success; });
    unknown.submit(QStringLiteral("secret"));
    testsupport::serveMainThreadUntil([&] { return reply.has_value() || unknown.prompting(); });
    if (!reply)
        unknown.cancel();  // taken for a wrong password: asked again until cancelled
    EXPECT_EQ(reply, false);

    // A dialog still up when the authenticator goes is a denial too.
    reply.reset();
    {
        PamOwnerAuthenticator closing({QString::fromUtf8(service), QStringLiteral("alice")});
        closing.evaluate(QStringLiteral("r"), [&](bool success, const QString&) { reply = success; });
    }
    EXPECT_EQ(reply, false);
}
