/*
 * Checks how a prompt with weighting brackets becomes text conditioning, stage by stage:
 * parsePromptWeights() splits the text into weighted runs and breaks, promptChunks() turns a
 * prompt into framed 77-token chunks with a weight per position, and TextEncoder::encode() turns
 * the chunks into numbers. The later tests feed one stage into the next, with a vocabulary of five
 * entries and a small model whose output can be worked out by hand. PromptAdjustments and
 * PromptEmbeddings travel beside the text, the first collecting what was limited or cut, the
 * second supplying vectors for named words.
 */
#include <StableDiffusion/PromptWeighting.h>
#include <StableDiffusion/TextEncoder.h>

#include <testsupport/ModelFolder.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

using namespace StableDiffusion;
using testsupport::TemporaryDirectory;

namespace prompt_weighting_tests {
namespace {

// ---------------------------------------------------------------------------------------------
// The weighting syntax

struct ParseCase {
    const char* prompt;
    std::vector<PromptSegment> expected;
    const char* why;
};

// Expected weights are written as products, not as rounded decimals: in doubles 1.1 * 1.1 is not
// exactly 1.21, so the factors have to be multiplied as the parser would for an exact comparison
// to hold.
PromptSegment text(const char* t, double weight = 1.0) { return {t, weight, false}; }
// The weight -1 alone does not mark a break, since "(a cat:-1)" gives ordinary text the same
// weight; the flag tells them apart.
const PromptSegment breakSegment{"BREAK", -1.0, true};

TEST(PromptWeights, ParseAsOtherToolsDo) {
    // An explicit weight replaces the 1.1 of its own bracket but is still multiplied by those
    // around it: "((a:1.5))" gives 1.5 * 1.1 = 1.65. In "([(a:1.3))] b" the second round bracket
    // closes while the square one is still open, so a gets 1.3, then 1.1, then 1 / 1.1, and ends
    // near 1.3. A bracket's weight reaches every run inside it, also those before a BREAK, as "(a
    // BREAK b:1.2)" shows with 1.2 on both sides.
    const std::vector<ParseCase> cases = {
        {"a cat", {text("a cat")}, "plain text is one run of weight 1"},
        {"", {text("")}, "an empty prompt is one empty run"},
        {"(a cat)", {text("a cat", 1.1)}, "round brackets multiply by 1.1"},
        {"((a cat))", {text("a cat", 1.1 * 1.1)}, "nested brackets multiply: 1.21"},
        {"[a cat]", {text("a cat", 1 / 1.1)}, "square brackets divide by 1.1"},
        {"[[a]]", {text("a", (1 / 1.1) * (1 / 1.1))}, "nested square brackets divide twice"},
        {"(a cat:1.5)", {text("a cat", 1.5)}, "an explicit weight sets it"},
        {"(a cat:0.25 )", {text("a cat", 0.25)}, "spaces after the number"},
        {"(a cat: 0.25)", {text("a cat: 0.25", 1.1)}, "a space before the number makes it text"},
        {"(a cat:)", {text("a cat:", 1.1)}, "an empty weight is text"},
        {"(a cat:-1)", {text("a cat", -1)}, "a negative weight"},
        {"(a cat:+.5)", {text("a cat", 0.5)}, "a sign and a leading point"},
        {"(a:nan) (b:inf) (c:1e3)", {text("a:nan", 1.1), text(" "), text("b:inf", 1.1), text(" "), text("c:1e3", 1.1)},
         "only digits and points make a number: NaN, infinity and exponents are text"},
        {"[((a):1.3)]", {text("a", 1.0 * 1.1 * 1.3 * (1 / 1.1))}, "weights multiply from the innermost out"},
        {"([(a:1.3))] b", {text("a", 1.0 * 1.3 * 1.1 * (1 / 1.1)), text(" b")},
         "crossed brackets multiply in the order they close"},
        {"((a:1.5))", {text("a", 1.5 * 1.1)}, "an explicit weight inside brackets is multiplied"},
        {"a (cat:1.5) dog", {text("a "), text("cat", 1.5), text(" dog")}, "only the bracketed words"},
        {"\\(literal\\) \\[x\\]", {text("(literal) [x]")}, "escaped brackets are text"},
        {"back\\\\slash", {text("back\\slash")}, "an escaped backslash is one backslash"},
        {"(open", {text("open", 1.1)}, "a bracket left open weighs the rest"},
        {"[open", {text("open", 1 / 1.1)}, "a square bracket left open too"},
        {"closed) too]", {text("closed) too]")}, "closing brackets with nothing open are text"},
        {"time: 5:30", {text("time: 5:30")}, "colons outside weights stay"},
        {"no weight:1.5)", {text("no weight:1.5)")}, "a weight with no bracket open is text"},
        {"(a:1.2.3)", {text("a:1.2.3", 1.1)}, "a run of digits that is no number is not a weight"},
        {"a BREAK b", {text("a"), breakSegment, text("b")}, "BREAK splits, eating its spaces"},
        {"BREAKfast and unBREAKable", {text("BREAKfast and unBREAKable")}, "BREAK only as a word"},
        {"(a BREAK b)", {text("a", 1.1), breakSegment, text("b", 1.1)}, "BREAK inside brackets"},
        {"(a BREAK b:1.2)", {text("a", 1.2), breakSegment, text("b", 1.2)}, "an explicit weight carries across a BREAK"},
        {"((a BREAK b))", {text("a", 1.1 * 1.1), breakSegment, text("b", 1.1 * 1.1)}, "nested brackets across a BREAK"},
        {"[a BREAK (b:1.5)] c", {text("a", 1 / 1.1), breakSegment, text("b", 1.5 * (1 / 1.1)), text(" c")},
         "a BREAK inside square brackets, a weight after it"},
        {"(a\nBREAK\nb:1.2)", {text("a", 1.2), breakSegment, text("b", 1.2)}, "BREAK between newlines inside brackets"},
        {"x (BREAK) y", {text("x "), breakSegment, text(" y")}, "BREAK alone in brackets leaves no empty runs"},
        {"(a BREAK", {text("a", 1.1), breakSegment}, "BREAK in a bracket left open"},
        {"(a)(b)", {text("ab", 1.1)}, "neighbours of equal weight merge"},
        {"(a)[b]", {text("a", 1.1), text("b", 1 / 1.1)}, "different weights stay apart"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsePromptWeights(c.prompt), c.expected) << c.prompt << ": " << c.why;
}

// Reserving the full length first means one allocation even for the megabyte prompts below. A
// count of 0 gives an empty string.
std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    text.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

// Prompts anyone can send in a recipe: each parses to finite weights within the range, the
// weights brought into it named.
TEST(PromptWeights, HostilePromptsGiveFiniteWeightsAndSayWhatChanged) {
    struct Case {
        std::string prompt;
        double firstWeight;  // of the first run
        double lastWeight;   // of the last
        std::size_t changed; // weights brought within the range
        double written;      // the first of them, as written
        const char* why;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The range ends at 100, as the row with 150 and 100 shows: only the first is changed. A
    // written weight is limited before the brackets around it apply, so "[[[(cat:150)]]]" gives
    // 100 / 1.331, about 75.1, and not 150 / 1.331 brought down to 100. Nested brackets are judged
    // by their whole product, so 5,000 round ones cancelled by 5,000 square ones count as no
    // change. With brackets left open the nth run weighs 1.1^n: 1.1^48 is about 97 and 1.1^49
    // about 107, so 48 of the 20,000 runs stay as they are.
    const std::vector<Case> cases = {
        {repeated("(", 10000) + "cat" + repeated(")", 10000), maximumPromptWeight, maximumPromptWeight, 1, inf,
         "10,000 brackets deep overflows a double"},
        {"(cat:1" + std::string(40, '0') + ")", maximumPromptWeight, maximumPromptWeight, 1, 1e40, "too large for a float"},
        {"(cat:" + std::string(400, '9') + ") dog", maximumPromptWeight, 1, 1, inf, "too large for a double"},
        {"(cat:-" + std::string(400, '9') + ")", -maximumPromptWeight, -maximumPromptWeight, 1, -inf, "and negative"},
        {"(cat:0." + std::string(400, '0') + "1) dog", 0, 1, 0, 0, "too small for a double is zero"},
        {"(cat:150) (dog:100)", maximumPromptWeight, maximumPromptWeight, 1, 150, "the range's end is within it"},
        {"[[[(cat:150)]]]", maximumPromptWeight / 1.1 / 1.1 / 1.1, maximumPromptWeight / 1.1 / 1.1 / 1.1, 1, 150,
         "a weight as written is brought within the range too"},
        {repeated("(", 5000) + repeated("[", 5000) + "cat" + repeated("]", 5000) + repeated(")", 5000), 1, 1, 0, 0,
         "deep brackets that cancel"},
        {repeated("(a ", 20000), 1.1, maximumPromptWeight, 20000 - 48, std::pow(1.1, 49),
         "brackets left open, ever deeper: from the 49th on beyond the range"},
        {repeated("(", 40) + "a" + repeated(")", 40) + repeated("[", 40) + "b", std::pow(1.1, 40), std::pow(1 / 1.1, 40), 0,
         0, "deep enough to be weighed from logarithms"},
    };
    for (const auto& c : cases) {
        PromptAdjustments adjustments;
        const auto segments = parsePromptWeights(c.prompt, &adjustments);
        // The tolerance is relative, as the weights run from about 0.02 to 100. For an expected
        // weight of 0 it becomes 0, so the tiny number must parse to exactly zero.
        EXPECT_NEAR(segments.front().weight, c.firstWeight, 1e-9 * std::abs(c.firstWeight)) << c.why;
        EXPECT_NEAR(segments.back().weight, c.lastWeight, 1e-9 * std::abs(c.lastWeight)) << c.why;
        for (const auto& segment : segments) {
            EXPECT_TRUE(segment.isBreak || std::abs(segment.weight) <= maximumPromptWeight) << c.why;
        }
        EXPECT_EQ(adjustments.weightCount, c.changed) << c.why;
        // With nothing changed there is no note to look at, and front() on an empty vector would
        // be undefined.
        if (c.changed == 0) continue;
        ASSERT_FALSE(adjustments.weights.empty()) << c.why;
        const auto& first = adjustments.weights.front();
        // Infinity needs its own comparison: the difference of two infinities is NaN, which lies
        // within no tolerance.
        if (std::isinf(c.written))
            EXPECT_EQ(first.written, c.written) << c.why;
        else
            EXPECT_NEAR(first.written, c.written, 1e-9 * std::abs(c.written)) << c.why;
        // Only the size is compared here, because the negative row ends at the lower end of the
        // range; its sign is covered by firstWeight above.
        EXPECT_EQ(std::abs(first.used), maximumPromptWeight) << c.why;
    }

    // The note names the words; a long run is shown by its last words, never cut inside a character.
    PromptAdjustments named;
    // The first bracket is no weight at all, since 1e40 holds a letter, so it stays text at 1.1
    // and is not noted. In the second, 17 two-byte characters and the five bytes of " tail" make
    // 39 bytes; one character more would make 41.
    parsePromptWeights("a (fluffy cat:1e40) (" + repeated("é", 40) + " tail:1000)", &named);
    ASSERT_EQ(named.weights.size(), 1u) << "1e40 is no number of digits and points";
    EXPECT_EQ(named.weights.front().text, repeated("é", 17) + " tail");
    PromptAdjustments many;
    // The plain b between the brackets keeps the runs apart, since neighbours of equal weight
    // would merge into one. The count goes on to 100 after the list of notes has stopped growing.
    parsePromptWeights(repeated("(a:500)b", 100), &many);
    EXPECT_EQ(many.weightCount, 100u);
    EXPECT_EQ(many.weights.size(), PromptAdjustments::notedWeights) << "only the first few are kept";
}

// Prompts that cost a quadratic parse before: each gives what its plain reading gives.
TEST(PromptWeights, LongPromptsParseToTheirPlainReading) {
    // Each colon could be the start of a weight, but no bracket is open, so all 100,000 characters
    // stay one run of weight 1.
    const std::string colons = repeated("a:", 50000);
    EXPECT_EQ(parsePromptWeights(colons), std::vector<PromptSegment>{text(colons.c_str())});
    // None of the six brackets closes, so each run carries every bracket opened before it: the
    // weights climb to 1.331 and then fall back to about 1 as the square ones undo the round ones.
    const auto unclosed = parsePromptWeights(repeated("(a ", 3) + repeated("[a ", 3));
    EXPECT_EQ(unclosed, (std::vector<PromptSegment>{text("a ", 1.1), text("a ", 1.1 * 1.1), text("a ", 1.1 * 1.1 * 1.1),
                                                     text("a ", 1.1 * 1.1 * 1.1 * (1 / 1.1)),
                                                     text("a ", 1.1 * 1.1 * 1.1 * (1 / 1.1) * (1 / 1.1)),
                                                     text("a ", 1.1 * 1.1 * 1.1 * (1 / 1.1) * (1 / 1.1) * (1 / 1.1))}));
    // Each repetition gives a run and a break, so runs sit at even indices and breaks at odd ones.
    // Index 199998 is the last "a"; the space after the final BREAK must not add another run.
    const auto breaks = parsePromptWeights(repeated("a BREAK ", 100000));
    ASSERT_EQ(breaks.size(), 200000u);
    EXPECT_EQ(breaks[1], breakSegment);
    EXPECT_EQ(breaks[199998], text("a"));
}

// ---------------------------------------------------------------------------------------------
// Chunks and weighted conditioning on a tiny text encoder

constexpr int tokenCount = 77;
// The IDs are positive and distinct, so the model's output tells the tokens apart and negative IDs
// stay free to mark embedding rows.
constexpr std::int64_t startID = 1, endID = 2, aID = 3, bID = 4, commaID = 5;

BPETokenizer tokenizer() {
    // With no merges a longer word falls into single characters, and those inside it are unknown
    // and take the end token's ID. The tests therefore build their prompts from one-letter words
    // wherever they compare IDs.
    return BPETokenizer(BPETokenizer::Merges{},
                        BPETokenizer::Vocabulary{{"a</w>", aID}, {"b</w>", bID}, {",</w>", commaID}, {"<|startoftext|>", startID},
                                                 {"<|endoftext|>", endID}},
                        "<|endoftext|>");
}

// Spaces go only between the words, so a prompt gives exactly count tokens and can be joined to
// other text without doubled separators.
std::string words(int count, const char* word = "a") {
    std::string prompt;
    for (int i = 0; i < count; ++i) prompt += std::string(i ? " " : "") + word;
    return prompt;
}

// Each token's state is (id, id / 2 + 1); an embedding row stands where the ids hold -1, as in the
// importer's encoders.
std::filesystem::path writeEncoder(const std::filesystem::path& folder) {
    // For example "a" with ID 3 gives the row (3, 2.5) and "b" with ID 4 gives (4, 3). The input
    // shape is fixed at one sequence of 77 tokens, so a longer prompt has to go through the model
    // a chunk at a time. The rows in token_vectors matter only at positions where the ID is
    // negative.
    return testsupport::writeModelFolder(
        folder, {"def forward(self, input_ids, token_vectors):\n"
                 "    h = torch.stack([input_ids, input_ids * 0.5 + 1.0], 2)\n"
                 "    return torch.where((input_ids < 0).unsqueeze(2), token_vectors, h)\n",
                 {{"input_ids", {1, tokenCount}}, {"token_vectors", {1, tokenCount, 2}}},
                 {{"last_hidden_state", {1, tokenCount, 2}}}});
}

// Builds the IDs expected of one chunk: start, the tokens, one end token, then end tokens up to
// 77. Two tokens give 1 + 2 + 1 and 73 of padding. At most 75 tokens may be passed, since resize()
// would cut a longer list and drop its closing end token.
std::vector<std::int64_t> chunkIDs(std::vector<std::int64_t> tokens) {
    std::vector<std::int64_t> ids{startID};
    ids.insert(ids.end(), tokens.begin(), tokens.end());
    ids.push_back(endID);
    ids.resize(tokenCount, endID);
    return ids;
}

TEST(PromptWeights, ChunksOf75TokensEachFramedAndPadded) {
    const auto t = tokenizer();
    struct Case {
        std::string prompt;
        std::vector<std::vector<std::int64_t>> ids;
        const char* why;
    };
    // A chunk holds 75 tokens because the start and end tokens take two of the 77 places. A BREAK
    // closes the current chunk even when it is empty, so "BREAK a" gives two chunks while "" gives
    // one.
    const std::vector<Case> cases = {
        {"", {chunkIDs({})}, "an empty prompt is one chunk"},
        {words(75), {chunkIDs(std::vector<std::int64_t>(75, aID))}, "75 tokens fill one chunk"},
        {words(76), {chunkIDs(std::vector<std::int64_t>(75, aID)), chunkIDs({aID})}, "the 76th starts another"},
        {"a BREAK b", {chunkIDs({aID}), chunkIDs({bID})}, "BREAK starts a new chunk"},
        {"BREAK a", {chunkIDs({}), chunkIDs({aID})}, "BREAK first leaves an empty chunk"},
        {"(a BREAK b:1.2)", {chunkIDs({aID}), chunkIDs({bID})}, "BREAK inside brackets starts a new chunk"},
    };
    for (const auto& c : cases) {
        const auto chunks = promptChunks(t, c.prompt, tokenCount);
        // An ASSERT and not an EXPECT, because the loop below indexes c.ids by the number of
        // chunks returned.
        ASSERT_EQ(chunks.size(), c.ids.size()) << c.why;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].ids, c.ids[i]) << c.why << ", chunk " << i;
            EXPECT_EQ(chunks[i].weights.size(), std::size_t(tokenCount)) << c.why;
        }
    }
    // The empty chunk pads a negative prompt; a plain prompt's chunk is what tokenize() gives.
    EXPECT_EQ(emptyPromptChunk(t, tokenCount).ids, chunkIDs({}));
    EXPECT_EQ(promptChunks(t, "a b", tokenCount).front().ids, t.tokenize("a b", tokenCount).tokenIDs);
    // Weights are stored by position in the chunk, with the start token at 0, so a is at 1, b at 2
    // and the end token at 3. The space between the brackets makes no token.
    const auto weighted = promptChunks(t, "(a:1.5) [b]", tokenCount).front();
    EXPECT_EQ(weighted.ids, chunkIDs({aID, bID}));
    EXPECT_EQ(weighted.weights[0], 1.0f) << "the start token keeps weight 1";
    EXPECT_EQ(weighted.weights[1], 1.5f);
    EXPECT_EQ(weighted.weights[2], static_cast<float>(1 / 1.1));
    EXPECT_EQ(weighted.weights[3], 1.0f) << "the end token keeps weight 1";
}

// Spells out long token lists as runs of a count and an ID: {{60, aID}, {1, commaID}} gives 61
// IDs, sixty of them a. The result has no start or end token; chunkIDs() adds those.
std::vector<std::int64_t> tokens(std::initializer_list<std::pair<int, std::int64_t>> runs) {
    std::vector<std::int64_t> ids;
    for (const auto& [count, id] : runs) ids.insert(ids.end(), static_cast<std::size_t>(count), id);
    return ids;
}

// When more than 75 tokens are waiting, the chunk is cut after its last comma if that lies among
// tokens 56 to 75. With 55 words before it the comma is token 56 and the cut falls there. With 54
// it is token 55, one too early, so the chunk keeps all 75 tokens, 54 + 1 + 20, and 10 go on. The
// rule acts only on overflow: exactly 75 tokens stay together, and so do those before a BREAK.
TEST(PromptWeights, AFullChunkEndsAfterACommaAmongItsLast20Tokens) {
    const auto t = tokenizer();
    struct Case {
        std::string prompt;
        std::vector<std::vector<std::int64_t>> ids;
        const char* why;
    };
    // The tokenizer here splits words at spaces only: each comma stands alone.
    const std::vector<Case> cases = {
        {words(60) + " , " + words(20, "b"),
         {chunkIDs(tokens({{60, aID}, {1, commaID}})), chunkIDs(tokens({{20, bID}}))},
         "the comma is 15 from the end: the words after it go on together"},
        {words(55) + " , " + words(30, "b"),
         {chunkIDs(tokens({{55, aID}, {1, commaID}})), chunkIDs(tokens({{30, bID}}))},
         "the comma is the 20th last token: still near enough"},
        {words(54) + " , " + words(30, "b"),
         {chunkIDs(tokens({{54, aID}, {1, commaID}, {20, bID}})), chunkIDs(tokens({{10, bID}}))},
         "the 21st last is too far: cut at 75 tokens"},
        {words(40) + " , " + words(20, "b") + " , " + words(20),
         {chunkIDs(tokens({{40, aID}, {1, commaID}, {20, bID}, {1, commaID}})), chunkIDs(tokens({{20, aID}}))},
         "the last comma of the chunk is the one cut at"},
        {words(74) + " , b", {chunkIDs(tokens({{74, aID}, {1, commaID}})), chunkIDs({bID})}, "a comma that ends the chunk"},
        {words(75) + " , b", {chunkIDs(tokens({{75, aID}})), chunkIDs({commaID, bID})},
         "a comma beyond a full chunk opens the next"},
        {words(60) + " , " + words(14, "b"), {chunkIDs(tokens({{60, aID}, {1, commaID}, {14, bID}}))},
         "75 tokens with a comma near the end stay one chunk"},
        {words(60) + " , " + words(5) + " BREAK " + words(75) + " b",
         {chunkIDs(tokens({{60, aID}, {1, commaID}, {5, aID}})), chunkIDs(tokens({{75, aID}})), chunkIDs({bID})},
         "a comma before a BREAK does not reach into the next chunk"},
        {words(60) + " , " + words(20, "b") + " BREAK b",
         {chunkIDs(tokens({{60, aID}, {1, commaID}})), chunkIDs(tokens({{20, bID}})), chunkIDs({bID})},
         "tokens moved on are closed by a BREAK like any others"},
    };
    for (const auto& c : cases) {
        const auto chunks = promptChunks(t, c.prompt, tokenCount);
        ASSERT_EQ(chunks.size(), c.ids.size()) << c.why;
        for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].ids, c.ids[i]) << c.why << ", chunk " << i;
    }

    // The weights and an embedding's rows move with their tokens.
    PromptEmbeddings embeddings(2);
    // Four numbers at a width of 2 make two rows, so the name takes up two token positions.
    embeddings.add("EasyThing", {7, 8, 9, 10});
    // Sixty words, a comma and the bracket's 10 + 2 + 2 tokens fill the chunk with exactly 75. The
    // 8 words after that overflow it, so the 14 tokens behind the comma move on with their weights
    // and rows.
    const auto moved = promptChunks(t, words(60) + " , (" + words(10, "b") + " easything b b:1.5) " + words(8, "b"), tokenCount, &embeddings);
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_TRUE(moved[0].vectors.empty());
    EXPECT_EQ(moved[0].weights, std::vector<float>(tokenCount, 1.0f));
    std::vector<float> weights(tokenCount, 1.0f);
    // Positions 1 to 14 hold the moved tokens; the end of the range passed to fill is not
    // included.
    std::fill(weights.begin() + 1, weights.begin() + 15, 1.5f);
    EXPECT_EQ(moved[1].weights, weights);
    // Rows are keyed by position in their new chunk, counted with the start token: ten words take
    // 1 to 10, so the rows land at 11 and 12. Keys left over from the first chunk would put the
    // vectors on other tokens.
    const std::map<int, std::vector<float>> rows{{11, {7, 8}}, {12, {9, 10}}};
    EXPECT_EQ(moved[1].vectors, rows);
    EXPECT_EQ(moved[1].ids[10], bID);
    EXPECT_EQ(moved[1].ids[13], bID);
    // The first end token follows the 22 real tokens at positions 1 to 22.
    EXPECT_EQ(moved[1].ids[23], endID) << "14 moved tokens and 8 more";
    EXPECT_EQ(moved[1].ids[22], bID);
}

