/*
 * Runs latents through small generated decoder models and compares the pictures with values
 * computed in the test. The first tests use a model that only multiplies by 0.25, so a pixel byte
 * reveals the scaled and shifted number the model received; variants with half-precision or
 * four-channel output cover reading and refusal. The last test leaves the Decoder classes aside
 * and compares tiled decoding with one whole prediction on the same managed model.
 */
#include <StableDiffusion/Decoder.h>
#include <StableDiffusion/DecoderSD3.h>

#include "Fixtures.h"

#include <models/WrapperSupport.h>

#include <gtest/gtest.h>

using namespace StableDiffusion;
using namespace modelfixtures;
using testsupport::TemporaryDirectory;
using testsupport::TinyModel;

namespace {

const Shape decoderLatent{1, 4, 1, 2};

// Scales the first three latent channels by a quarter, so the image shows what reached the model.
TinyModel quarterDecoder(const std::string& outputType = "float32") {
    return {"def forward(self, z):\n    return z[:, 0:3] * 0.25\n",
            {{"z", decoderLatent}},
            {{"image", {1, 3, 1, 2}, outputType}}};
}

// The byte a model input value becomes after the quarter decoder and the image conversion.
std::uint8_t byteFor(float input) {
    // The output range -1...1 becomes 0...1, and adding 0.5 before the truncating cast rounds to
    // the nearest level. Input 1 gives 0.625 × 255 = 159.375, hence byte 159.
    const float unit = (input * 0.25f + 1.0f) * 0.5f;
    return static_cast<std::uint8_t>(std::clamp(unit, 0.0f, 1.0f) * 255.0f + 0.5f);
}

struct DecoderModels {
    TemporaryDirectory dir;
    std::filesystem::path decoder = testsupport::writeModelFolder(dir / "VAEDecoder.mlmodelc", quarterDecoder());
    std::filesystem::path halfDecoder =
        testsupport::writeModelFolder(dir / "Half" / "VAEDecoder.mlmodelc", quarterDecoder("float16"));
    std::filesystem::path fourChannels = testsupport::writeModelFolder(
        dir / "Four" / "VAEDecoder.mlmodelc",
        {"def forward(self, z):\n    return z\n", {{"z", decoderLatent}}, {{"image", decoderLatent}}});
};

DecoderModels& decoderModels() {
    static DecoderModels m;
    return m;
}

}  // namespace

TEST(Decoder, LatentsAreScaledAndShiftedBeforeDecoding) {
    const Decoder decoder(decoderModels().decoder, config());
    const DecoderSD3 decoderSD3(decoderModels().decoder, config());
    struct Row { const char* why; bool sd3; float scale, shift, latent, modelInput; };
    // The model input is latent / scale + shift. In the last row 4 / 2 + 1 = 3 gives byte 223,
    // while (4 + 1) / 2 = 2.5 would give 207. The shift of 0.0609 alone moves the byte from 128 to
    // 129, just enough to be seen.
    for (const auto& row : std::vector<Row>{
             {"SD scale", false, 0.18215f, 0, 0.18215f, 1.0f},
             {"SD scale, negative", false, 0.18215f, 0, -0.3643f, -2.0f},
             {"SD3 shift alone", true, 1.5305f, 0.0609f, 0.0f, 0.0609f},
             {"SD3 scale and shift", true, 1.5305f, 0.0609f, 1.5305f, 1.0609f},
             {"division before addition", true, 2.0f, 1.0f, 4.0f, 3.0f},
         }) {
        const std::vector<MLShapedArray<float>> latents{filledWith(row.latent, decoderLatent)};
        const auto images = row.sd3 ? decoderSD3.decode(latents, row.scale, row.shift) : decoder.decode(latents, row.scale);
        ASSERT_EQ(images.size(), 1u) << row.why;
        EXPECT_EQ(images[0].width(), 2);
        EXPECT_EQ(images[0].height(), 1);
        EXPECT_EQ(images[0].pixel(1, 0)[2], byteFor(row.modelInput)) << row.why;
    }
}

