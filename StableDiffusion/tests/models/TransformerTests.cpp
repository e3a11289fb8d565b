/*
 * Runs MultiModalDiffusionTransformer against one tiny model whose output mixes all four inputs
 * with different weights, so an input that is lost or misrouted changes the result. Shape queries
 * come first, while the model must still be unloaded; then three latents are predicted and
 * compared in order. Last, a shape query on an absent folder must report folderMissing.
 */
#include <StableDiffusion/MultiModalDiffusionTransformer.h>

#include "Fixtures.h"

#include <gtest/gtest.h>

using namespace StableDiffusion;
using namespace modelfixtures;
using testsupport::TemporaryDirectory;

namespace {

const Shape transformerLatent{2, 1, 1, 2};
const Shape tokenShape{2, 3, 1, 2};

}  // namespace

TEST(MultiModalDiffusionTransformer, PredictsPerLatentWithFractionalTimesteps) {
    TemporaryDirectory dir;
    // The model scales by timestep[1], the second entry, so the one timestep passed to
    // predictNoise must fill both.
    const auto folder = testsupport::writeModelFolder(
        dir / "MultiModalDiffusionTransformer.mlmodelc",
        {"def forward(self, latent_image_embeddings, timestep, token_level_text_embeddings, pooled_text_embeddings):\n"
         "    return (latent_image_embeddings * timestep[1] + torch.mean(token_level_text_embeddings)\n"
         "            + torch.sum(pooled_text_embeddings) * 100.0)\n",
         {{"latent_image_embeddings", transformerLatent}, {"timestep", {2}}, {"token_level_text_embeddings", tokenShape},
          {"pooled_text_embeddings", {2, 4}}},
         {{"noise", transformerLatent, "float16"}}});
    const MultiModalDiffusionTransformer transformer(folder, config());

    EXPECT_EQ(transformer.latentImageEmbeddingsShape(), transformerLatent);
    EXPECT_FALSE(transformer.models()[0]->isResident()) << "the shape comes from the description";
    EXPECT_EQ(transformer.tokenLevelTextEmbeddingsShape(), tokenShape);

    const std::vector<MLShapedArray<float>> latents{filledWith(4, transformerLatent), filledWith(-2, transformerLatent),
                                                     filledWith(1, transformerLatent)};
    const auto noise = transformer.predictNoise(latents, 0.75f, filledWith(0.5f, tokenShape), filledWith(0.125f, {2, 4}));
    ASSERT_EQ(noise.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(noise[i].shape(), transformerLatent);
        // The token mean is 0.5, and the eight pooled values of 0.125 sum to 1, worth 100. The
        // first latent gives 4 * 0.75 + 0.5 + 100 = 103.5, where a timestep cut to a whole number
        // would give 100.5. The three sums are exact in float16, so they can be compared for
        // equality.
        EXPECT_EQ(scalars(noise[i]), std::vector<float>(4, scalars(latents[i])[0] * 0.75f + 0.5f + 100)) << i;
    }

    transformer.models()[0]->unloadResources();
    try {
        MultiModalDiffusionTransformer(dir / "Absent.mlmodelc", config()).latentImageEmbeddingsShape();
        ADD_FAILURE() << "shape of a missing model";
    } catch (const MLModelError& e) {
        EXPECT_EQ(e.kind(), MLModelError::Kind::folderMissing);
    }
}