TEST(PromptWeights, APromptGivesAtMostTheLongestRunOfChunks) {
    const auto t = tokenizer();
    // The number of tokens a prompt can use, with the start and end token of each chunk taken off.
    const std::size_t full = maximumPromptChunks * (tokenCount - 2);
    PromptEmbeddings embeddings(2);
    embeddings.add("EasyThing", {7, 8, 9, 10});
    struct Case {
        std::string prompt;
        std::size_t chunks;
        // True when some of the prompt was left out. Reaching the limit is not enough: exactly
        // full tokens, or a last BREAK with nothing after it, leave this false. The prompts far
        // beyond the limit also cover input with no space to split at, where a single word is a
        // million characters long.
        bool cut;
        const char* why;
    };
    const std::vector<Case> cases = {
        {words(int(full)), maximumPromptChunks, false, "the longest prompt fills every chunk"},
        {words(int(full)) + " b", maximumPromptChunks, true, "one token more is left out"},
        {repeated("a BREAK ", maximumPromptChunks), maximumPromptChunks, false, "a BREAK at the end opens no chunk"},
        {repeated("a BREAK ", 100000), maximumPromptChunks, true, "100,000 BREAKs"},
        {repeated("BREAK ", maximumPromptChunks) + "a", maximumPromptChunks, true, "empty chunks count"},
        {repeated("a ", 1000000), maximumPromptChunks, true, "two megabytes of words"},
        {repeated("a", 1000000), maximumPromptChunks, true, "a megabyte without a space"},
        {repeated("b-", 300000), maximumPromptChunks, true, "a hyphenated run beside embeddings"},
        {repeated("easything-", 100000), maximumPromptChunks, true, "a hyphenated run of embeddings"},
        {repeated("(a ", 100000), maximumPromptChunks, true, "brackets left open"},
    };
    for (const auto& c : cases) {
        PromptAdjustments adjustments;
        const auto chunks = promptChunks(t, c.prompt, tokenCount, &embeddings, &adjustments);
        EXPECT_EQ(chunks.size(), c.chunks) << c.why;
        EXPECT_EQ(adjustments.cut, c.cut) << c.why;
    }

    // Read a slice at a time, a long prompt keeps every token of its chunks in order.
    const auto chunks = promptChunks(t, repeated("a b , ", full / 3), tokenCount);
    // full is a multiple of 75 and so of 3, which makes the repeated three tokens fill the chunks
    // exactly. Each chunk also ends on a comma, so the comma rule moves nothing.
    ASSERT_EQ(chunks.size(), maximumPromptChunks);
    std::vector<std::int64_t> ids;
    for (const auto& chunk : chunks) {
        EXPECT_EQ(chunk.ids.front(), startID);
        // Collects the real tokens only: it starts behind the start token and stops at the first
        // end token, or before the last place when the chunk is full. The IDs of all chunks, put
        // end to end, must then equal the prompt's own sequence.
        for (std::size_t i = 1; i + 1 < chunk.ids.size() && chunk.ids[i] != endID; ++i) ids.push_back(chunk.ids[i]);
    }
    std::vector<std::int64_t> expected;
    for (std::size_t i = 0; i < full / 3; ++i) expected.insert(expected.end(), {aID, bID, commaID});
    EXPECT_EQ(ids, expected);

    // Without a tokenizer: a cut is told when there are more words than the chunks hold.
    EXPECT_FALSE(promptAdjustments(words(int(full))).cut);
    // One word beyond the last place is enough to report a cut. The two lines below test the same
    // edge for breaks, where one repetition more than the chunk limit is a cut and the limit
    // itself is not.
    EXPECT_TRUE(promptAdjustments(words(int(full) + 1)).cut);
    EXPECT_TRUE(promptAdjustments(repeated("a BREAK ", maximumPromptChunks + 1)).cut);
    EXPECT_FALSE(promptAdjustments(repeated("a BREAK ", maximumPromptChunks)).cut);
    // Weights out of range are counted on this path as well: 1000 is above 100.
    EXPECT_EQ(promptAdjustments("(cat:1000)").weightCount, 1u);
}

