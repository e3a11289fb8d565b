/*
 * Checks how ControlNet runs several small generated models and adds up their outputs. A model's
 * outputs are plain sums of its scaled inputs, so an expected residual can be worked out by hand
 * from the latents, the image given to that model, the timestep and the hidden states. The model
 * folders are written once, on first use, and the tests share them by path. Besides the sums, the
 * tests cover errors that name a model and a feature, and the loading state, including that of a
 * copy.
 */
#include <StableDiffusion/ControlNet.h>

#include "Fixtures.h"

#include <gtest/gtest.h>

using namespace StableDiffusion;
using namespace modelfixtures;
using testsupport::TemporaryDirectory;
using testsupport::TinyModel;

namespace {

// The leading dimension is 2, so a latent or a down_0 residual holds four values and a mid
// residual two, the vector lengths compared below.
const Shape controlNetLatent{2, 1, 1, 2};
const Shape hiddenShape{2, 2, 1, 3};
const Shape midShape{2, 1, 1, 1};

// A ControlNet whose "down_0" is sample × s + cond × c and whose "mid" is timestep × t plus the
// mean of the hidden states × h, so the sums show which inputs each model saw.
TinyModel controlNet(float s, float c, float t, float h, const std::string& secondOutput = "mid") {
    auto f = [](float v) { return std::to_string(v); };
    // The returned tuple follows the order of the output list: down belongs to down_0 and mid to
    // secondOutput.
    return {"def forward(self, sample, timestep, encoder_hidden_states, controlnet_cond):\n"
            "    down = sample * " + f(s) + " + controlnet_cond * " + f(c) + "\n"
            "    mid = torch.zeros([2, 1, 1, 1]) + timestep[0] * " + f(t) +
                " + torch.mean(encoder_hidden_states) * " + f(h) + "\n"
            "    return (down, mid)\n",
            {{"sample", controlNetLatent}, {"timestep", {2}}, {"encoder_hidden_states", hiddenShape},
             {"controlnet_cond", {2, 1, 1, 2}}},
            {{"down_0", controlNetLatent}, {secondOutput, midShape}}};
}

// Members are initialised in the order of declaration, so dir must stay above the paths that are
// built from it.
struct ControlNetModels {
    TemporaryDirectory dir;
    std::filesystem::path a = testsupport::writeModelFolder(dir / "a.mlmodelc", controlNet(1, 1, 1, 0));
    std::filesystem::path b = testsupport::writeModelFolder(dir / "b.mlmodelc", controlNet(0, 10, 0, 1));
    std::filesystem::path c = testsupport::writeModelFolder(dir / "c.mlmodelc", controlNet(0, 100, 0, 0));
    std::filesystem::path otherNames = testsupport::writeModelFolder(dir / "other.mlmodelc", controlNet(0, 1, 0, 0, "extra"));
};

ControlNetModels& controlNetModels() {
    static ControlNetModels m;
    return m;
}

// The mean is 2, so model b adds exactly 2 to mid. This must follow hiddenShape, because
// namespace-scope objects in a file are initialised from top to bottom.
const MLShapedArray<float> hidden = filledWith(2.0f, hiddenShape);

}  // namespace

