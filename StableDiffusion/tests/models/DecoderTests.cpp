#include <StableDiffusion/Decoder.h>
#include <StableDiffusion/DecoderSD3.h>

#include "Fixtures.h"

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
    const std::vector<MLShapedArray<float>> latents{filledWith(-2, decoderLatent), filledWith(2, decoderLatent),
                                                     filledWith(0.5f, decoderLatent)};
    const auto images = Decoder(decoderModels().decoder, config()).decode(latents, 1);
    ASSERT_EQ(images.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(images[i].pixel(0, 0)[0], byteFor(scalars(latents[i])[0])) << i;
    EXPECT_EQ(Decoder(decoderModels().halfDecoder, config()).decode(latents, 1), images);
    EXPECT_TRUE(Decoder(decoderModels().decoder, config()).decode({}, 1).empty());
}

TEST(Decoder, FailuresReachTheCaller) {
    TemporaryDirectory dir;
    const std::vector<MLShapedArray<float>> latents{filledWith(0, decoderLatent)};
    try {
        Decoder(decoderModels().fourChannels, config()).decode(latents, 1);
        ADD_FAILURE() << "four output channels accepted";
    } catch (const CGImage::ShapedArrayError& e) {
        EXPECT_EQ(e.code(), CGImage::ShapedArrayError::Code::wrongNumberOfChannels);
    }
    EXPECT_THROW(DecoderSD3(decoderModels().fourChannels, config()).decode(latents, 1, 0), CGImage::ShapedArrayError);
    EXPECT_THROW(Decoder(dir / "VAEDecoder.mlmodelc", config()).decode(latents, 1), MLModelError);

    Decoder decoder(decoderModels().decoder, config());
    decoder.loadResources();
    EXPECT_TRUE(decoder.model()->isResident());
    decoder.unloadResources();
    EXPECT_FALSE(decoder.model()->isResident());
}
