/*
 * Checks the device profile's memory flags, its idiom flags and the way a start picks its idiom.
 * The first two build profiles directly from an idiom and a byte count, so the machine's real
 * memory does not matter. The last goes through fromEnvironment, which reads KAVRO_PROFILE, a
 * variable the whole process shares.
 */
#include "platform/DeviceProfile.h"

#include <gtest/gtest.h>

using namespace Kavro;

TEST(DeviceProfile, MemoryThresholdsAreStrict)
{
    struct Case {
        std::uint64_t bytes;
        bool over9GB;
        bool over3850MB;
    };
    // Each limit is tried one byte below, exactly at it and one byte above: 9'000'000'000 is not
    // yet over, 9'000'000'001 is.
    for (const Case& c : {Case{3'853'989'999ULL, false, false}, Case{3'853'990'000ULL, false, false},
                          Case{3'853'990'001ULL, false, true}, Case{8'999'999'999ULL, false, true},
                          Case{9'000'000'000ULL, false, true}, Case{9'000'000'001ULL, true, true},
                          Case{64'000'000'000ULL, true, true}}) {
        const DeviceProfile profile(DeviceIdiom::phone, c.bytes);
        EXPECT_EQ(profile.hasOver9GBMemory(), c.over9GB) << c.bytes;
        EXPECT_EQ(profile.hasOver3850MBMemory(), c.over3850MB) << c.bytes;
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
        // Rows without a value must unset the variable, or the previous row's or an inherited one
        // would decide.
        if (c.environment)
            qputenv("KAVRO_PROFILE", c.environment);
        else
            qunsetenv("KAVRO_PROFILE");
        EXPECT_EQ(DeviceProfile::fromEnvironment(c.arguments).idiom(), c.expected) << c.arguments.join(' ').toStdString();
    }
    qunsetenv("KAVRO_PROFILE");

    // An unknown name and a missing value are both errors; neither falls back to the desktop.
    EXPECT_THROW(DeviceProfile::fromEnvironment({"kavro", "--profile", "watch"}), DeviceProfileError);
    EXPECT_THROW(DeviceProfile::fromEnvironment({"kavro", "--profile"}), DeviceProfileError);
    EXPECT_GT(DeviceProfile::systemPhysicalMemory(), 0u);
}
