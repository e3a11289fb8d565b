/*
 * Runs the text encoders on tiny models that echo their input, so a test can read from the output
 * which token IDs the encoder fed in. A prompt made by promptOf goes through the tokenizer, is
 * padded or cut to 77 IDs and reaches the model; idsReachingModel then recovers those IDs from the
 * hidden states, and expectedIDs builds the same row by hand. Both encoder classes are checked
 * against one table of prompt lengths. The remaining tests cover loading on demand, the clip skip
 * and the errors for models that lack an input, an output or their folder.
 */
#include <StableDiffusion/TextEncoder.h>
#include <StableDiffusion/TextEncoderXL.h>

#include <testsupport/ModelFolder.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace StableDiffusion;
using testsupport::TemporaryDirectory;

namespace {

constexpr int tokenCount = 77;
// The end ID is the highest of the four, which the pooling by argmax depends on, and the start ID
// comes next. They are small enough for a float to hold exactly, so comparing them after the model
// is sound.
constexpr std::int64_t startID = 49406, endID = 49407, wordID = 320, bangID = 0;

// With no merges, a word is one token only if the vocabulary holds it whole, hence the one-letter
// word. The default pad equals the end token; passing "!" makes padding distinguishable from the
// end.
BPETokenizer tokenizer(const std::string& pad = "<|endoftext|>") {
    return BPETokenizer(BPETokenizer::Merges{},
                        BPETokenizer::Vocabulary{{"a</w>", wordID}, {"!", bangID}, {"<|startoftext|>", startID}, {"<|endoftext|>", endID}},
                        pad);
}

// `words` one-token words: the prompt tokenizes to words + 2 entries.
std::string promptOf(int words) {
    std::string prompt;
    // The space goes before each word but the first, so 0 gives an empty string and 3 gives "a a
    // a".
    for (int i = 0; i < words; ++i) prompt += i ? " a" : "a";
    return prompt;
}

// Each token's hidden state is (id, id + 1), so the outputs show which IDs reached the model.
const char* const hiddenSource =
    "def forward(self, input_ids):\n"
    "    return torch.stack([input_ids, input_ids + 1.0], 2)\n";

// Pools at the highest ID, as CLIP models do: that is the end token's position.
const char* const dualSource =
    "def forward(self, input_ids):\n"
    "    hidden = torch.stack([input_ids, input_ids + 1.0], 2)\n"
    "    pooled = hidden[0, torch.argmax(input_ids, 1)]\n"
    "    return (hidden, pooled)\n";

// The names are parameters so that a test can rename the input, or leave out the output the
// encoder asks for.
std::filesystem::path writeTextEncoder(const std::filesystem::path& folder, const std::string& inputName = "input_ids",
                                       const std::string& outputName = "last_hidden_state") {
    return testsupport::writeModelFolder(
        folder, {hiddenSource, {{inputName, {1, tokenCount}}}, {{outputName, {1, tokenCount, 2}}}});
}

std::filesystem::path writeDualEncoder(const std::filesystem::path& folder) {
    return testsupport::writeModelFolder(folder, {dualSource,
                                                  {{"input_ids", {1, tokenCount}}},
                                                  {{"hidden_embeds", {1, tokenCount, 2}}, {"pooled_outputs", {1, 2}}}});
}

// Feature 0 of each position is the ID itself, so walking the token axis gives back the model's
// input in order.
std::vector<std::int64_t> idsReachingModel(const MLShapedArray<float>& hidden) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < hidden.shape()[1]; ++i) ids.push_back(static_cast<std::int64_t>(hidden[{0, i, 0}]));
    return ids;
}

// Two places are kept for start and end, so at most 75 words fit. For 74 words the row has 76
// entries and resize adds one pad; for 78 it is 1 + 75 + 1 = 77 and resize adds nothing.
std::vector<std::int64_t> expectedIDs(int words, std::int64_t padID) {
    std::vector<std::int64_t> ids{startID};
    ids.insert(ids.end(), std::min(words, tokenCount - 2), wordID);
    ids.push_back(endID);
    ids.resize(tokenCount, padID);
    return ids;
}

std::shared_ptr<MLModelConfiguration> configuration() { return std::make_shared<MLModelConfiguration>(); }

struct LengthCase {
    // The tokenizer adds start and end, so 75 is the largest count that fits.
    int words;
    bool truncated;
    const char* why;
};
const std::vector<LengthCase> lengthCases = {
    {0, false, "empty prompt: start, end and 75 pads"},
    {74, false, "76 tokens: one pad"},
    {75, false, "exactly 77 tokens: whole"},
    {78, true, "80 tokens: the first 76 and the end token"},
};

