/*
 * Checks the Trie, the UnigramTokenizer and the TokenLattice, mostly on a small vocabulary in
 * which an entry's index is its token ID. Helpers build the JSON that the constructor reads, so a
 * test can leave out or spoil one part of it. Segmentation, where the highest sum of piece scores
 * wins, is tested against totals worked out by hand and then on generated texts against a lattice
 * filled with the same pieces.
 */
#include <StableDiffusion/UnigramTokenizer.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace StableDiffusion;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

using Vocab = std::vector<std::pair<std::string, double>>;

// The default unkId of 2 is the index of <unk> in the vocabularies that rely on it. A null leaves
// the key out, which is how the "no unkId" row gets its data.
Config data(const Vocab& vocab, nlohmann::json unkId = 2) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& [token, score] : vocab) entries.push_back({token, score});
    nlohmann::json model{{"type", "Unigram"}, {"vocab", entries}};
    if (!unkId.is_null()) model["unk_id"] = unkId;
    return Config(nlohmann::json{{"model", model}});
}

const Config tokenizerConfig(nlohmann::json{{"eos_token", "</s>"}});

// IDs are positions, so "a" is 3 and "abc" is 7. "abc" at -5 beats "ab" + "c" at -7.5 and the
// three single letters at -9.5.
const Vocab smallVocab{
    {"<pad>", 0}, {"</s>", 0}, {"<unk>", 0}, {"a", -3}, {"b", -3}, {"c", -3.5}, {"ab", -4}, {"abc", -5}, {"\u00E9", -3},
};

UnigramTokenizer model(const Vocab& vocab = smallVocab) { return UnigramTokenizer(tokenizerConfig, data(vocab)); }

TokenizerError::Kind constructionError(const Config& tokenizerData) {
    try {
        UnigramTokenizer(tokenizerConfig, tokenizerData);
    } catch (const TokenizerError& e) {
        return e.kind();
    }
    // Reached when the constructor didn't throw. The test has then failed already; the kind
    // returned just satisfies the signature and is one that no row expects.
    ADD_FAILURE() << "construction succeeded";
    return TokenizerError::Kind::unsupportedTokenizer;
}

}  // namespace

TEST(Trie, FindsEveryStoredPrefixShortestFirst) {
    Trie<char> trie;
    const std::vector<std::string> words{"a", "abc", "ab", "b", ""};
    for (const auto& w : words) trie.insert(std::span<const char>(w.data(), w.size()));
    const std::string text = "abcd";
    // "b" is stored too but is no prefix of the text, which leaves a, ab and abc.
    const auto found = trie.commonPrefixSearch(std::span<const char>(text.data(), text.size()));
    ASSERT_EQ(found.size(), 3u);  // the empty sequence marks the root, which is never reported
    EXPECT_EQ(std::string(found[0].begin(), found[0].end()), "a");
    EXPECT_EQ(std::string(found[2].begin(), found[2].end()), "abc");
    EXPECT_TRUE(trie.get(std::span<const char>(text.data(), 2)));
    EXPECT_FALSE(trie.get(std::span<const char>(text.data(), 4)));
}

TEST(UnigramTokenizer, Construction) {
    const auto m = model();
    EXPECT_EQ(m.unknownTokenId(), 2);
    EXPECT_EQ(m.unknownToken(), "<unk>");
    EXPECT_FLOAT_EQ(m.minScore(), -5);
    // An unknown piece scores 10 below the lowest score in the vocabulary: -5 - 10 = -15.
    EXPECT_FLOAT_EQ(m.unknownPiece().score, -15);
    EXPECT_EQ(m.eosToken(), "</s>");
    EXPECT_EQ(m.bosToken(), " ");
    EXPECT_EQ(std::make_tuple(m.bosTokenId(), m.padTokenId(), m.maskTokenId(), m.eosTokenId()),
              std::make_tuple(0, 0, 1, 1));

    // With every score above 999 the floor of 999 decides.
    const auto high = model({{"<pad>", 1000}, {"</s>", 1000}, {"<unk>", 1200}});
    EXPECT_FLOAT_EQ(high.minScore(), 999);
    EXPECT_FLOAT_EQ(high.unknownPiece().score, 989);
}

