/*
 * Runs the assembled tokenizer over a tiny hand-made Unigram vocabulary. Text is cut at the added
 * tokens, the sections between them pass the normalizer and pre-tokenizer, the model picks pieces,
 * and the post-processor adds the end token. Decoding goes back through the decoder and a space
 * clean-up. The cases swap or switch off parts of one shared description to test a stage by
 * itself.
 */
#include <StableDiffusion/T5Tokenizer.h>

#include <testsupport/ModelFolder.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

using namespace StableDiffusion;
using ::testing::ElementsAre;

namespace {

nlohmann::json vocab() {
    return nlohmann::json::parse(R"([["<pad>", 0], ["</s>", 0], ["<unk>", 0], ["\u2581", -2], ["\u2581hi", -3],
        ["\u2581you", -3], ["<x>", 0], [",", -2], ["h", -4], ["i", -4], ["y", -4], ["o", -4], ["u", -4], ["HI", -1],
        ["\u2581is", -3], ["n't", -3], ["\u2581is,", -9]])");
}

nlohmann::json data(nlohmann::json extra = nlohmann::json::object()) {
    // <x> is declared with ID 99 but stands at 6 in the vocabulary, which makes visible whose ID
    // is used. The last two added tokens lack an ID or a text and must not show up in
    // addedTokens().
    nlohmann::json d{
        {"added_tokens", nlohmann::json::parse(R"([
            {"id": 0, "content": "<pad>", "special": true},
            {"id": 1, "content": "</s>", "special": true},
            {"id": 99, "content": "<x>", "special": false, "lstrip": true},
            {"content": "no id"},
            {"id": 5}
        ])")},
        {"normalizer", {{"type", "Lowercase"}}},
        {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"add_prefix_space", true}, {"prepend_scheme", "first"}}},
        {"post_processor", nlohmann::json::parse(R"({"type": "TemplateProcessing",
            "single": [{"Sequence": {"id": "A"}}, {"SpecialToken": {"id": "</s>"}}], "pair": []})")},
        {"decoder", {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"add_prefix_space", true}}},
        {"model", {{"type", "Unigram"}, {"unk_id", 2}, {"vocab", vocab()}}},
    };
    // update() replaces top-level keys whole without merging nested objects, so a replaced model
    // entry loses its vocab unless extra brings one. It throws for a value that is not an object;
    // passing {} as extra makes a JSON null, which this check treats as no change.
    if (extra.is_object()) d.update(extra);
    return d;
}

PreTrainedTokenizer tokenizer(nlohmann::json extra = nlohmann::json::object(), nlohmann::json config = {{"eos_token", "</s>"}}) {
    return PreTrainedTokenizer(Config(config), Config(data(std::move(extra))));
}

}  // namespace

TEST(PreTrainedTokenizer, CutsAtAddedTokensAndRunsTheStages) {
    const auto t = tokenizer();
    EXPECT_EQ(t.addedTokens(), (std::set<std::string>{"<pad>", "</s>", "<x>"}));
    EXPECT_EQ(t.specialTokens().size(), 2u);

    struct Row { const char* text; std::vector<std::string> tokens; std::vector<TokenID> ids; const char* why; };
    const Row rows[] = {
        {"Hi you", {"\u2581hi", "\u2581you"}, {4, 5}, "normalized, first section gets the marker"},
        {"hi  <x>", {"\u2581hi", "<x>"}, {4, 6}, "lstrip swallows the spaces; the added token's ID is the model's"},
        {"<x>hi", {"<x>", "h", "i"}, {6, 8, 9}, "a section after an added token is not the first"},
        {"HI</s>", {"\u2581hi", "</s>"}, {4, 1}, "an added token at the end is untouched"},
        {"", {"\u2581"}, {3}, "an empty text still passes the pre-tokenizer"},
    };
    for (const auto& row : rows) {
        const auto result = t.tokenize(row.text);
        EXPECT_EQ(result.tokens, row.tokens) << row.why;
        EXPECT_EQ(result.tokenIDs, row.ids) << row.why;
    }
    EXPECT_THAT(t.tokenize("hi, you").tokens, ElementsAre("\u2581hi", ",", "\u2581you"));
    EXPECT_THAT(t.encode("hi"), ElementsAre(4, 1));
    EXPECT_THAT(t(""), ElementsAre(3, 1));
    EXPECT_THAT(t.tokenIDs({"\u2581you", "nope"}), ElementsAre(5, 2));
    EXPECT_EQ(std::make_tuple(t.eosTokenId(), t.padTokenId(), t.maskTokenId(), t.bosTokenId()), std::make_tuple(1, 0, 1, 0));
    EXPECT_EQ(t.eosToken(), "</s>");
}

