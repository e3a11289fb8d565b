/*
 * Tests the separate steps a generation is put together from: choosing step counts and schedulers,
 * mixing guidance, laying out text states and making the starting latents. Expected values are
 * either worked out by hand on tiny arrays or rebuilt in the test by replaying the same random
 * stream. Those replays compare exactly, so the order of draws is part of what is checked. The
 * folder and encoder tests write their files into temporary directories.
 */
#include "testsupport/SDModelFolder.h"

#include <StableDiffusion/DPMSolverMultistepScheduler.h>
#include <StableDiffusion/DiscreteFlowScheduler.h>
#include <StableDiffusion/LCMScheduler.h>
#include <StableDiffusion/PNDMScheduler.h>
#include <StableDiffusion/PipelineSteps.h>

#include <gtest/gtest.h>

#include <fstream>

#include <climits>

using namespace StableDiffusion;

// The rows follow 12.5 per step, rounded down and held between 50 and 150: 5 steps give 62.5 and
// so 62, 4 or fewer give 50, 12 or more give 150. INT_MAX must reach the upper bound too, without
// overflowing on the way.
TEST(PipelineSteps, LcmOriginalStepCountStaysWithinItsGrid) {
    const std::pair<int, std::int64_t> rows[] = {
        {1, 50}, {4, 50}, {5, 62}, {6, 75}, {7, 87}, {8, 100}, {9, 112},
        {10, 125}, {11, 137}, {12, 150}, {20, 150}, {INT_MAX, 150},
    };
    for (const auto& [steps, original] : rows) EXPECT_EQ(lcmOriginalStepCount(steps), original) << steps;
}

TEST(PipelineSteps, SchedulersFollowTheConfiguration) {
    PipelineConfiguration c("p");
    c.stepCount = 8;
    // Holds the configuration by reference, so a setting changed between calls applies to each
    // later call and stays set for the rest of the test.
    auto kinds = [&](StableDiffusionScheduler type) {
        c.schedulerType = type;
        return makeSchedulers(2, c);
    };
    auto pndm = kinds(StableDiffusionScheduler::pndmScheduler);
    ASSERT_EQ(pndm.size(), 2u);
    EXPECT_NE(pndm[0], pndm[1]);  // one scheduler per image
    EXPECT_TRUE(dynamic_cast<PNDMScheduler*>(pndm[1].get()));
    EXPECT_EQ(pndm[0]->inferenceStepCount(), 8);

    c.schedulerTimestepSpacing = TimeStepSpacing::karras;
    auto dpm = kinds(StableDiffusionScheduler::dpmSolverMultistepScheduler);
    // Borrowed from the vector, which has to outlive the pointer.
    auto* solver = dynamic_cast<DPMSolverMultistepScheduler*>(dpm[0].get());
    ASSERT_TRUE(solver);
    EXPECT_TRUE(solver->usingKarrasSigmas());

    // The vector is a temporary here, so the cast result is only tested and not kept.
    EXPECT_TRUE(dynamic_cast<LCMScheduler*>(kinds(StableDiffusionScheduler::lcmScheduler)[0].get()));

    c.schedulerTimestepShift = 2.0f;
    auto flow = kinds(StableDiffusionScheduler::discreteFlowScheduler);
    auto* discrete = dynamic_cast<DiscreteFlowScheduler*>(flow[0].get());
    ASSERT_TRUE(discrete);
    EXPECT_EQ(discrete->shift(), 2.0f);

    // No images is refused with an exception instead of giving an empty list.
    EXPECT_THROW(makeSchedulers(0, c), PipelineArgumentError);
}

