/*
 * Checks the text form of the pipeline error codes in both directions: a listed name parses to its
 * code and the code gives that name back, while an unknown or empty name yields no error at all.
 */
#include <StableDiffusion/PipelineError.h>

#include <gtest/gtest.h>

using namespace StableDiffusion;

TEST(PipelineError, RawValuesAreTheCaseNames) {
    const std::pair<const char*, PipelineError::Code> rows[] = {
        {"missingUnetInputs", PipelineError::Code::missingUnetInputs},
        {"startingImageProvidedWithoutEncoder", PipelineError::Code::startingImageProvidedWithoutEncoder},
        {"startingText2ImgWithoutTextEncoder", PipelineError::Code::startingText2ImgWithoutTextEncoder},
        {"unsupportedOSVersion", PipelineError::Code::unsupportedOSVersion},
        {"errorCreatingPreview", PipelineError::Code::errorCreatingPreview},
        {"latentsNotFinite", PipelineError::Code::latentsNotFinite},
    };
    for (const auto& [raw, code] : rows) {
        auto error = PipelineError::fromRawValue(raw);
        // Stops the test here on a failed parse, since the next check dereferences the result.
        ASSERT_TRUE(error) << raw;
        EXPECT_EQ(error->code(), code);
        EXPECT_EQ(PipelineError(code).rawValue(), raw);
    }
    // Matching is case-sensitive.
    EXPECT_FALSE(PipelineError::fromRawValue("MissingUnetInputs"));
    EXPECT_FALSE(PipelineError::fromRawValue(""));
}
