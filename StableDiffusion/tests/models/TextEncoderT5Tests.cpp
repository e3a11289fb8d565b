/*
 * Checks how TextEncoderT5 turns a prompt into a fixed-length row of token IDs and an attention
 * mask, and when its model is loaded. The tokenizer reads numbers straight from the prompt, and
 * the echo model returns the IDs and mask it was fed as its hidden states, so a test can pick the
 * IDs and read both inputs back exactly. The row length follows the model's declared input, 8 in
 * the main test. The remaining cases break the model's declaration or leave out its folder and
 * expect MLModelError.
 */
#include <StableDiffusion/TextEncoderT5.h>

#include <testsupport/ModelFolder.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace StableDiffusion;

namespace {

// A tokenizer whose IDs are the prompt's words read as numbers, with the Unigram model's special
// IDs (bos 0, pad 0, mask 1, eos 1).
class NumberTokenizer final : public Tokenizer {
public:
    // Splits on whitespace and adds one entry to both lists per word, so tokens and tokenIDs stay
    // the same length. An empty prompt gives two empty lists, and a word that doesn't start with a
    // number makes std::stoll throw.
    TokenizedText tokenize(std::string_view text) const override {
        TokenizedText out;
        std::istringstream words{std::string(text)};
        for (std::string word; words >> word;) {
            out.tokens.push_back(word);
            out.tokenIDs.push_back(std::stoll(word));
        }
        // No end ID is added here, so the 1 that follows 5, 6, 7 in the test's expected IDs has to
        // come from the encoder.
        return out;
    }
    // Goes through tokenize so that both calls give the same IDs, whichever one the encoder uses.
    std::vector<TokenID> encode(std::string_view text) const override { return tokenize(text).tokenIDs; }
    std::string decode(const std::vector<TokenID>&) const override { return {}; }
    std::optional<TokenID> tokenID(std::string_view) const override { return std::nullopt; }
    std::optional<std::string> token(TokenID) const override { return std::nullopt; }
    std::optional<std::string> bosToken() const override { return " "; }
    TokenID bosTokenId() const override { return 0; }
    TokenID padTokenId() const override { return 0; }
    TokenID maskTokenId() const override { return 1; }
    std::optional<std::string> eosToken() const override { return "</s>"; }
    TokenID eosTokenId() const override { return 1; }
    std::string unknownToken() const override { return "<unk>"; }
    std::optional<TokenID> unknownTokenId() const override { return 2; }
};

// Hands back what it was given: row 0 the IDs, row 1 the mask, as [1, 2, L].
std::filesystem::path writeEchoEncoder(const std::filesystem::path& folder, int length) {
    return testsupport::writeModelFolder(
        folder, {"def forward(self, input_ids, attention_mask):\n"
                 "    return torch.stack([input_ids, attention_mask], dim=1)\n",
                 {{"input_ids", {1, length}}, {"attention_mask", {1, length}}},
                 {{"encoder_hidden_states", {1, 2, length}}}});
}

// Drops the batch dimension of the [1, 2, L] echo and copies out the L floats of one row: index 0
// for the IDs, 1 for the mask.
std::vector<float> row(const TextEncoderT5Output& output, int index) {
    return output.encoderHiddenStates[0][index].scalarsCopy();
}

}  // namespace

TEST(TextEncoderT5, PadsMasksAndEndsWithTheEndToken) {
    testsupport::TemporaryDirectory dir;
    TextEncoderT5 encoder(std::make_shared<NumberTokenizer>(), writeEchoEncoder(dir / "TextEncoderT5.mlmodelc", 8),
                          std::make_shared<MLModelConfiguration>());
    EXPECT_FALSE(encoder.model()->isResident());  // construction loads nothing
    EXPECT_EQ(encoder.inputShape(), (Shape{1, 8}));

    using F = std::vector<float>;
    struct Row { const char* prompt; F ids; F mask; bool truncated; const char* why; };
    // With length 8, "5 6 7" becomes three IDs, the end ID 1 and four pads of 0. The rows with
    // eight and ten IDs both keep the first seven and end in 1, but only the one with ten expects
    // a message.
    const Row rows[] = {
        {"5 6 7", {5, 6, 7, 1, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 1, 1, 1}, false, "pads carry 1, position 0 is 0"},
        {"", {1, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 1, 1, 1, 1, 1, 1}, false, "no IDs"},
        {"11 12 13 14 15 16 17 18", {11, 12, 13, 14, 15, 16, 17, 1}, {0, 0, 0, 0, 0, 0, 0, 0}, false,
         "eight IDs lose the last one silently"},
        {"1 2 3 4 5 6 7 8 9 10", {1, 2, 3, 4, 5, 6, 7, 1}, {0, 0, 0, 0, 0, 0, 0, 0}, true, "ten IDs are cut"},
        {"5 0 6", {5, 0, 6, 1, 0, 0, 0, 0}, {0, 1, 0, 0, 1, 1, 1, 1}, false, "a real pad ID is masked like a pad"},
    };
    for (const auto& r : rows) {
        // The truncation notice goes to standard output, so capture has to start before encode and
        // stop right after it. The comparison below also demands silence from the other prompts.
        testing::internal::CaptureStdout();
        const auto output = encoder.encode(std::string_view(r.prompt));
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(row(output, 0), r.ids) << r.why;
        EXPECT_EQ(row(output, 1), r.mask) << r.why;
        EXPECT_EQ(printed, r.truncated ? "Needed to truncate input for TextEncoderT5\n" : "") << r.why;
    }

    encoder.unloadResources();
    EXPECT_FALSE(encoder.model()->isResident());
    encoder.loadResources();
    EXPECT_TRUE(encoder.model()->isResident());
}

TEST(TextEncoderT5, ModelsThatBreakTheContractAreErrors) {
    testsupport::TemporaryDirectory dir;
    auto tokenizer = std::make_shared<NumberTokenizer>();
    auto configuration = std::make_shared<MLModelConfiguration>();

    // A one-dimensional input has no token count.
    const auto flat = testsupport::writeModelFolder(
        dir / "Flat.mlmodelc", {"def forward(self, input_ids, attention_mask):\n    return input_ids\n",
                                {{"input_ids", {8}}, {"attention_mask", {8}}}, {{"encoder_hidden_states", {8}}}});
    EXPECT_THROW(TextEncoderT5(tokenizer, flat, configuration).encode(std::string_view("1")), MLModelError);

    // The output under another name.
    const auto renamed = testsupport::writeModelFolder(
        dir / "Renamed.mlmodelc", {"def forward(self, input_ids, attention_mask):\n    return input_ids\n",
                                   {{"input_ids", {1, 4}}, {"attention_mask", {1, 4}}}, {{"last_hidden_state", {1, 4}}}});
    EXPECT_THROW(TextEncoderT5(tokenizer, renamed, configuration).encode(std::string_view("1")), MLModelError);

    // A missing model fails on first use, not at construction.
    TextEncoderT5 missing(tokenizer, dir / "Missing.mlmodelc", configuration);
    // Construction stands outside EXPECT_THROW, so an error thrown there would escape and fail the
    // test.
    EXPECT_THROW(missing.encode(std::string_view("1")), MLModelError);
}
