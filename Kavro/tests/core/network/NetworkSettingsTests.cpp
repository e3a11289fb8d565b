/*
 * Checks how environment names, endpoint addresses and the remote worker settings fit together.
 * Names are parsed into options, options select a socket and an account address, and
 * RemoteWorkerSettings exposes the addresses of the option it currently holds. The endpoints are
 * read through free functions and so are shared by the whole process, which is why a refused file
 * must leave them as they were. The settings tests use an in-memory store to separate what is read
 * when the object is built from what is written on assignment.
 */
#include "core/network/NetworkSettings.h"
#include "platform/UserDefaults.h"

#include "testsupport/AppFixtures.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

using Kavro::BEenvironmentOption;
namespace BEenvironment = Kavro::BEenvironment;

TEST(BEenvironmentOptionTest, RawValuesAreExact)
{
    struct Row {
        QString raw;
        std::optional<BEenvironmentOption> option;
    };
    // Matching is exact: a different case, a leading space or an empty string gives no option
    // instead of falling back to one.
    const std::vector<Row> rows = {
        {"production", BEenvironmentOption::production},
        {"staging", BEenvironmentOption::staging},
        {"local", BEenvironmentOption::local},
        {"Production", std::nullopt},
        {"LOCAL", std::nullopt},
        {" staging", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows)
        EXPECT_EQ(BEenvironment::fromRawValue(row.raw), row.option) << row.raw.toStdString();

    std::vector<QString> ids;
    for (const auto option : BEenvironment::allCases) {
        ids.push_back(BEenvironment::id(option));
        EXPECT_EQ(BEenvironment::id(option), BEenvironment::rawValue(option));
    }
    // Also fixes the order of allCases, which a comparison of each id on its own would miss.
    EXPECT_EQ(ids, (std::vector<QString>{"production", "staging", "local"}));
}

TEST(BEenvironmentOptionTest, BundledEndpointsUseTheFixedSchemes)
{
    for (const auto option : BEenvironment::allCases) {
        const auto endpoints = Kavro::endpointsFor(option);
        // Only the local environment goes without TLS; the other two must use wss and https.
        const bool local = option == BEenvironmentOption::local;
        EXPECT_TRUE(endpoints.socket.startsWith(local ? "ws://" : "wss://")) << endpoints.socket.toStdString();
        EXPECT_TRUE(endpoints.accountApi.startsWith(local ? "http://" : "https://"))
            << endpoints.accountApi.toStdString();
    }
}

TEST(BEenvironmentOptionTest, EndpointsFilesThatBreakTheRulesAreRefused)
{
    // The last two rows are complete apart from a single broken rule, so a refusal can be traced
    // to that rule. Plain ws under "local" is allowed, and it is the same scheme under
    // "production" that gets the file refused.
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"not JSON", "{"},
        {"no network object", R"({"modelBase": ""})"},
        {"an environment missing", R"({"network": {"production": {"socket": "wss://a", "accountApi": "https://a"}}})"},
        {"production on plain ws",
         R"({"network": {"production": {"socket": "ws://a", "accountApi": "https://a"},
             "staging": {"socket": "wss://a", "accountApi": "https://a"},
             "local": {"socket": "ws://a", "accountApi": "http://a"}}})"},
        {"a path after the host",
         R"({"network": {"production": {"socket": "wss://a/x", "accountApi": "https://a"},
             "staging": {"socket": "wss://a", "accountApi": "https://a"},
             "local": {"socket": "ws://a", "accountApi": "http://a"}}})"},
    };
    // Read before the first attempt, to show that a refused file does not replace the endpoints in
    // use.
    const auto before = Kavro::endpointsFor(BEenvironmentOption::production).socket;
    testsupport::TemporaryDirectory folder;
    for (const auto& [why, text] : rows) {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before it is read below. Opening it again truncates the previous row's text.
        std::ofstream(folder / "endpoints.json") << text;
        EXPECT_THROW(Kavro::useEndpointsFile(folder / "endpoints.json"), Kavro::EndpointsError) << why;
        EXPECT_EQ(Kavro::endpointsFor(BEenvironmentOption::production).socket, before) << why;
    }
}

TEST(RemoteWorkerSettingsTest, EachLaunchStartsAtProductionAndEveryAssignmentIsStored)
{
    auto defaults = testsupport::inMemoryDefaults();
    // A value other than production is stored first, so that starting at production cannot be
    // mistaken for reading the store.
    defaults->set("backEndEnvironment", QString("staging"));
    Kavro::RemoteWorkerSettings settings(*defaults);
    EXPECT_EQ(settings.backEndEnvironment(), BEenvironmentOption::production);
    EXPECT_EQ(settings.socketURL(), Kavro::endpointsFor(BEenvironmentOption::production).socket);
    EXPECT_EQ(settings.acctApiURL(), Kavro::endpointsFor(BEenvironmentOption::production).accountApi);
    EXPECT_EQ(defaults->stringForKey("backEndEnvironment"), QString("staging")) << "construction stores nothing";

    QSignalSpy changes(&settings, &Kavro::RemoteWorkerSettings::backEndEnvironmentChanged);
    settings.setBackEndEnvironment(BEenvironmentOption::production);
    EXPECT_EQ(defaults->stringForKey("backEndEnvironment"), QString("production"));
    // Removing the key makes the next write visible; otherwise the old "production" would still be
    // there whether or not the setter stored anything.
    defaults->removeObject("backEndEnvironment");
    settings.setBackEndEnvironment(BEenvironmentOption::production);
    EXPECT_EQ(defaults->stringForKey("backEndEnvironment"), QString("production")) << "an equal value is stored again";
    settings.setBackEndEnvironment(BEenvironmentOption::local);
    EXPECT_EQ(defaults->stringForKey("backEndEnvironment"), QString("local"));
    // One signal per assignment, including the two that set production while it was already the
    // value.
    EXPECT_EQ(changes.count(), 3);
}

TEST(RemoteWorkerSettingsTest, WorkerModeIsMirroredForOtherThreads)
{
    auto defaults = testsupport::inMemoryDefaults();
    Kavro::RemoteWorkerSettings settings(*defaults);
    EXPECT_FALSE(settings.remoteWorkerModeIsOnAnyThread());
    settings.setRemoteWorkerModeIsOn(true);
    bool seen = false;
    std::thread reader([&] { seen = settings.remoteWorkerModeIsOnAnyThread(); });
    // Joining orders the reader's write to seen before the check below, so the plain bool needs no
    // lock.
    reader.join();
    EXPECT_TRUE(seen);
}
