/*
 * Checks a byte-pair tokenizer from its files to its output: how a merges text and a JSON
 * vocabulary are read, how prompts become tokens and IDs, and how tokens turn back into text.
 * Fixture writes both files into a temporary directory, and its tokenizer() then builds a
 * BPETokenizer from whatever those files hold at that moment, so a test can replace or remove one
 * between the two steps. The larger checks run through tables whose last column, why, is printed
 * when a row fails.
 */
#include <StableDiffusion/BPETokenizer.h>

#include <testsupport/ModelFolder.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <optional>
#include <string>
#include <vector>

using namespace StableDiffusion;
using testsupport::TemporaryDirectory;
using Kind = BPETokenizer::FileReadError::Kind;

namespace {

// The unnamed stream closes at the end of the statement, so the bytes are flushed before a
// tokenizer opens the file. Binary mode keeps carriage returns as given, which some merges rows
// depend on.
void writeFile(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

const std::string precomposedE = "\xC3\xA9";  // é
const std::string decomposedE = "e\xCC\x81";  // e + combining acute

// "hello" and "world" merge down to one symbol each; (x, x) exists for the overlap rule.
const std::string fixtureMerges =
    "#version: 0.2\n"
    "h e\nl l\nhe ll\nhell o</w>\n"
    "w o\nwo r\nwor l\nworl d</w>\n"
    "x x\n" + decomposedE + " t</w>\n";

// The accented key is precomposed while the merge rule for it is decomposed, so reaching ID 9
// needs both spellings to be treated as one. Keys without the end-of-word mark, such as "x", match
// pieces inside a word: "a" is known here as a whole word but not as a piece.
const std::string fixtureVocabulary = R"({
  "!": 0, "a</w>": 320, "hello</w>": 1000, "world</w>": 1001, "xx": 5, "x": 6, "y</w>": 7,
  "b</w>": 8, ")" + precomposedE + R"(t</w>": 9,
  "<|startoftext|>": 49406, "<|endoftext|>": 49407
})";

// dir must stay the first member: the two paths are initialised from it, and members are
// initialised in the order they are declared.
struct Fixture {
    TemporaryDirectory dir;
    std::filesystem::path merges = dir / "merges.txt";
    std::filesystem::path vocabulary = dir / "vocab.json";

    Fixture(const std::string& mergesText = fixtureMerges, const std::string& vocabularyText = fixtureVocabulary) {
        writeFile(merges, mergesText);
        writeFile(vocabulary, vocabularyText);
    }
    // Builds a new tokenizer on each call, so a read error comes out of this call and not out of
    // the constructor above.
    BPETokenizer tokenizer(const std::string& pad = "<|endoftext|>") const { return {merges, vocabulary, pad}; }
};

const std::string S = "<|startoftext|>";
const std::string E = "<|endoftext|>";

TEST(BPETokenizer, MergesFileQuirks) {
    using Pair = BPETokenizer::TokenPair;
    struct Row {
        std::string file;
        BPETokenizer::Merges expected;
        std::optional<std::int64_t> failingLine;
        const char* why;
    };
    const std::vector<Row> rows = {
        {"#version: 0.2\nh e\n", {{Pair{"h", "e"}, 1}}, {}, "header line takes number 0"},
        {"a b\nc d\n\ne f\nx y z\n", {}, 5, "three pieces on the fifth line"},
        {"a    b\n  c d  \n", {{Pair{"a", "b"}, 0}, {Pair{"c", "d"}, 1}}, {}, "runs of spaces are one cut"},
        {"   \n", {}, 1, "spaces only: no pieces, not skipped"},
        {"a b\n\r\n", {}, 2, "a lone carriage return is one piece"},
        {"a b\r\n", {{Pair{"a", "b\r"}, 0}}, {}, "carriage return stays in the second piece"},
        {"a b\nc d", {{Pair{"a", "b"}, 0}}, {}, "last line without a line feed is not read"},
        {"a b\nc d\na b\n", {{Pair{"a", "b"}, 2}, {Pair{"c", "d"}, 1}}, {}, "a repeated pair takes its later rank"},
        {"\xFF b\n", {{Pair{"\xEF\xBF\xBD", "b"}, 0}}, {}, "ill-formed UTF-8 reads as U+FFFD"},
        {"", {}, {}, "empty file"},
    };
    for (const Row& row : rows) {
        Fixture fixture(row.file);
        if (row.failingLine) {
            try {
                fixture.tokenizer();
                // Reached only if construction threw nothing. An exception of another type is not
                // caught here and fails the test through the framework.
                ADD_FAILURE() << row.why << ": no error";
            } catch (const BPETokenizer::FileReadError& error) {
                EXPECT_EQ(error.kind(), Kind::invalidMergeFileLine) << row.why;
                EXPECT_EQ(error.line(), *row.failingLine) << row.why;
                EXPECT_EQ(error.file(), fixture.merges) << row.why;
            }
        } else {
            EXPECT_EQ(fixture.tokenizer().merges(), row.expected) << row.why;
        }
    }
}

