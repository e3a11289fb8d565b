/*
 * Checks how Unet feeds latents, timestep, hidden states and optional extra inputs to a model held
 * in one folder or split into chunks, and how it loads, unloads and prewarms those models. Each
 * tiny model returns a weighted sum of its inputs, so the expected noise is plain arithmetic and a
 * value sent to the wrong place changes it. In a chunked model the outputs of the first chunk
 * become inputs of the second. The folders are written once and shared through unetModels(), while
 * tests that need an absent folder use a temporary directory of their own.
 */
#include <StableDiffusion/Unet.h>

#include "Fixtures.h"

#include <gtest/gtest.h>

using namespace StableDiffusion;
using namespace modelfixtures;
using testsupport::TemporaryDirectory;
using testsupport::TinyModel;

namespace {

// Objects at namespace scope in one file initialise in order of definition, so these shapes must
// precede the models and hidden states built from them. A latent holds 2 * 1 * 1 * 2 = 4 scalars,
// hence the 4 in the expected vectors.
const Shape unetLatent{2, 1, 1, 2};
const Shape unetHiddenShape{2, 2, 1, 3};

// Shows what went in: the latent scaled by the timestep, plus the mean of the hidden states.
const TinyModel wholeUnet{
    "def forward(self, sample, timestep, encoder_hidden_states):\n"
    "    return sample * timestep[0] + torch.mean(encoder_hidden_states)\n",
    {{"sample", unetLatent}, {"timestep", {2}}, {"encoder_hidden_states", unetHiddenShape}},
    {{"noise_pred", unetLatent}},
};

// First chunk: an intermediate feature and an output that shadows the input "sample".
const TinyModel firstChunk{
    "def forward(self, sample, timestep):\n"
    "    return (sample * 2.0, sample + 100.0)\n",
    {{"sample", unetLatent}, {"timestep", {2}}},
    {{"h", unetLatent}, {"sample", unetLatent}},
};

// Second chunk: needs the first chunk's outputs and the call's other inputs.
const TinyModel secondChunk{
    "def forward(self, h, sample, timestep, encoder_hidden_states):\n"
    "    return h * 10.0 + sample + timestep[0] + torch.mean(encoder_hidden_states)\n",
    {{"h", unetLatent}, {"sample", unetLatent}, {"timestep", {2}}, {"encoder_hidden_states", unetHiddenShape}},
    {{"noise_pred", unetLatent, "float16"}},
};

// mid holds one value per batch row and broadcasts over the two columns of sample. The timestep
// and hidden states are declared, so they must be supplied, but they don't enter the sum.
const TinyModel controlledUnet{
    "def forward(self, sample, timestep, encoder_hidden_states, down_0, mid):\n"
    "    return sample + down_0 + mid * 10.0\n",
    {{"sample", unetLatent}, {"timestep", {2}}, {"encoder_hidden_states", unetHiddenShape},
     {"down_0", unetLatent}, {"mid", {2, 1, 1, 1}}},
    {{"noise_pred", unetLatent}},
};

// The rising weights keep the hidden states, text_embeds and time_ids apart in the sum, so a wrong
// value in one of them can be told from the result.
const TinyModel xlUnet{
    "def forward(self, sample, timestep, encoder_hidden_states, text_embeds, time_ids):\n"
    "    return (sample + timestep[0] + torch.mean(encoder_hidden_states) * 10.0\n"
    "            + torch.sum(text_embeds) * 100.0 + torch.sum(time_ids) * 1000.0)\n",
    {{"sample", unetLatent}, {"timestep", {2}}, {"encoder_hidden_states", unetHiddenShape},
     {"text_embeds", {2, 2}}, {"time_ids", {2, 6}}},
    {{"noise_pred", unetLatent}},
};

struct UnetModels {
    // Must stay the first member: the initialisers below write into it.
    TemporaryDirectory dir;
    std::filesystem::path whole = testsupport::writeModelFolder(dir / "Unet.mlmodelc", wholeUnet);
    std::filesystem::path chunk1 = testsupport::writeModelFolder(dir / "UnetChunk1.mlmodelc", firstChunk);
    std::filesystem::path chunk2 = testsupport::writeModelFolder(dir / "UnetChunk2.mlmodelc", secondChunk);
    std::filesystem::path controlled = testsupport::writeModelFolder(dir / "ControlledUnet.mlmodelc", controlledUnet);
    std::filesystem::path xl = testsupport::writeModelFolder(dir / "UnetXL.mlmodelc", xlUnet);
};

UnetModels& unetModels() {
    // Built on the first call from a test, by which time the model definitions above are
    // initialised.
    static UnetModels m;
    return m;
}

const MLShapedArray<float> unetHidden = filledWith(2.0f, unetHiddenShape);

}  // namespace

TEST(Unet, PredictsOneNoisePerLatentInOrderWholeOrChunked) {
    const Unet whole(unetModels().whole, config());
    const Unet chunked(std::vector<std::filesystem::path>{unetModels().chunk1, unetModels().chunk2}, config());
    const std::vector<MLShapedArray<float>> latents{filledWith(1, unetLatent), filledWith(3, unetLatent)};

    // Holds a reference, so the Unet objects must outlive the table, as whole and chunked do.
    struct Row { const char* name; const Unet& unet; std::function<float(float)> expected; };
    for (const auto& row : std::vector<Row>{
             {"whole: sample × 981 + mean", whole, [](float l) { return l * 981 + 2; }},
             // 10 × (2l) + (l + 100: the first chunk's "sample" shadows the input) + 981 + 2
             {"chunked: outputs win over inputs", chunked, [](float l) { return 20 * l + l + 100 + 981 + 2; }},
         }) {
        // For the latent of 1 the whole model gives 981 + 2 = 983 and the chunked one 20 + 101 +
        // 983 = 1104; if the call's own sample won over the first chunk's, the latter would be
        // 1004. The latent of 3 gives 2945 and 1146, so results in the wrong order would show.
        const auto noise = row.unet.predictNoise(latents, 981, unetHidden);
        ASSERT_EQ(noise.size(), 2u) << row.name;
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(noise[i].shape(), unetLatent) << row.name;
            EXPECT_EQ(scalars(noise[i]), std::vector<float>(4, row.expected(scalars(latents[i])[0]))) << row.name;
        }
    }
}