TEST(PreTrainedTokenizer, WithoutStagesSectionsReachTheModelWhole) {
    const auto t = tokenizer({{"normalizer", nullptr}, {"pre_tokenizer", nullptr}, {"post_processor", nullptr},
                              {"decoder", nullptr}, {"added_tokens", nlohmann::json::array()}});
    // Without Lowercase and Metaspace the capitals survive and no marker is added, so the piece HI
    // matches. encode adds no end token either, as the template is gone.
    EXPECT_THAT(t.tokenize("HI").tokens, ElementsAre("HI"));
    EXPECT_THAT(t.encode("HI"), ElementsAre(13));
    EXPECT_EQ(t.decode({4, 5}), "\u2581hi\u2581you");
}

TEST(PreTrainedTokenizer, DecodesAndCleansUpSpaces) {
    const auto t = tokenizer();
    EXPECT_EQ(t.decode({4, 5}), "hi you");
    EXPECT_EQ(t.decode({14, 3, 7}), "is,");       // " ," loses its space
    EXPECT_EQ(t.decode({14, 3, 15}), "isn't");    // " n't" too
    EXPECT_EQ(t.decode({4, -1, 1000, 5}), "hi you");  // IDs outside the vocabulary are skipped

    const auto raw = tokenizer({}, {{"clean_up_tokenization_spaces", false}});
    EXPECT_FALSE(raw.cleanUpTokenizationSpaces());
    EXPECT_EQ(raw.decode({14, 3, 7}), "is ,");
}

TEST(PreTrainedTokenizer, ConstructionErrors) {
    EXPECT_THROW(tokenizer({{"decoder", {{"type", "Nope"}}}}), TokenizerStageError);
    EXPECT_THROW(tokenizer({{"model", {{"unk_id", 2}}}}), TokenizerError);
}

TEST(PreTrainedTokenizer, AddedTokensAreLiteralText) {
    // As a regular expression [.] would match the dot alone; the expected tokens show all three
    // characters matched as plain text.
    const auto t = tokenizer({{"added_tokens", nlohmann::json::parse(R"([{"id": 7, "content": "[.]"}])")}});
    EXPECT_THAT(t.tokenize("hi[.]").tokens, ElementsAre("\u2581hi", "[.]"));
    EXPECT_THAT(t.tokenize("hi.").tokens, ElementsAre("\u2581hi", "."));
}

// An added token without an ID still cuts the text (its section then passes the stages), and its
// "lstrip" still swallows the spaces in front of it.
TEST(PreTrainedTokenizer, AddedTokensWithoutAnIDStillCut) {
    const auto t = tokenizer({{"added_tokens", nlohmann::json::parse(R"([{"content": ",", "lstrip": true}])")}});
    EXPECT_TRUE(t.addedTokens().empty());
    EXPECT_THAT(t.tokenize("hi  ,").tokens, ElementsAre("\u2581hi", ","));
}

TEST(PreTrainedTokenizer, ReadsItsFiles) {
    testsupport::TemporaryDirectory dir;
    // Both streams are temporaries, closed at the end of their statements, so the files are
    // complete before the constructor reads them.
    std::ofstream(dir / "tokenizer_config.json") << R"({"eos_token": "</s>", "clean_up_tokenization_spaces": false})";
    std::ofstream(dir / "tokenizer.json") << data().dump();
    const PreTrainedTokenizer t(dir / "tokenizer_config.json", dir / "tokenizer.json");
    EXPECT_FALSE(t.cleanUpTokenizationSpaces());
    EXPECT_THAT(t.encode("hi"), ElementsAre(4, 1));
    EXPECT_THROW(PreTrainedTokenizer(dir / "missing.json", dir / "tokenizer.json"), std::filesystem::filesystem_error);
}