TEST(TextEncoder, FitsPromptsToTheModelsTokenCount) {
    TemporaryDirectory dir;
    TextEncoder encoder(tokenizer(), writeTextEncoder(dir / "TextEncoder.mlmodelc"), configuration());
    EXPECT_EQ(encoder.queueLabel(), "textencoder.predict");
    // Asked before anything is encoded, so it shows that construction alone leaves the model
    // unloaded.
    EXPECT_FALSE(encoder.model()->isResident());
    EXPECT_EQ(encoder.inputShape(), (Shape{1, tokenCount}));

    for (const LengthCase& row : lengthCases) {
        const std::string prompt = promptOf(row.words);
        // GoogleTest allows one stdout capture at a time, so each round must collect its own
        // before the next begins. Only the encode call lies between the two.
        testing::internal::CaptureStdout();
        const MLShapedArray<float> hidden = encoder.encode(prompt);
        const std::string printed = testing::internal::GetCapturedStdout();

        EXPECT_EQ(hidden.shape(), (Shape{1, tokenCount, 2})) << row.why;
        EXPECT_EQ(idsReachingModel(hidden), expectedIDs(row.words, endID)) << row.why;
        // Position 1 holds the first word, or the end token when the prompt is empty; feature 1 is
        // the ID plus one, so 321 or 49408.
        const float secondFeature = hidden[{0, 1, 1}];
        EXPECT_EQ(secondFeature, row.words ? wordID + 1.0f : endID + 1.0f) << row.why;
        // The note quotes the text that was kept: 75 words, with a space after the last one too. A
        // prompt that fits must print nothing.
        const std::string expectedLine =
            row.truncated ? "Needed to truncate input '" + prompt + "' to '" + promptOf(75) + " '\n" : "";
        EXPECT_EQ(printed, expectedLine) << row.why;
    }
}

TEST(TextEncoder, ReadsTheInputNameFromTheModelAndLoadsOnDemand) {
    TemporaryDirectory dir;
    // The input is called "tokens" here, so encoding works only if the name comes from the model's
    // description.
    TextEncoder encoder(tokenizer(), writeTextEncoder(dir / "TextEncoder.mlmodelc", "tokens"), configuration());
    encoder.loadResources();
    EXPECT_TRUE(encoder.model()->isResident());
    encoder.unloadResources();
    EXPECT_FALSE(encoder.model()->isResident());

    std::vector<std::int64_t> ids(tokenCount, 320);
    // One odd value in an otherwise uniform row shows that positions are kept, not just the
    // values.
    ids[5] = 7;
    EXPECT_EQ(idsReachingModel(encoder.encode(ids)), ids);  // ID 320 reaches the model as 320.0
    // The model was unloaded above, so this encode must have loaded it again by itself.
    EXPECT_TRUE(encoder.model()->isResident());

    TextEncoder copy = encoder;
    EXPECT_EQ(copy.model(), encoder.model()) << "copies share the holder";
}

TEST(TextEncoder, BrokenModelsAreErrorsNotCrashes) {
    TemporaryDirectory dir;
    // The model itself is valid; the mismatch surfaces when the encoder looks for its output, and
    // the error names the output it wanted.
    TextEncoder wrongOutput(tokenizer(), writeTextEncoder(dir / "A.mlmodelc", "input_ids", "hidden"), configuration());
    try {
        wrongOutput.encode("a");
        ADD_FAILURE() << "no error";
    } catch (const MLModelError& error) {
        EXPECT_EQ(error.kind(), MLModelError::Kind::outputInvalid);
        EXPECT_EQ(error.subject(), "last_hidden_state");
    }

    testsupport::writeModelFolder(dir / "NoInput.mlmodelc",
                                  {"def forward(self):\n    return torch.zeros(1)\n", {}, {{"last_hidden_state", {1}}}});
    // Construction stands outside the EXPECT_THROW, so a model without inputs must be accepted
    // here and fail only on encoding.
    TextEncoder noInput(tokenizer(), dir / "NoInput.mlmodelc", configuration());
    EXPECT_THROW(noInput.encode("a"), MLModelError);

    TextEncoder missing(tokenizer(), dir / "Missing.mlmodelc", configuration());
    // A missing folder is reported by the explicit load and by the load that encode does on
    // demand.
    EXPECT_THROW(missing.loadResources(), MLModelError);
    EXPECT_THROW(missing.encode("a"), MLModelError);
}