TEST(PipelineSteps, GuidanceMixesTheNegativeAndPromptRows) {
    const MLShapedArray<float> prediction({1, 2, -3, 5, 6, 7}, {2, 1, 3});
    const MLShapedArray<float> promptFirst({5, 6, 7, 1, 2, -3}, {2, 1, 3});  // the SD3 layout
    struct Row {
        float scale;
        std::vector<float> guided;
    };
    // Each value is negative + scale · (prompt - negative). At 7.5 the last column is -3 + 7.5 ·
    // (7 + 3) = 72 and the first is 1 + 7.5 · (5 - 1) = 31. All the numbers are exact in binary,
    // so the comparison needs no tolerance.
    const Row rows[] = {
        {0.0f, {1, 2, -3}},            // the negative row alone
        {1.0f, {5, 6, 7}},             // the prompt row alone
        {2.0f, {9, 10, 17}},           // pushed past the prompt
        {7.5f, {31, 32, 72}},
    };
    for (const auto& row : rows) {
        const auto guided = applyGuidance(prediction, row.scale);
        // The two rows collapse into one, but the batch dimension stays.
        EXPECT_EQ(guided.shape(), (Shape{1, 1, 3}));
        EXPECT_EQ(guided.scalarsCopy(), row.guided) << row.scale;
        // With the rows swapped and the layout named, the result has to be the same; reading them
        // in the default order would push away from the prompt.
        EXPECT_EQ(applyGuidance(promptFirst, row.scale, GuidanceRows::promptFirst).scalarsCopy(), row.guided)
            << row.scale;
    }
    // A batch of one has no second row to mix with.
    EXPECT_THROW(applyGuidance(MLShapedArray<float>(0.0f, {1, 3}), 7.5f), ShapeError);
}

// Guidance rescale: the guided prediction scaled to the prompt row's sample deviation, mixed in by φ.
TEST(PipelineSteps, GuidanceRescaleMatchesThePromptRowsDeviation) {
    // Row 0 (negative) and row 1 (prompt) of one prediction; the prompt row's deviation is 1.
    const MLShapedArray<float> prediction({0.0f, 0.0f, 0.0f, 0.0f, -1.0f, 1.0f, -1.0f, 1.0f}, {2, 4});
    // What a guidance scale of 4 makes of the two rows above: 0 + 4 · (±1 - 0).
    const MLShapedArray<float> guided({-4.0f, 4.0f, -4.0f, 4.0f}, {1, 4});
    // Sample deviation of ±4 is 4·√(4/3); of ±1, √(4/3): the rescaled prediction is ±1.
    const struct {
        // Weight of the rescaled prediction against the guided one. At 0.7 the second element is
        // 0.7 · 1 + 0.3 · 4 = 1.9; at 0 the guided prediction comes back unchanged.
        float phi;
        std::vector<float> expected;
    } rows[] = {
        {0.0f, {-4, 4, -4, 4}},
        {1.0f, {-1, 1, -1, 1}},
        {0.7f, {-0.7f - 1.2f, 0.7f + 1.2f, -0.7f - 1.2f, 0.7f + 1.2f}},
    };
    for (const auto& row : rows) {
        const auto rescaled = rescaleGuidance(guided, prediction, row.phi);
        for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(rescaled.scalars()[i], row.expected[i], 1e-5) << row.phi;
    }
}

// What a model folder says of its training, read from ImportedModel.json, and what the
// configuration makes of it.
TEST(PipelineSteps, ModelTrainingFromTheFolderFillsWhatTheConfigurationLeavesOpen) {
    testsupport::TemporaryDirectory dir;
    EXPECT_EQ(ModelTraining::readFrom(dir.path()).predictionType, PredictionType::epsilon) << "no file";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is read back.
    std::ofstream(dir.path() / "ImportedModel.json") << R"({"prediction": "v", "zeroTerminalSNR": true, "guidanceRescale": 0.7})";
    const ModelTraining training = ModelTraining::readFrom(dir.path());
    EXPECT_EQ(training.predictionType, PredictionType::v);
    EXPECT_TRUE(training.zeroTerminalSNR);
    EXPECT_FLOAT_EQ(training.guidanceRescale, 0.7f);
    PipelineConfiguration c("a cat");
    // The request names no prediction type, so the folder's applies.
    EXPECT_EQ(training.schedulerOptions(c), (SchedulerOptions{PredictionType::v, true}));
    // A value set in the request wins over the folder's, even a rescale of 0, so unset and zero
    // have to stay distinct. The terminal SNR flag still comes from the folder.
    c.predictionType = PredictionType::epsilon;
    c.guidanceRescale = 0.0f;
    EXPECT_EQ(training.schedulerOptions(c), (SchedulerOptions{PredictionType::epsilon, true}));
    EXPECT_EQ(training.guidanceRescaleFor(c), 0.0f);
    // Opening the file again truncates it, so nothing of the valid record remains. Text that does
    // not parse falls back to the defaults, as a missing file does, and does not throw.
    std::ofstream(dir.path() / "ImportedModel.json") << "not json";
    EXPECT_EQ(ModelTraining::readFrom(dir.path()).predictionType, PredictionType::epsilon) << "unreadable";
}