TEST(UnigramTokenizer, RefusesBadVocabularies) {
    using Kind = TokenizerError::Kind;
    struct Row { const char* why; Config tokenizerData; Kind expected; };
    // smallVocab has nine entries, so 8 is the last valid ID and 9 the first one refused. In the
    // last row two different byte strings are canonically the same character and count as a
    // duplicate.
    const Row rows[] = {
        {"no model", Config(nlohmann::json{{"x", 1}}), Kind::missingVocab},
        {"no vocab", Config(nlohmann::json{{"model", {{"unk_id", 0}}}}), Kind::missingVocab},
        {"vocab of strings", Config(nlohmann::json::parse(R"({"model": {"vocab": ["a"], "unk_id": 0}})")), Kind::missingVocab},
        {"one-element entry", Config(nlohmann::json::parse(R"({"model": {"vocab": [["a"]], "unk_id": 0}})")), Kind::malformedVocab},
        {"empty entry", Config(nlohmann::json::parse(R"({"model": {"vocab": [[]], "unk_id": 0}})")), Kind::malformedVocab},
        {"score not a number", Config(nlohmann::json::parse(R"({"model": {"vocab": [["a", "x"]], "unk_id": 0}})")), Kind::malformedVocab},
        {"no unkId", data(smallVocab, nullptr), Kind::malformedVocab},
        {"unkId not an integer", data(smallVocab, 1.5), Kind::malformedVocab},
        {"unkId outside the vocabulary", data(smallVocab, 9), Kind::malformedVocab},
        {"negative unkId", data(smallVocab, -1), Kind::malformedVocab},
        {"same token twice", data({{"a", -1}, {"a", -2}}, 0), Kind::malformedVocab},
        {"canonically equal tokens", data({{"\u00E9", -1}, {"e\u0301", -2}}, 0), Kind::malformedVocab},
    };
    for (const auto& row : rows) EXPECT_EQ(constructionError(row.tokenizerData), row.expected) << row.why;
}

TEST(UnigramTokenizer, TokenizesByBestTotalScore) {
    const auto m = model();
    struct Row { const char* text; std::vector<std::string> tokens; std::vector<TokenID> ids; const char* why; };
    const Row rows[] = {
        {"", {}, {}, "empty text"},
        {"abc", {"abc"}, {7}, "one long piece beats its parts"},
        {"abca", {"abc", "a"}, {7, 3}, ""},
        {"axb", {"a", "x", "b"}, {3, 2, 4}, "an unknown character becomes one unknown token"},
        {"xy", {"x", "y"}, {2, 2}, "unknown tokens are never joined"},
        {"e\u0301", {"e\u0301"}, {8}, "characters compare by canonical equivalence"},
        {"\u00E9\u0301", {"\u00E9\u0301"}, {2}, "a character with an extra mark is another character"},
    };
    for (const auto& row : rows) {
        const auto result = m.tokenize(row.text);
        EXPECT_EQ(result.tokens, row.tokens) << row.text << ": " << row.why;
        EXPECT_EQ(result.tokenIDs, row.ids) << row.text << ": " << row.why;
    }
}

TEST(UnigramTokenizer, EqualTotalsPreferThePieceThatStartsEarlier) {
    // Both ways total -2, so the tie rule decides: "ab" starts at 0, the rival last piece "b" at
    // 1.
    const auto m = model({{"<pad>", 0}, {"</s>", 0}, {"<unk>", 0}, {"a", -1}, {"b", -1}, {"ab", -2}});
    EXPECT_THAT(m.tokenize("ab").tokens, ElementsAre("ab"));
}

TEST(UnigramTokenizer, LooksUpTokensAndIDs) {
    const auto m = model();
    EXPECT_EQ(m.tokenID("ab"), 6);
    EXPECT_EQ(m.tokenID("e\u0301"), 8);    // canonically equal to the stored é
    EXPECT_EQ(m.tokenID("zzz"), 2);        // outside the vocabulary: the unknown ID
    EXPECT_EQ(m.token(7), "abc");
    EXPECT_EQ(m.token(-1), std::nullopt);  // never read out of bounds
    EXPECT_EQ(m.token(9), std::nullopt);
    EXPECT_THAT(m.tokens({3, 99}), ElementsAre(std::optional<std::string>("a"), std::nullopt));
}