TEST(Decoder, KeepsLatentOrderAndReadsHalfPrecisionOutputs) {
    // These become three different bytes, 64, 191 and 143, so swapped pictures cannot pass.
    const std::vector<MLShapedArray<float>> latents{filledWith(-2, decoderLatent), filledWith(2, decoderLatent),
                                                     filledWith(0.5f, decoderLatent)};
    const auto images = Decoder(decoderModels().decoder, config()).decode(latents, 1);
    ASSERT_EQ(images.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(images[i].pixel(0, 0)[0], byteFor(scalars(latents[i])[0])) << i;
    // The model outputs -0.5, 0.5 and 0.125 are exact in half precision, so the pictures must
    // match byte for byte.
    EXPECT_EQ(Decoder(decoderModels().halfDecoder, config()).decode(latents, 1), images);
    EXPECT_TRUE(Decoder(decoderModels().decoder, config()).decode({}, 1).empty());
}

TEST(Decoder, FailuresReachTheCaller) {
    TemporaryDirectory dir;
    const std::vector<MLShapedArray<float>> latents{filledWith(0, decoderLatent)};
    try {
        // The model itself can run here; converting its four-channel output to an image is what
        // throws, and decode lets that error through.
        Decoder(decoderModels().fourChannels, config()).decode(latents, 1);
        ADD_FAILURE() << "four output channels accepted";
    } catch (const CGImage::ShapedArrayError& e) {
        EXPECT_EQ(e.code(), CGImage::ShapedArrayError::Code::wrongNumberOfChannels);
    }
    EXPECT_THROW(DecoderSD3(decoderModels().fourChannels, config()).decode(latents, 1, 0), CGImage::ShapedArrayError);
    // The new directory holds no model folder. Constructor and decode both stand inside the macro,
    // so the test does not fix which of them throws.
    EXPECT_THROW(Decoder(dir / "VAEDecoder.mlmodelc", config()).decode(latents, 1), MLModelError);

    Decoder decoder(decoderModels().decoder, config());
    decoder.loadResources();
    EXPECT_TRUE(decoder.model()->isResident());
    decoder.unloadResources();
    EXPECT_FALSE(decoder.model()->isResident());
}

// A decoder that works pixel by pixel (a 1 x 1 convolution, eight times upsampled) decodes in
// tiles exactly as it decodes whole: any misplaced tile or unnormalised blend shows. Tiles of
// every size, latents not a multiple of them, one side shorter than a tile.
TEST(Decoder, TilesJoinIntoTheWholePicture) {
    TemporaryDirectory dir;
    const auto folder = testsupport::writeModelFolder(
        dir / "VAEDecoder.mlmodelc",
        {"def forward(self, z):\n"
         "    return torch.tanh(torch.upsample_nearest2d(torch.conv2d(z, self.w), [z.size(2) * 8, z.size(3) * 8]))\n",
         {{"z", {1, 4, 16, 16}}},
         {{"image", {1, 3, 128, 128}}},
         {{"w", {3, 4, 1, 1}, 0, 0.8, 5}}});
    ManagedMLModel model(folder, config());
    struct Row { int height, width, tile; };
    // 19 × 13 leaves partial tiles on both sides, 12 × 40 has a height below the tile's 16, 24 ×
    // 24 is the size of a single tile, and 5 × 30 combines a short side with a remainder.
    for (const auto& row : std::vector<Row>{{19, 13, 8}, {12, 40, 16}, {24, 24, 24}, {5, 30, 8}}) {
        SCOPED_TRACE(std::to_string(row.height) + "x" + std::to_string(row.width) + " in tiles of " + std::to_string(row.tile));
        std::uint32_t state = 7;
        const auto latent = MLShapedArray<float>::filled({1, 4, row.height, row.width}, [&](std::span<float> out) {
            // A small generator whose 32-bit state wraps around; its top 24 bits fit a float
            // exactly and are mapped to about -1.5...1.5. The state restarts at 7 in each row, so
            // failures repeat.
            for (float& v : out) v = float((state = state * 1664525u + 1013904223u) >> 8) / float(1 << 24) * 3.0f - 1.5f;
        });
        const auto whole = model.perform([&](const MLModel& m) {
            return m.prediction(MLFeatureProvider(std::map<std::string, MLMultiArray>{{"z", MLMultiArray(latent)}}));
        });
        const auto want = whole.featureValue("image")->shapedArray<float>();
        const auto got = wrappers::decodeInTiles(model, latent, row.tile);
        // The loop below indexes got by the length of want, so unequal shapes must stop the test
        // first.
        ASSERT_EQ(got.shape(), want.shape());
        double largest = 0;
        for (std::size_t i = 0; i < want.scalarCount(); ++i)
            largest = std::max(largest, double(std::abs(got.scalars()[i] - want.scalars()[i])));
        EXPECT_LT(largest, 1e-5);
    }
    // The expected sides are multiples of eight in falling order, each smaller than the latent; an
    // 8 × 8 latent has none.
    EXPECT_EQ(wrappers::decodingTileSides({1, 4, 128, 128}), (std::vector<int>{64, 32, 16, 8}));
    EXPECT_EQ(wrappers::decodingTileSides({1, 4, 100, 60}), (std::vector<int>{56, 24, 8}));
    EXPECT_TRUE(wrappers::decodingTileSides({1, 4, 8, 8}).empty());
}
