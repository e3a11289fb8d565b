/*
 * Checks the runtime's rearranging of 16-bit image data between channels-first and channels-last
 * order against what ATen gives for the same tensors. One test moves raw bit patterns in both
 * directions, and the other converts back while adding a second bfloat16 tensor. Both pass bare
 * pointers and sizes, so each tensor must be contiguous, and both demand exact equality.
 */
#include <runtime/ChannelsLast.h>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace StableDiffusion;

TEST(ChannelsLast, TransposesImagesOfAnySizeBothWays) {
    struct Case {
        std::int64_t images, channels, pixels;
    };
    // Whole blocks of 16 channels by 32 pixels; fewer channels than a block (a latent's 4);
    // channels and pixels past the last whole block; one of each.
    const std::vector<Case> cases{{2, 320, 4096}, {1, 16, 32}, {2, 4, 4096}, {1, 40, 100}, {3, 33, 31}, {2, 1280, 64}, {1, 1, 1}};
    // In {1, 40, 100}, 40 channels are two blocks and 8 over, and 100 pixels three blocks and 4
    // over, so both remainders meet in one image.
    for (const auto& c : cases) {
        const std::string name = std::to_string(c.images) + " x " + std::to_string(c.channels) + " x " + std::to_string(c.pixels);
        // Values up to 65535 wrap into the signed type, so any 16-bit pattern can occur. Comparing
        // as integers keeps patterns that are NaN in bfloat16 from counting as unequal.
        const auto plain = at::randint(0, 65536, {c.images, c.channels, c.pixels}, at::kInt).to(at::kShort);
        const auto expected = plain.permute({0, 2, 1}).contiguous();
        auto last = at::empty_like(expected);
        runtime::toChannelsLast(reinterpret_cast<const std::uint16_t*>(plain.data_ptr<std::int16_t>()),
                                reinterpret_cast<std::uint16_t*>(last.data_ptr<std::int16_t>()), c.images, c.channels, c.pixels);
        EXPECT_TRUE(last.equal(expected)) << name;
        auto back = at::empty_like(plain);
        // Starts from the library's result, not from `last`, so an error on the way there cannot
        // cancel out on the way back.
        runtime::fromChannelsLast(reinterpret_cast<const std::uint16_t*>(expected.data_ptr<std::int16_t>()),
                                  reinterpret_cast<std::uint16_t*>(back.data_ptr<std::int16_t>()), c.images, c.channels, c.pixels);
        EXPECT_TRUE(back.equal(plain)) << name << ", back";
    }
}

TEST(ChannelsLast, AddsAsTheLibraryAddsTwoBFloat16TensorsOnTheWayBack) {
    struct Case {
        std::int64_t images, channels, pixels;
    };
    // Whole blocks; channels and pixels past the last whole block; fewer than a block.
    const std::vector<Case> cases{{2, 320, 4096}, {1, 40, 100}, {3, 33, 31}, {2, 4, 64}};
    at::manual_seed(11);
    for (const auto& c : cases) {
        for (const bool perChannel : {false, true}) {
            const std::string name = std::to_string(c.images) + " x " + std::to_string(c.channels) + " x " +
                                     std::to_string(c.pixels) + (perChannel ? ", one value per channel" : "");
            const auto plain = (at::randn({c.images, c.channels, c.pixels}) * 3).to(at::kBFloat16);
            // With one value per channel, {3, 33, 31} has 99 addends instead of 3069, and the
            // library's sum below broadcasts each over its 31 pixels.
            const auto addend = (perChannel ? at::randn({c.images, c.channels, 1}) : at::randn({c.images, c.channels, c.pixels}))
                                    .to(at::kBFloat16);
            const auto last = plain.permute({0, 2, 1}).contiguous();
            auto sum = at::empty_like(plain);
            runtime::fromChannelsLastAdding(static_cast<const std::uint16_t*>(last.data_ptr()),
                                            static_cast<const std::uint16_t*>(addend.data_ptr()), perChannel,
                                            static_cast<std::uint16_t*>(sum.data_ptr()), c.images, c.channels, c.pixels);
            EXPECT_TRUE(sum.equal(plain + addend)) << name;
        }
    }
}