// The published algorithm, computed here apart from the library: every token's state times its
// weight, then all of it times (mean before / mean after).
std::vector<double> handWeighted(const std::vector<std::int64_t>& ids, const std::vector<double>& weights) {
    // Works in doubles on a single chunk, padding included, and returns two values per token in
    // the encoder's order. weights needs an entry for each ID, and the weighted sum must not be 0,
    // since it is divided by.
    std::vector<double> plain, scaled;
    for (std::size_t t = 0; t < ids.size(); ++t) {
        for (double v : {double(ids[t]), double(ids[t]) * 0.5 + 1.0}) {
            plain.push_back(v);
            scaled.push_back(v * weights[t]);
        }
    }
    // Sums stand in for the means, as both lists have the same length and it cancels out. For
    // "(a:1.5) b [a]" the chunk adds up to 312.5 before and 314.75 after weighting, so each value
    // is then scaled by about 0.9929, the unweighted tokens too.
    double before = 0, after = 0;
    for (double v : plain) before += v;
    for (double v : scaled) after += v;
    for (double& v : scaled) v *= before / after;
    return scaled;
}

TEST(PromptWeights, WeightedConditioningMatchesTheHandComputedValues) {
    TemporaryDirectory dir;
    // dir is declared before the encoder and so is destroyed after it, which keeps the model
    // folder in place for as long as the encoder exists.
    TextEncoder encoder(tokenizer(), writeEncoder(dir / "TextEncoder.mlmodelc"), std::make_shared<MLModelConfiguration>());

    const auto chunks = encoder.promptChunks("(a:1.5) b [a]");
    ASSERT_EQ(chunks.size(), 1u);
    const MLShapedArray<float> out = encoder.encode(chunks);
    // The shape is asserted before the loop, which reads out by the indices of expected.
    ASSERT_EQ(out.shape(), (Shape{1, tokenCount, 2}));
    std::vector<double> weights(tokenCount, 1.0);
    weights[1] = 1.5;
    weights[3] = 1 / 1.1;
    const auto expected = handWeighted(chunkIDs({aID, bID, aID}), weights);
    // The tolerance is relative to each value, because the output is in 32-bit floats while the
    // expected values are doubles.
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(out.scalars()[i], expected[i], 1e-5 * std::abs(expected[i])) << i;

    double mean = 0, plainMean = 0;
    const auto plain = encoder.encode(chunkIDs({aID, bID, aID}));
    // Both variables hold plain sums; with the same number of values in each output, equal sums
    // mean equal means.
    for (float v : out.scalars()) mean += v;
    for (float v : plain.scalars()) plainMean += v;
    EXPECT_NEAR(mean, plainMean, 1e-4 * plainMean) << "the mean is the unweighted one";

    // Unweighted prompts give the plain path's values bit for bit.
    const auto same = encoder.encode(encoder.promptChunks("a b a"));
    EXPECT_EQ(std::vector<float>(same.scalars().begin(), same.scalars().end()),
              std::vector<float>(plain.scalars().begin(), plain.scalars().end()));
    const auto viaText = encoder.encode(std::string("a b a"));
    EXPECT_EQ(std::vector<float>(viaText.scalars().begin(), viaText.scalars().end()),
              std::vector<float>(plain.scalars().begin(), plain.scalars().end()));
}