TEST(BPETokenizer, UnusableFilesAreTypedErrorsNamingTheFile) {
    struct Row {
        std::optional<std::string> vocabulary;  // none: the file is missing
        Kind kind;
        const char* why;
    };
    // The last number is 2^64 - 1, which fits an unsigned 64-bit integer but not the signed one
    // used for IDs. The rows after the first leave a file that can be opened, so the error must
    // blame its contents, not its absence.
    const std::vector<Row> rows = {
        {std::nullopt, Kind::unreadableFile, "missing"},
        {"", Kind::invalidVocabulary, "empty"},
        {R"({"a": 1)", Kind::invalidVocabulary, "truncated"},
        {R"([1, 2])", Kind::invalidVocabulary, "an array"},
        {R"({"a": "1"})", Kind::invalidVocabulary, "string value"},
        {R"({"a": 1.5})", Kind::invalidVocabulary, "fractional value"},
        {R"({"a": {"b": 1}})", Kind::invalidVocabulary, "nested object"},
        {R"({"a": 1} {"b": 2})", Kind::invalidVocabulary, "trailing content"},
        {R"({"a": 18446744073709551615})", Kind::invalidVocabulary, "beyond 64-bit IDs"},
    };
    for (const Row& row : rows) {
        Fixture fixture;
        if (row.vocabulary) {
            // Opening the stream again truncates the file, so nothing of the longer fixture
            // vocabulary is left behind the short text.
            writeFile(fixture.vocabulary, *row.vocabulary);
        } else {
            std::filesystem::remove(fixture.vocabulary);
        }
        try {
            fixture.tokenizer();
            ADD_FAILURE() << row.why << ": no error";
        } catch (const BPETokenizer::FileReadError& error) {
            EXPECT_EQ(error.kind(), row.kind) << row.why;
            EXPECT_EQ(error.file(), fixture.vocabulary) << row.why;
            EXPECT_NE(std::string(error.what()).find(fixture.vocabulary.string()), std::string::npos) << row.why;
        }
    }

    // Here the vocabulary is good and the merges are gone, so the error has to name the other
    // file.
    Fixture missingMerges;
    std::filesystem::remove(missingMerges.merges);
    try {
        missingMerges.tokenizer();
        ADD_FAILURE() << "no error";
    } catch (const BPETokenizer::FileReadError& error) {
        EXPECT_EQ(error.kind(), Kind::unreadableFile);
        EXPECT_EQ(error.file(), missingMerges.merges);
    }

    // A FIFO in place of the vocabulary would block the reader for ever.
    Fixture fifo;
    // mkfifo fails if the path exists, hence the removal first. The ASSERT matters because a
    // missing file gives unreadableFile too, and the check would then pass without any pipe.
    std::filesystem::remove(fifo.vocabulary);
    ASSERT_EQ(::mkfifo(fifo.vocabulary.c_str(), 0600), 0);
    try {
        fifo.tokenizer();
        ADD_FAILURE() << "no error";
    } catch (const BPETokenizer::FileReadError& error) {
        EXPECT_EQ(error.kind(), Kind::unreadableFile);
        EXPECT_EQ(error.file(), fifo.vocabulary);
    }

    Fixture duplicateKey(fixtureMerges, R"({"a</w>": 1, "a</w>": 2})");
    EXPECT_EQ(duplicateKey.tokenizer().tokenID("a</w>"), 2) << "the file's last value wins";
}

