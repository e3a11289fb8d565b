/*
 * Checks how reachability flags become one published "connected" value. A source either reports
 * new flags or is read when the app starts or becomes active; in both cases the value changes only
 * once the main queue runs, so the tests drain that queue before they look. Most tests use a fake
 * source whose flags they set by hand. The system source is tried in a child process inside an
 * empty network namespace, which makes its answer independent of the machine's own network.
 */
#include "core/shell/NetworkReachability.h"

#include "testsupport/AppFixtures.h"
#include "testsupport/ShellFakes.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace Kavro;

namespace {

// The reachability object owns the source; the raw pointer is borrowed so that a test can go on
// changing flags, and it is valid only while reachability lives.
struct Watched {
    testsupport::FakeReachabilitySource* source;
    std::unique_ptr<NetworkReachability> reachability;
};

// Builds a monitor on a fake source and lets its start-up read finish, so the caller begins from a
// settled value. By default the flags are unreadable, which leaves the value at its initial false.
Watched watch(std::optional<std::uint32_t> flagsAtStart = std::nullopt)
{
    auto source = std::make_unique<testsupport::FakeReachabilitySource>();
    source->flags = flagsAtStart;
    // Taken before the move, after which the unique_ptr here is null.
    auto* raw = source.get();
    auto reachability = std::make_unique<NetworkReachability>(std::move(source));
    testsupport::runMainQueueUntilIdle();
    return {raw, std::move(reachability)};
}

}  // namespace

TEST(ShellReachability, ConnectedExactlyWhenReachableWithoutAConnectionFirst)
{
    struct Case {
        std::uint32_t flags;
        bool connected;
        const char* why;
    };
    // Bit 2 means reachable and bit 4 means a connection is required first, so connected is bit 2
    // set and bit 4 clear. 6 is 2 + 4 and gives false; 2 | 1 | 0x40000 has bit 2 without bit 4 and
    // gives true.
    const Case cases[] = {
        {2, true, "reachable alone"},
        {6, false, "reachable, but a connection must be set up first"},
        {0, false, "neither bit"},
        {4, false, "connection required alone"},
        {2 | 1 | 0x40000, true, "other bits (transient connection, cellular) are ignored"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Starting from 6 leaves the value false, so the check made before the queue runs would
        // notice a report that was published at once.
        auto watched = watch(6);
        // Captured only after the start-up read, so its lines do not mix with the single line
        // expected below.
        testsupport::CapturedConsole console;
        watched.source->report(c.flags);
        EXPECT_FALSE(watched.reachability->isConnected()) << "published on the main queue, not at once";
        testsupport::runMainQueueUntilIdle();
        EXPECT_EQ(watched.reachability->isConnected(), c.connected);
        EXPECT_EQ(console.lines(), std::vector<std::string>{std::string("updated Connection Status WiFi:")
                                                            + (c.connected ? "true" : "false")});
    }
}

TEST(ShellReachability, EveryUpdatePublishesEvenWhenNothingChanged)
{
    auto watched = watch();
    QSignalSpy published(watched.reachability.get(), &NetworkReachability::isConnectedChanged);
    watched.source->report(2);
    watched.source->report(2);
    testsupport::runMainQueueUntilIdle();
    // Two equal reports give two signals: the second is neither merged with the first nor dropped
    // for leaving the value at true.
    EXPECT_EQ(published.count(), 2);
    EXPECT_TRUE(watched.reachability->isConnected());
}

TEST(ShellReachability, StartAndActivationReadTheCurrentFlags)
{
    testsupport::CapturedConsole console;
    auto watched = watch(2);
    EXPECT_TRUE(watched.reachability->isConnected()) << "construction counts as one activation";
    EXPECT_TRUE(console.contains("appBecameActive"));

    // Changing the field reports nothing by itself, so the new flags show only when something
    // reads them.
    watched.source->flags = 0;
    watched.reachability->appWillResignActive();
    testsupport::runMainQueueUntilIdle();
    EXPECT_TRUE(watched.reachability->isConnected()) << "resigning reads nothing";
    EXPECT_TRUE(console.contains("appWillResignActive"));

    watched.reachability->appBecameActive();
    testsupport::runMainQueueUntilIdle();
    EXPECT_FALSE(watched.reachability->isConnected());

    // Brings the value back to true first; from false, a kept value could not be told from one
    // reset by the failed read.
    watched.source->report(2);
    testsupport::runMainQueueUntilIdle();
    watched.source->flags = std::nullopt;  // unreadable: the value stays
    watched.reachability->appBecameActive();
    testsupport::runMainQueueUntilIdle();
    EXPECT_TRUE(watched.reachability->isConnected());
}

TEST(ShellReachability, WithoutAHandleNothingIsMonitored)
{
    testsupport::CapturedConsole console;
    NetworkReachability reachability(nullptr);
    reachability.appBecameActive();
    testsupport::runMainQueueUntilIdle();
    EXPECT_FALSE(reachability.isConnected());
    EXPECT_FALSE(reachability.hasReachabilityHandle());
    // One line comes from construction and one from the explicit call. No "updated Connection
    // Status" line may appear, since there are no flags to read.
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"appBecameActive", "appBecameActive"}));
}

// Run by the next test inside a fresh network namespace, where nothing but loopback exists.
TEST(ShellReachabilityIsolated, TheSystemSourceReportsNoConnection)
{
    // In an ordinary run the result would depend on the host's network, so the test skips unless
    // its parent has set the variable.
    if (qEnvironmentVariableIsEmpty("KAVRO_TEST_IN_NETNS"))
        GTEST_SKIP() << "runs only inside a private network namespace";
    NetworkReachability reachability(NetworkInformationReachability::make());
    testsupport::runMainQueueUntilIdle();
    EXPECT_FALSE(reachability.isConnected());
}

TEST(ShellReachability, SystemSourceInAPrivateNetworkNamespace)
{
    QProcess probe;
    // Tries the same unshare options on a command that does nothing, so a system that forbids
    // namespaces leads to a skip and not a failure.
    probe.start(QStringLiteral("unshare"), {QStringLiteral("-rn"), QStringLiteral("true")});
    if (!probe.waitForFinished(30'000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        GTEST_SKIP() << "unprivileged network namespaces are not available here";

    QProcess isolated;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KAVRO_TEST_IN_NETNS"), QStringLiteral("1"));
    // The child runs its one test whichever share of the tests this process runs.
    environment.remove(QStringLiteral("GTEST_TOTAL_SHARDS"));
    environment.remove(QStringLiteral("GTEST_SHARD_INDEX"));
    isolated.setProcessEnvironment(environment);
    isolated.setProcessChannelMode(QProcess::MergedChannels);
    isolated.start(QStringLiteral("unshare"),
                   {QStringLiteral("-rn"), QCoreApplication::applicationFilePath(),
                    QStringLiteral("--gtest_filter=ShellReachabilityIsolated.*")});
    ASSERT_TRUE(isolated.waitForFinished(120'000));
    const QString output = QString::fromLocal8Bit(isolated.readAll());
    EXPECT_EQ(isolated.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(isolated.exitCode(), 0) << output.toStdString();
    // Exit code 0 is not proof enough: a skipped test, or a filter that matches nothing, also
    // exits with 0. This line appears only if the one test ran and passed.
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
}