TEST(Unet, ResidualsReachTheirOwnLatentAndMustCoverEveryLatent) {
    const Unet unet(unetModels().controlled, config());
    const std::vector<MLShapedArray<float>> latents{filledWith(1, unetLatent), filledWith(2, unetLatent)};
    const std::vector<NamedArrays> residuals{
        {{"down_0", filledWith(10, unetLatent)}, {"mid", filledWith(1, {2, 1, 1, 1})}},
        {{"down_0", filledWith(20, unetLatent)}, {"mid", filledWith(3, {2, 1, 1, 1})}},
    };
    const auto noise = unet.predictNoise(latents, 5, unetHidden, residuals);
    ASSERT_EQ(noise.size(), 2u);
    // Each latent takes the residual set at its own index: 21 here and 52 below. The second set on
    // the first latent would give 1 + 20 + 30 = 51.
    EXPECT_EQ(scalars(noise[0]), std::vector<float>(4, 1 + 10 + 10));
    EXPECT_EQ(scalars(noise[1]), std::vector<float>(4, 2 + 20 + 30));

    try {
        unet.predictNoise(latents, 5, unetHidden, std::vector<NamedArrays>{residuals[0]});
        ADD_FAILURE() << "one residual set for two latents accepted";
    } catch (const ModelContractError& e) {
        EXPECT_EQ(e.kind(), ModelContractError::Kind::countMismatch);
        // The error identifies the model by its folder name, so renaming the folder in UnetModels
        // breaks this check.
        EXPECT_EQ(e.model(), "ControlledUnet.mlmodelc");
    }
    // Without residuals the controlled model lacks its extra inputs: the runtime names the first.
    try {
        unet.predictNoise(latents, 5, unetHidden);
        ADD_FAILURE() << "missing residual inputs accepted";
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.kind(), MLModelError::Kind::inputMissing);
        EXPECT_EQ(e.subject(), "down_0");
    }
}

TEST(Unet, XLFormFeedsPooledStatesAndGeometry) {
    const Unet unet(unetModels().xl, config());
    const auto noise = unet.predictNoise({filledWith(1, unetLatent)}, 3, unetHidden, filledWith(0.25f, {2, 2}),
                                         filledWith(0.5f, {2, 6}));
    ASSERT_EQ(noise.size(), 1u);
    // text_embeds sums to 4 * 0.25 = 1 and time_ids to 12 * 0.5 = 6, weighted to 100 and 6000. The
    // hidden mean of 2 adds 20, for a total of 6124.
    EXPECT_EQ(scalars(noise[0]), std::vector<float>(4, 1 + 3 + 20 + 100 + 6000));
}

TEST(Unet, ShapeQueriesReadTheFirstChunkAndFailInOrder) {
    TemporaryDirectory dir;
    const Unet chunked(std::vector<std::filesystem::path>{unetModels().chunk1, unetModels().chunk2}, config());
    EXPECT_EQ(chunked.latentSampleShape(), unetLatent);
    EXPECT_FALSE(chunked.models()[0]->isResident()) << "the shape comes from the description";
    EXPECT_FALSE(chunked.models()[1]->isResident());

    try {
        // Neither chunk declares time_ids; the error names the first, which shows where the query
        // looks.
        chunked.latentTimeIdShape();
        ADD_FAILURE() << "shape of an undeclared input";
    } catch (const ModelContractError& e) {
        EXPECT_EQ(e.kind(), ModelContractError::Kind::inputNotDeclared);
        EXPECT_EQ(e.model(), "UnetChunk1.mlmodelc");
        EXPECT_EQ(e.feature(), "time_ids");
    }
    const Unet missing(dir / "Unet.mlmodelc", config());
    EXPECT_THROW(missing.latentSampleShape(), MLModelError);

    EXPECT_EQ(Unet(unetModels().xl, config()).latentTimeIdShape(), (Shape{2, 6}));
}

TEST(Unet, ListRulesForLoadingAndPrewarming) {
    TemporaryDirectory dir;
    // The first chunk exists and the second was never written, so work through the list succeeds
    // once and then fails.
    Unet unet(std::vector<std::filesystem::path>{unetModels().chunk1, dir / "UnetChunk2.mlmodelc"}, config());
    Unet copy = unet;  // copies share their holders
    EXPECT_THROW(copy.loadResources(), MLModelError);
    // A load that fails part way keeps the chunks it had already loaded, so the caller still has
    // to unload them. The state is visible through unet, although copy did the loading, because
    // both share the same holders.
    EXPECT_TRUE(unet.models()[0]->isResident());
    unet.unloadResources();
    EXPECT_FALSE(unet.models()[0]->isResident());
    EXPECT_THROW(unet.prewarmResources(), MLModelError);
    // Unlike the failed load above, a failed prewarm leaves the first chunk out of memory.
    EXPECT_FALSE(unet.models()[0]->isResident());

    // An empty list is refused at construction, not at the first prediction.
    EXPECT_THROW(Unet(std::vector<std::filesystem::path>{}, config()), std::invalid_argument);
}