TEST(PromptWeights, LongPromptsJoinTheirChunksAlongTheTokens) {
    TemporaryDirectory dir;
    TextEncoder encoder(tokenizer(), writeEncoder(dir / "TextEncoder.mlmodelc"), std::make_shared<MLModelConfiguration>());
    // 80 tokens, the last five weighted: the second chunk is weighted and restored on its own.
    const auto chunks = encoder.promptChunks(words(75) + " (" + words(5, "b") + ":2)");
    // 75 words fill the first chunk with no comma to cut at, so the five weighted ones stand alone
    // in the second.
    ASSERT_EQ(chunks.size(), 2u);
    const MLShapedArray<float> out = encoder.encode(chunks);
    ASSERT_EQ(out.shape(), (Shape{1, 2 * tokenCount, 2}));

    // With every weight at 1 the sums before and after are equal, so these are the model's own
    // values. That makes this half the check that nothing leaks over from the weighted chunk.
    const auto first = handWeighted(chunkIDs(std::vector<std::int64_t>(75, aID)), std::vector<double>(tokenCount, 1.0));
    std::vector<double> weights(tokenCount, 1.0);
    for (int i = 1; i <= 5; ++i) weights[i] = 2.0;
    // Here the sum goes from 321.5 to 356.5, a factor of about 0.902 that belongs to this chunk
    // only. Scaling over both chunks together would give another factor and change the first one
    // as well.
    const auto second = handWeighted(chunkIDs(std::vector<std::int64_t>(5, bID)), weights);
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_NEAR(out.scalars()[i], first[i], 1e-5 * std::abs(first[i])) << i;
    for (std::size_t i = 0; i < second.size(); ++i) {
        // The second chunk begins after the 154 values of the first, 77 tokens of two numbers
        // each.
        EXPECT_NEAR(out.scalars()[first.size() + i], second[i], 1e-5 * std::abs(second[i])) << i;
    }
}