TEST(PipelineSteps, HiddenStatesPutChannelsBeforeTokens) {
    // Each element spells its own position: batch 1, token 2, channel 3 holds 123. A swapped axis
    // therefore shows up as a wrong value, even where the shape is right.
    const auto states = MLShapedArray<float>::filled({2, 3, 4}, [](std::span<float> s) {
        for (int b = 0, i = 0; b < 2; ++b)
            for (int t = 0; t < 3; ++t)
                for (int c = 0; c < 4; ++c) s[i++] = static_cast<float>(b * 100 + t * 10 + c);
    });
    // Shape {2, 3, 4} becomes {2, 4, 1, 3}; the 123 above moves to {1, 3, 0, 2}. A plain reshape
    // would give the same shape with the values in the wrong places.
    const auto laidOut = hiddenStatesForUnet(states);
    ASSERT_EQ(laidOut.shape(), (Shape{2, 4, 1, 3}));
    for (int b = 0; b < 2; ++b)
        for (int t = 0; t < 3; ++t)
            for (int c = 0; c < 4; ++c) EXPECT_EQ((laidOut[{b, c, 0, t}]), (states[{b, t, c}]));
    EXPECT_THROW(hiddenStatesForUnet(MLShapedArray<float>(0.0f, {3, 4})), ShapeError);
}

TEST(PipelineSteps, ImagesTakeConsecutiveBlocksOfOneNoiseStream) {
    PNDMScheduler scheduler(10);
    PipelineConfiguration c("p");
    c.imageCount = 2;
    c.seed = 93;
    const Shape shape{1, 4, 2, 2};
    for (auto rng : {StableDiffusionRNG::numpyRNG, StableDiffusionRNG::torchRNG, StableDiffusionRNG::nvidiaRNG}) {
        c.rngType = rng;
        // A fresh source with the same seed and type replays the stream the function draws from.
        // The two draws below must stay in image order.
        auto source = makeRandomSource(c);
        const MLShapedArray<float> first(source->normalShapedArray(shape, 0, 1));
        const MLShapedArray<float> second(source->normalShapedArray(shape, 0, 1));
        // The batch dimension of the model's sample shape is replaced by 1.
        const auto latents = generateLatentSamples(c, scheduler, {2, 4, 2, 2}, std::nullopt);
        ASSERT_EQ(latents.size(), 2u);
        // Exact equality also shows that the draws reach the latents unscaled with this scheduler.
        EXPECT_EQ(latents[0], first) << static_cast<int>(rng);
        EXPECT_EQ(latents[1], second) << static_cast<int>(rng);
    }
}

TEST(PipelineSteps, StartingImageIsEncodedAfterTheNoiseAndNoisedPerImage) {
    testsupport::TemporaryDirectory dir;
    sdfixture::writeFolder(dir.path(), {.encoder = true});
    const std::optional<Encoder> encoder(std::in_place, dir / "VAEEncoder.mlmodelc", nullptr);

    PNDMScheduler scheduler(10);
    PipelineConfiguration c("p");
    c.imageCount = 2;
    c.startingImage = sdfixture::solidImage(90, 180, 30);
    c.strength = 0.6f;
    const Shape shape{1, 4, 8, 8};

    // One source serves the noise and the encoder, so the order of use matters: both images' noise
    // first, then the encoding. Encoding first could shift the numbers the noise gets.
    NumPyRandomSource source(c.seed);
    // A braced list is evaluated left to right, so image 0 gets the first draw.
    const std::vector<MLShapedArray<float>> noise{MLShapedArray<float>(source.normalShapedArray(shape, 0, 1)),
                                                  MLShapedArray<float>(source.normalShapedArray(shape, 0, 1))};
    // The image is encoded once, and that one result is noised separately for each image.
    const auto encoded = encoder->encode(*c.startingImage, c.encoderScaleFactor, source);
    const auto expected = scheduler.addNoise(encoded, noise, c.strength);

    EXPECT_EQ(generateLatentSamples(c, scheduler, {2, 4, 8, 8}, encoder), expected);
    try {
        // The same request without an encoder must fail with its own error code and not fall back
        // to pure noise.
        generateLatentSamples(c, scheduler, {2, 4, 8, 8}, std::nullopt);
        ADD_FAILURE() << "image-to-image without an encoder";
    } catch (const PipelineError& error) {
        EXPECT_EQ(error.code(), PipelineError::Code::startingImageProvidedWithoutEncoder);
    }
}