TEST(BPETokenizer, Tokenize) {
    // The Fixture is a temporary that ends with this statement, yet the tokenizer serves the whole
    // test, so it must have taken in both files during construction.
    const BPETokenizer tokenizer = Fixture().tokenizer();
    struct Row {
        std::string input;
        // The least number of tokens, start and end included; shorter results are filled with the
        // pad token, by default the end token. It does not cut: a minimum of 3 still gives the
        // four tokens of "hello world".
        std::optional<std::int64_t> minCount;
        std::vector<std::string> tokens;
        std::vector<std::int64_t> ids;
        const char* why;
    };
    // In "xxxy" the pair (x, x) fits at the first x and at the second. Taking the leftmost uses up
    // two of them and leaves xx, x and the closing y. Tokens are compared byte for byte, so the
    // decomposed input must come out precomposed.
    const std::vector<Row> rows = {
        {"", std::nullopt, {S, E}, {49406, 49407}, "empty prompt"},
        {" \t\n ", 4, {S, E, E, E}, {49406, 49407, 49407, 49407}, "blank prompt, padded"},
        {"hello world", 3, {S, "hello</w>", "world</w>", E}, {49406, 1000, 1001, 49407}, "no truncation below"},
        {"  HeLLo   WORLD ", std::nullopt, {S, "hello</w>", "world</w>", E}, {49406, 1000, 1001, 49407},
         "case folds, runs of spaces make no empty word"},
        {"a", std::nullopt, {S, "a</w>", E}, {49406, 320, 49407}, "one-character word"},
        {"xxxy", std::nullopt, {S, "xx", "x", "y</w>", E}, {49406, 5, 6, 7, 49407}, "leftmost merge, no overlap"},
        {"a\tb", std::nullopt, {S, "a", "\t", "b</w>", E}, {49406, 49407, 49407, 8, 49407},
         "tab stays in its word; unknown symbols take the end token's ID"},
        {"a \xCC\x81" "b", std::nullopt, {S, "a", " \xCC\x81", "b</w>", E}, {49406, 49407, 49407, 8, 49407},
         "a space carrying a combining mark is no word break"},
        {decomposedE + "t", std::nullopt, {S, precomposedE + "t</w>", E}, {49406, 9, 49407},
         "canonically equivalent spellings meet"},
        {"\xC3\x89T", std::nullopt, {S, precomposedE + "t</w>", E}, {49406, 9, 49407}, "full lower-case mapping"},
    };
    for (const Row& row : rows) {
        const auto result = tokenizer.tokenize(row.input, row.minCount);
        EXPECT_EQ(result.tokens, row.tokens) << row.why;
        EXPECT_EQ(result.tokenIDs, row.ids) << row.why;
    }
}

TEST(BPETokenizer, PadTokenAndLookups) {
    Fixture fixture;
    // Padding follows the end token: three tokens for "a" and two pads make 5.
    const auto padded = fixture.tokenizer("!").tokenize("a", 5);
    EXPECT_EQ(padded.tokens, (std::vector<std::string>{S, "a</w>", E, "!", "!"}));
    EXPECT_EQ(padded.tokenIDs, (std::vector<std::int64_t>{49406, 320, 49407, 0, 0}));

    const BPETokenizer tokenizer = fixture.tokenizer();
    EXPECT_EQ(tokenizer.tokenID("hello</w>"), 1000);
    // Asked for in the decomposed spelling, though the vocabulary holds the precomposed one.
    EXPECT_EQ(tokenizer.tokenID(decomposedE + "t</w>"), 9);
    EXPECT_EQ(tokenizer.tokenID("nothing"), std::nullopt);
    EXPECT_EQ(tokenizer.token(1001), "world</w>");
    EXPECT_EQ(tokenizer.token(-3), std::nullopt);

    // Without "<|endoftext|>" in the vocabulary an unknown symbol takes ID 0.
    const BPETokenizer bare(BPETokenizer::Merges{}, BPETokenizer::Vocabulary{{"a</w>", 320}}, "<|endoftext|>");
    // The start and end tokens are unknown here too, so both fall back to 0 and only the word
    // keeps its ID.
    EXPECT_EQ(bare.tokenize("a").tokenIDs, (std::vector<std::int64_t>{0, 320, 0}));
}

TEST(BPETokenizer, DecodeKeepsTheTrailingSpace) {
    const BPETokenizer tokenizer = Fixture().tokenizer("!");
    const auto tokens = tokenizer.tokenize("hello world", 6).tokens;
    // The start and end tokens vanish and each end-of-word mark becomes a space. "!" carries no
    // such mark, so the two pads stand side by side.
    EXPECT_EQ(tokenizer.decode(tokens), "hello world !!");
    EXPECT_EQ(tokenizer.decode({S, "hello</w>", "world</w>", E}), "hello world ");
    EXPECT_EQ(tokenizer.decode({}), "");
}

}  // namespace