TEST(ControlNet, ResidualsAreSummedPerNameInModelOrder) {
    const std::vector<MLShapedArray<float>> latents{filledWith(1, controlNetLatent), filledWith(2, controlNetLatent)};
    struct Row {
        const char* why;
        std::vector<std::filesystem::path> models;
        std::vector<float> images;  // one value per model
        float down[2];              // per latent
        float mid;
    };
    // With images 3, 4 and 5 and latent 1, a gives 1 + 3, b gives 4 × 10 and c gives 5 × 100,
    // which makes 544; mid is the timestep 500 from a plus 2 from b. In the rounding row 1e8f - 1
    // is already 1e8f, and adding latent 1 or 2 changes nothing either, so both latents expect 1.
    for (const auto& row : std::vector<Row>{
             {"one model: its own outputs", {controlNetModels().a}, {3}, {1 + 3, 2 + 3}, 500},
             {"two: a + b", {controlNetModels().a, controlNetModels().b}, {3, 4}, {1 + 3 + 40, 2 + 3 + 40}, 500 + 2},
             {"three: a + b + c", {controlNetModels().a, controlNetModels().b, controlNetModels().c}, {3, 4, 5}, {544, 545}, 502},
             // In float, (1e8 - 1e8) + 1 is 1 but 1e8 + (-1e8 + 1) is 0: the sum runs in model order.
             {"rounding shows the order", {controlNetModels().a, controlNetModels().b, controlNetModels().c}, {1e8f - 1, -1e7f, 0.01f}, {1, 1}, 502},
         }) {
        std::vector<MLShapedArray<float>> images;
        for (float v : row.images) images.push_back(filledWith(v, {2, 1, 1, 2}));
        const auto residuals = ControlNet(row.models, config()).execute(latents, 500, hidden, images);
        ASSERT_EQ(residuals.size(), 2u) << row.why;
        for (std::size_t n = 0; n < 2; ++n) {
            // Exactly two names: outputs that the models have in common are merged, not listed
            // again.
            ASSERT_EQ(residuals[n].size(), 2u) << row.why;
            EXPECT_EQ(scalars(residuals[n].at("down_0")), std::vector<float>(4, row.down[n])) << row.why << " latent " << n;
            EXPECT_EQ(residuals[n].at("mid").shape(), midShape);
            EXPECT_EQ(scalars(residuals[n].at("mid")), std::vector<float>(2, row.mid)) << row.why;
        }
    }
}

TEST(ControlNet, MismatchedModelsAndArgumentsAreNamedErrors) {
    const std::vector<MLShapedArray<float>> latents{filledWith(1, controlNetLatent)};
    const MLShapedArray<float> image = filledWith(1, {2, 1, 1, 2});
    struct Row {
        const char* why;
        std::vector<std::filesystem::path> models;
        std::size_t images;
        ModelContractError::Kind kind;
        const char* model;
        const char* feature;
    };
    // In the first row a takes the only image, so the error names b, the first model left without
    // one. The second row has enough images and fails on extra, which a does not produce.
    for (const auto& row : std::vector<Row>{
             {"fewer images than models", {controlNetModels().a, controlNetModels().b}, 1, ModelContractError::Kind::countMismatch,
              "b.mlmodelc", "controlnet_cond"},
             {"a later model's output the first lacks", {controlNetModels().a, controlNetModels().otherNames}, 2,
              ModelContractError::Kind::outputShape, "other.mlmodelc", "extra"},
         }) {
        try {
            ControlNet(row.models, config()).execute(latents, 1, hidden, std::vector<MLShapedArray<float>>(row.images, image));
            ADD_FAILURE() << row.why << ": accepted";
        } catch (const ModelContractError& e) {
            EXPECT_EQ(e.kind(), row.kind) << row.why;
            EXPECT_EQ(e.model(), row.model) << row.why;
            EXPECT_EQ(e.feature(), row.feature) << row.why;
        }
    }
}

// Shapes come from the descriptions, without loading a model.
TEST(ControlNet, InputImageShapesOfEveryModelLoadNone) {
    ControlNet controlNet(std::vector<std::filesystem::path>{controlNetModels().a, controlNetModels().b}, config());
    EXPECT_EQ(controlNet.inputImageShapes(), (std::vector<Shape>{{2, 1, 1, 2}, {2, 1, 1, 2}}));
    EXPECT_FALSE(controlNet.models()[0]->isResident());
    EXPECT_FALSE(controlNet.models()[1]->isResident());
    controlNet.loadResources();
    EXPECT_TRUE(controlNet.models()[1]->isResident());
    // The copy shares its models with the original, so unloading through the copy is seen by both.
    ControlNet copy = controlNet;
    copy.unloadResources();
    EXPECT_FALSE(controlNet.models()[1]->isResident());
}
