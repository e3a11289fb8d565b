/*
 * Passes a two-pixel image through a generated encoder model and checks the latents sampled from
 * the mean and log-variance it returns. The random source is either one that records its
 * arguments, which exposes the distribution and the order of sampling, or a seeded one, whose
 * state tells how many draws were made. Refused inputs must leave that state as it was.
 */
#include <StableDiffusion/Encoder.h>

#include "Fixtures.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace StableDiffusion;
using namespace modelfixtures;
using testsupport::TemporaryDirectory;
using testsupport::TinyModel;

namespace {

// Image [1, 3, 1, 2] to a distribution [1, 9, 1, 2]: mean of channel c is the red value + 10c,
// log-variances 25, -40, 0 and 2 per channel, and a ninth channel that must be ignored.
const TinyModel encoderModel{
    "def forward(self, image):\n"
    "    mean = image[:, 0:1] + torch.tensor([0.0, 10.0, 20.0, 30.0]).reshape([1, 4, 1, 1])\n"
    "    logvar = torch.zeros([1, 4, 1, 2]) + torch.tensor([25.0, -40.0, 0.0, 2.0]).reshape([1, 4, 1, 1])\n"
    "    return torch.cat([mean, logvar, torch.zeros([1, 1, 1, 2]) + 99.0], 1)\n",
    {{"image", {1, 3, 1, 2}}},
    {{"latent_dist", {1, 9, 1, 2}}},
};

// Records every draw and answers mean + stdev, so a test sees both parameters.
class RecordingSource final : public RandomSource {
public:
    std::vector<std::pair<double, double>> draws;
    double nextNormal(double mean, double stdev) override {
        draws.emplace_back(mean, stdev);
        return mean + stdev;
    }
    // A bulk draw would bypass the record, so a call here fails the test.
    std::vector<double> normalArray(std::size_t, double, double) override {
        ADD_FAILURE() << "the encoder draws one value at a time";
        return {};
    }
};

CGImage redPair() {
    CGImage image(2, 1);
    image.setPixel(0, 0, 255, 0, 0, 255);  // red 1.0
    image.setPixel(1, 0, 0, 0, 0, 255);    // red -1.0
    return image;
}

struct EncoderModels {
    TemporaryDirectory dir;
    std::filesystem::path encoder = testsupport::writeModelFolder(dir / "VAEEncoder.mlmodelc", encoderModel);
    std::filesystem::path narrow = testsupport::writeModelFolder(
        dir / "Narrow" / "VAEEncoder.mlmodelc",
        {"def forward(self, image):\n    return torch.zeros([1, 7, 1, 2])\n", {{"image", {1, 3, 1, 2}}},
         {{"latent_dist", {1, 7, 1, 2}}}});
};

EncoderModels& encoderModels() {
    static EncoderModels m;
    return m;
}

}  // namespace

TEST(Encoder, SamplesTheClampedDistributionInRowMajorOrder) {
    const Encoder encoder(encoderModels().encoder, config());
    EXPECT_EQ(encoder.inputShape(), (Shape{1, 3, 1, 2}));
    RecordingSource random;
    const auto latents = encoder.encode(redPair(), 0.5f, random);
    ASSERT_EQ(latents.shape(), (Shape{1, 4, 1, 2}));

    struct Row { const char* why; float logVariance; float deviation; };
    // The deviation is exp(log-variance / 2) after clamping to -30...20: 20 gives exp(10), -30
    // gives exp(-15) and 2 gives exp(1).
    const std::vector<Row> channels{
        {"25 is clamped to 20", 25, std::exp(10.0f)},
        {"-40 is clamped to -30", -40, std::exp(-15.0f)},
        {"0 gives 1", 0, 1.0f},
        {"2 passes", 2, std::exp(1.0f)},
    };
    // Four channels of two positions; stopping here on a mismatch also guards the indexing of
    // draws below.
    ASSERT_EQ(random.draws.size(), 8u);
    for (int c = 0; c < 4; ++c) {
        for (int x = 0; x < 2; ++x) {
            // Channels are the outer loop and positions the inner one, so draw 5 belongs to
            // channel 2, x = 1. There the mean is -1 + 20 = 19, the deviation 1 and the latent (19
            // + 1) × 0.5 = 10.
            const auto [mean, deviation] = random.draws[static_cast<std::size_t>(c * 2 + x)];
            EXPECT_EQ(mean, (x == 0 ? 1.0 : -1.0) + 10.0 * c) << channels[c].why;
            EXPECT_FLOAT_EQ(static_cast<float>(deviation), channels[c].deviation) << channels[c].why;
            EXPECT_EQ((latents[{0, c, 0, x}]), static_cast<float>(mean + deviation) * 0.5f) << channels[c].why;
        }
    }
}

TEST(Encoder, SeededSourcesGiveEqualLatentsAndAdvanceOncePerElement) {
    const Encoder encoder(encoderModels().encoder, config());
    TorchRandomSource first(42), second(42), reference(42);
    const auto a = encoder.encode(redPair(), 0.18215f, first);
    EXPECT_EQ(encoder.encode(redPair(), 0.18215f, second), a);
    // One draw for each of the 4 × 2 latent elements. The reference uses mean 0 and deviation 1,
    // so equal states also show that these parameters do not affect how far the generator
    // advances.
    for (int i = 0; i < 8; ++i) reference.nextNormal(0, 1);
    EXPECT_EQ(first.state(), reference.state());

    NumPyRandomSource zeroScaled(7);
    // A negative sample times 0 is -0.0, which still compares equal to 0.0f.
    EXPECT_EQ(scalars(encoder.encode(redPair(), 0.0f, zeroScaled)), std::vector<float>(8, 0.0f));
    EXPECT_NE(zeroScaled.state(), NumPyRandomSource(7).state());  // the draws were still made
}

TEST(Encoder, RefusesWhatDoesNotFitBeforeDrawing) {
    const Encoder encoder(encoderModels().encoder, config());
    NumPyRandomSource random(3);
    try {
        encoder.encode(CGImage(3, 3), 1, random);
        ADD_FAILURE() << "3 × 3 image for a 2 × 1 input accepted";
    } catch (const Encoder::Error& e) {
        EXPECT_EQ(e.code(), Encoder::Error::Code::sampleInputShapeNotCorrect);
        EXPECT_EQ(e.rawValue(), "sampleInputShapeNotCorrect");
    }
    // A fresh source with the same seed stands for the untouched state. The second half reuses
    // random and relies on nothing having been drawn here.
    EXPECT_EQ(random.state(), NumPyRandomSource(3).state());

    try {
        // Four means and four log-variances need at least eight channels, so seven are refused.
        Encoder(encoderModels().narrow, config()).encode(redPair(), 1, random);
        ADD_FAILURE() << "seven channels accepted";
    } catch (const ModelContractError& e) {
        EXPECT_EQ(e.kind(), ModelContractError::Kind::outputShape);
        EXPECT_EQ(e.model(), "VAEEncoder.mlmodelc");
        EXPECT_EQ(e.feature(), "latent_dist");
    }
    EXPECT_EQ(random.state(), NumPyRandomSource(3).state());
}
