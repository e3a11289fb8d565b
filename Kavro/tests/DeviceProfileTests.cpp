#include "platform/DeviceProfile.h"

#include <gtest/gtest.h>

using namespace Kavro;

TEST(DeviceProfile, MemoryThresholdIsStrictlyAboveNineBillionBytes)
{
    struct Case {
        std::uint64_t bytes;
        bool over;
    };
    for (const Case& c : {Case{8'999'999'999ULL, false}, Case{9'000'000'000ULL, false},
                          Case{9'000'000'001ULL, true}, Case{64'000'000'000ULL, true}}) {
        EXPECT_EQ(DeviceProfile(DeviceIdiom::phone, c.bytes).hasOver9GBMemory(), c.over) << c.bytes;
    }
}

TEST(DeviceProfile, FlagsFollowTheIdiom)
{
    struct Case {
        DeviceIdiom idiom;
        bool mac;
        bool pad;
    };
    for (const Case& c : {Case{DeviceIdiom::phone, false, false}, Case{DeviceIdiom::tablet, false, true},
                          Case{DeviceIdiom::desktop, true, false}}) {
        const DeviceProfile profile(c.idiom, 1);
        EXPECT_EQ(profile.isMacCatalystApp(), c.mac) << int(c.idiom);
        EXPECT_EQ(profile.isPadIdiom(), c.pad) << int(c.idiom);
    }
}

TEST(DeviceProfile, ChosenByArgumentThenEnvironmentElseDesktop)
{
    struct Case {
        QStringList arguments;
        const char* environment;
        DeviceIdiom expected;
    };
    const Case cases[] = {
        {{"kavro"}, nullptr, DeviceIdiom::desktop},
        {{"kavro"}, "tablet", DeviceIdiom::tablet},
        {{"kavro", "--profile", "phone"}, "tablet", DeviceIdiom::phone},
        {{"kavro", "--profile=tablet"}, nullptr, DeviceIdiom::tablet},
    };
    for (const Case& c : cases) {
        if (c.environment)
            qputenv("KAVRO_PROFILE", c.environment);
        else
            qunsetenv("KAVRO_PROFILE");
        EXPECT_EQ(DeviceProfile::fromEnvironment(c.arguments).idiom(), c.expected) << c.arguments.join(' ').toStdString();
    }
    qunsetenv("KAVRO_PROFILE");

    EXPECT_THROW(DeviceProfile::fromEnvironment({"kavro", "--profile", "watch"}), DeviceProfileError);
    EXPECT_THROW(DeviceProfile::fromEnvironment({"kavro", "--profile"}), DeviceProfileError);
    EXPECT_GT(DeviceProfile::systemPhysicalMemory(), 0u);
}