TEST(UnigramTokenizer, LongTextsNeedNoDeepRecursion) {
    const auto m = model();
    // No stored piece covers two a's, so the path has 50000 tokens; a search that recursed once
    // per token could run out of stack.
    const std::string text(50000, 'a');
    const auto result = m.tokenize(text);
    EXPECT_EQ(result.tokens.size(), text.size());
}

TEST(TokenLattice, ViterbiAndNodeText) {
    TokenLattice lattice("abc", 0, 1);
    lattice.insert(0, 1, -1, 10);
    lattice.insert(1, 2, -1, 11);
    lattice.insert(0, 3, -3, 12);
    lattice.insert(1, 1, -1, 13);
    lattice.insert(2, 1, -1, 14);
    // a + bc totals -2, while abc and a + b + c both total -3.
    const auto path = lattice.viterbi();
    ASSERT_EQ(path.size(), 2u);
    EXPECT_EQ(lattice.piece(path[0]), "a");
    EXPECT_EQ(lattice.piece(path[1]), "bc");
    // backtraceScore is the sum up to and including this node: -1 for "a" and -1 for "bc".
    EXPECT_EQ(path[1].description(),
              "TokenLatticeNode(tokenId: 11, startOffset: 1, length: 2, score: -1.0, prev: true, backtraceScore: -2.0)");
    EXPECT_THAT(lattice.tokenIDs(), ElementsAre(10, 11));

    // A position where no node begins leaves no path.
    TokenLattice gap("ab", 0, 1);
    gap.insert(0, 1, -1, 10);
    EXPECT_TRUE(gap.viterbi().empty());

    // Start 1 and length 2 end at 3, past the two characters of "ab".
    EXPECT_THROW(gap.insert(1, 2, 0, 3), std::out_of_range);
}

// The model's search must give the lattice's best path, ties included: scores from a small set
// make equal totals common.
TEST(UnigramTokenizer, AgreesWithTheLatticeSearch) {
    // The fixed seed gives the same scores and texts on each run, so a failure can be repeated.
    std::uint32_t state = 7;
    auto next = [&](std::uint32_t n) {
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so the upper half is used.
        return (state >> 16) % n;
    };
    Vocab vocab{{"<pad>", 0}, {"</s>", 0}, {"<unk>", 0}};
    for (const char* token : {"a", "b", "ab", "ba", "aba", "bb", "abb", "c", "cab", "bab"}) {
        vocab.emplace_back(token, -1.0 * (1 + next(3)));
    }
    const auto m = model(vocab);
    for (int round = 0; round < 200; ++round) {
        std::string text;
        // n is drawn once, before the loop, and gives 0 to 11 characters. "d" is in no piece,
        // which brings the unknown token into play.
        for (std::uint32_t i = 0, n = next(12); i < n; ++i) text += "abcd"[next(4)];
        TokenLattice lattice(text, 0, 1);
        for (std::size_t p = 0; p < text.size(); ++p) {
            bool single = false;
            for (std::size_t length = 1; p + length <= text.size(); ++length) {
                for (std::size_t id = 3; id < vocab.size(); ++id) {
                    if (vocab[id].first == text.substr(p, length)) {
                        lattice.insert(static_cast<std::int64_t>(p), static_cast<std::int64_t>(length),
                                       static_cast<float>(vocab[id].second), static_cast<TokenID>(id));
                        single = single || length == 1;
                    }
                }
            }
            // A position without a one-character piece gets an unknown node with the tokenizer's
            // own score; otherwise a "d" would leave the lattice without a path.
            if (!single) lattice.insert(static_cast<std::int64_t>(p), 1, m.unknownPiece().score, 2);
        }
        EXPECT_EQ(m.tokenize(text).tokenIDs, lattice.tokenIDs()) << text;
    }
}