// The clip skip reaches an encoder that takes one as given; an encoder imported before there was
// one runs at 1 and refuses more, as every encoder refuses less than 1.
TEST(TextEncoder, ClipSkipReachesTheModelOrIsRefusedWithTheReason) {
    TemporaryDirectory dir;
    // Multiplying the IDs by zero and adding clip_skip spreads the one skip value over the row, so
    // feature 1 of any position shows what the model received.
    const auto skipping = testsupport::writeModelFolder(
        dir / "Skipping.mlmodelc", {"def forward(self, input_ids, clip_skip):\n"
                                    "    return torch.stack([input_ids, input_ids * 0.0 + clip_skip], 2)\n",
                                    {{"input_ids", {1, tokenCount}}, {"clip_skip", {1}}},
                                    {{"last_hidden_state", {1, tokenCount, 2}}}});
    TextEncoder encoder(tokenizer(), skipping, configuration());
    TextEncoder older(tokenizer(), writeTextEncoder(dir / "Older.mlmodelc"), configuration());
    EXPECT_TRUE(encoder.skipsLayers());
    EXPECT_FALSE(older.skipsLayers());
    EXPECT_FALSE(older.model()->isResident()) << "asking loads nothing";

    const std::vector<std::int64_t> ids(tokenCount, wordID);
    for (int skip : {1, 2, 12}) {
        // Three ways in are compared: ready-made IDs, prompt chunks and a plain string. A skip
        // dropped on one of these paths would show as a wrong value.
        const float reached[] = {encoder.encode(ids, skip)[{0, 76, 1}], encoder.encode(encoder.promptChunks("a"), skip)[{0, 0, 1}],
                                 encoder.encode("a", skip)[{0, 0, 1}]};
        for (float value : reached) EXPECT_EQ(value, static_cast<float>(skip));
    }
    // Skip 1 needs no support from the model, so the older encoder must accept it.
    EXPECT_EQ(idsReachingModel(older.encode(ids, 1)), ids);

    struct Refusal {
        TextEncoder* encoder;
        int skip;
        const char* says;
    };
    // The last row gives the older encoder a skip below 1: the message must be about the range,
    // not about importing again.
    for (const Refusal& row : {Refusal{&older, 2, "cannot skip layers (CLIP skip 2): import the model again"},
                               Refusal{&encoder, 0, "CLIP skip 0 is out of range"},
                               Refusal{&older, -1, "CLIP skip -1 is out of range"}}) {
        try {
            row.encoder->encode(ids, row.skip);
            ADD_FAILURE() << row.says;
        } catch (const MLModelError& error) {
            EXPECT_EQ(error.subject(), "clip_skip");
            EXPECT_NE(std::string(error.what()).find(row.says), std::string::npos) << error.what();
        }
    }
}

TEST(TextEncoder, ScriptRawValues) {
    for (Script script : {Script::latin, Script::cyrillic, Script::cjk}) {
        // Converting to the raw value and back must give the same script.
        EXPECT_EQ(scriptFromRawValue(rawValue(script)), script);
    }
    EXPECT_EQ(rawValue(Script::cjk), "cjk");
    // Raw values are case-sensitive, and an unknown one yields no value instead of a default.
    EXPECT_EQ(scriptFromRawValue("Latin"), std::nullopt);
    EXPECT_EQ(scriptFromRawValue(""), std::nullopt);
}

TEST(TextEncoderXL, PoolsAtTheEndTokenEvenWhenTruncated) {
    TemporaryDirectory dir;
    const auto folder = writeDualEncoder(dir / "TextEncoder2.mlmodelc");
    // With "!" the end ID stands only at the real end; with the default pad it also fills the rest
    // of the row.
    for (const std::string pad : {"<|endoftext|>", "!"}) {
        TextEncoderXL encoder(tokenizer(pad), folder, configuration());
        const std::int64_t padID = pad == "!" ? bangID : endID;
        for (const LengthCase& row : lengthCases) {
            testing::internal::CaptureStdout();
            const auto [hidden, pooled] = encoder.encode(promptOf(row.words));
            const std::string printed = testing::internal::GetCapturedStdout();

            EXPECT_EQ(idsReachingModel(hidden), expectedIDs(row.words, padID)) << row.why << " pad " << pad;
            EXPECT_EQ(pooled.shape(), (Shape{1, 2})) << row.why;
            // The pooled embedding is the end token's hidden state.
            EXPECT_EQ(pooled.scalarsCopy(), (std::vector<float>{endID, endID + 1.0f})) << row.why << " pad " << pad;
            EXPECT_EQ(!printed.empty(), row.truncated) << row.why;
        }
    }
}

TEST(TextEncoderXL, MissingPooledOutputIsAnError) {
    TemporaryDirectory dir;
    // The model offers hidden_embeds but no pooled output, so the error must name the one that is
    // absent.
    testsupport::writeModelFolder(dir / "TextEncoder2.mlmodelc",
                                  {hiddenSource, {{"input_ids", {1, tokenCount}}}, {{"hidden_embeds", {1, tokenCount, 2}}}});
    TextEncoderXL encoder(tokenizer(), dir / "TextEncoder2.mlmodelc", configuration());
    try {
        encoder.encode("a");
        ADD_FAILURE() << "no error";
    } catch (const MLModelError& error) {
        EXPECT_EQ(error.subject(), "pooled_outputs");
    }
}

}  // namespace