TEST(PromptWeights, WeightsBeyondTheRangeGiveFiniteConditioning) {
    TemporaryDirectory dir;
    TextEncoder encoder(tokenizer(), writeEncoder(dir / "TextEncoder.mlmodelc"), std::make_shared<MLModelConfiguration>());
    // The weights are too large for a double, too large for a float, and hugely negative.
    // Unlimited, they would put infinities into the sums and NaN into the quotient. Held at -100,
    // the last prompt's weighted sum by the formula of handWeighted() is -244.5, so the division
    // still gives finite values.
    for (const std::string& prompt : {repeated("(", 10000) + "a" + repeated(")", 10000) + " b",
                                      "(a:1" + std::string(40, '0') + ") b", "(a:-" + std::string(400, '9') + ") b"}) {
        const MLShapedArray<float> out = encoder.encode(encoder.promptChunks(prompt));
        EXPECT_TRUE(std::all_of(out.scalars().begin(), out.scalars().end(), [](float v) { return std::isfinite(v); }))
            << prompt.substr(0, 40);
    }
}

TEST(PromptWeights, AnEmbeddingsRowsStandWhereItsNameIs) {
    TemporaryDirectory dir;
    TextEncoder encoder(tokenizer(), writeEncoder(dir / "TextEncoder.mlmodelc"), std::make_shared<MLModelConfiguration>());
    PromptEmbeddings embeddings(2);
    embeddings.add("EasyThing", {7, 8, 9, 10});

    struct Case {
        const char* prompt;
        int position;  // of the first row; 0: the embedding is not used
        const char* why;
    };
    // Positions count the start token as 0, so after the word b at 1 the rows begin at 2. The
    // weight in the third row is exactly 1.0, so the vectors can come out unchanged; any other
    // would scale them.
    const std::vector<Case> cases = {
        {"b easything a", 2, "named in any case, as a word"},
        {"b EasyThing, a", 2, "punctuation after the name"},
        {"(EasyThing:1.0) a", 1, "inside weights"},
        {"b easythings", 0, "a longer word is not the name"},
    };
    for (const auto& c : cases) {
        const auto chunks = encoder.promptChunks(c.prompt, &embeddings);
        ASSERT_EQ(chunks.size(), 1u) << c.why;
        const MLShapedArray<float> out = encoder.encode(chunks);
        // The longer word still makes tokens from its letters, so the test is that no vectors were
        // attached, not that the chunk is empty.
        if (c.position == 0) {
            EXPECT_TRUE(chunks.front().vectors.empty()) << c.why;
            continue;
        }
        // Two numbers per token: position 2 starts at value 4, and the four values from there are
        // both rows.
        const std::size_t at = std::size_t(c.position) * 2;
        EXPECT_EQ(std::vector<float>(out.scalars().begin() + at, out.scalars().begin() + at + 4),
                  (std::vector<float>{7, 8, 9, 10}))
            << c.why;
    }
    // An embedding's rows stay in one chunk: 74 tokens leave room for one row, not two.
    const auto chunks = encoder.promptChunks(words(74) + " easything", &embeddings);
    // The first chunk is closed one token short of full, because 74 + 2 would exceed 75.
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].vectors.size(), 2u);
    // The map is ordered by position, so its first key is the first row, directly behind the start
    // token of the new chunk.
    EXPECT_EQ(chunks[1].vectors.begin()->first, 1);
}

}  // namespace
}  // namespace prompt_weighting_tests
