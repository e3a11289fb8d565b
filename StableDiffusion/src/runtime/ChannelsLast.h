#pragma once

// Images of 16-bit values between the plain layout (batch, channels, height, width) and pixels
// with their channels last (batch, height, width, channels), which the fastest convolution
// kernels read and write. The general reorders take about twice as long as reading and writing
// the image once; these transpose blocks of 16 channels by 32 pixels in registers.

#include <cstdint>

namespace StableDiffusion::runtime {

// `images` images of `channels` channels of `pixels` values: in[n][c][p] -> out[n][p][c], and back.
// In parallel on the thread pool; any sizes (the vector kernels where the CPU has AVX-512, the
// parts that do not fill a block value by value).
void toChannelsLast(const std::uint16_t* in, std::uint16_t* out, std::int64_t images, std::int64_t channels,
                    std::int64_t pixels);
void fromChannelsLast(const std::uint16_t* in, std::uint16_t* out, std::int64_t images, std::int64_t channels,
                      std::int64_t pixels);

// fromChannelsLast that adds `addend` on the way, as the library adds two bfloat16 tensors (in
// 32-bit floats, rounded once): a bfloat16 tensor of the result's plain layout or, with
// `perChannel`, one value per image and channel. So a sum after a convolution costs no pass of
// its own.
void fromChannelsLastAdding(const std::uint16_t* in, const std::uint16_t* addend, bool perChannel, std::uint16_t* out,
                            std::int64_t images, std::int64_t channels, std::int64_t pixels);

}  // namespace StableDiffusion::runtime
