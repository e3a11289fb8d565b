/*
 * Checks the UTF-8 text functions and the regular expressions, mostly against tables of inputs and
 * expected results. Text stays in UTF-8 throughout, so offsets and ranges count bytes, not
 * characters. Clusters, matches and split pieces come back as views, which hold only while the
 * text they point into is alive. The tests share nothing but the two spellings of é, and regex
 * failures are told apart by the kind of the error thrown.
 */
#include "text/Unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace StableDiffusion;

namespace {

// Combining acute accent after a plain e, and the precomposed é.
const std::string decomposedEAcute = "e\xCC\x81";
const std::string precomposedEAcute = "\xC3\xA9";

TEST(Unicode, NormalizationForms) {
    struct Row {
        std::string input;
        NormalizationForm form;
        std::string expected;
        const char* why;
    };
    const std::vector<Row> rows = {
        {decomposedEAcute, NormalizationForm::nfc, precomposedEAcute, "composes a base and its mark"},
        {precomposedEAcute, NormalizationForm::nfd, decomposedEAcute, "decomposes"},
        {"\xEF\xAC\x81", NormalizationForm::nfkc, "fi", "compatibility ligature splits"},
        {"\xEF\xAC\x81", NormalizationForm::nfc, "\xEF\xAC\x81", "canonical forms keep the ligature"},
        {"\xEF\xBC\xA1", NormalizationForm::nfkd, "A", "fullwidth letter becomes plain"},
        {"plain ascii", NormalizationForm::nfkc, "plain ascii", "fast path leaves text alone"},
    };
    for (const Row& row : rows) EXPECT_EQ(normalized(row.input, row.form), row.expected) << row.why;
    // Both strings display as é; only the single-scalar spelling counts as composed.
    EXPECT_TRUE(isNormalized(precomposedEAcute, NormalizationForm::nfc));
    EXPECT_FALSE(isNormalized(decomposedEAcute, NormalizationForm::nfc));
}

// The tokenizers' composed form and their replacement rules (decoders, special-token escapes).
TEST(Unicode, ComposedFormAndReplacement) {
    EXPECT_EQ(composed(decomposedEAcute), precomposedEAcute);
    EXPECT_EQ(composed("plain ascii"), "plain ascii");
    struct Row {
        std::string text, what, with, expected;
    };
    // The first literal is broken after \x81 because a hex escape takes in following hex digits,
    // and b is one. In the second row each of three letters becomes two, giving six; in the third,
    // pairs are taken from the left without overlap, so four letters give two.
    const std::vector<Row> rows = {
        {"a\xE2\x96\x81" "b\xE2\x96\x81", "\xE2\x96\x81", " ", "a b "},
        {"aaa", "a", "aa", "aaaaaa"},  // never inside a replacement
        {"aaaa", "aa", "b", "bb"},
        {"abc", "", "-", "abc"},       // an empty pattern changes nothing (and ends)
        {"abc", "b", "", "ac"},
        {"", "x", "y", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(replacingAll(row.text, row.what, row.with), row.expected) << row.text << " / " << row.what;
}

TEST(Unicode, CaseMappingIgnoresTheUsersLocale) {
    EXPECT_EQ(lowercased("HELLO \xC3\x89T\xC3\x89"), "hello \xC3\xA9t\xC3\xA9");
    // Root locale: capital I lower-cases to i, not to the Turkish dotless ı.
    EXPECT_EQ(lowercased("I"), "i");
    // Full mapping: İ (U+0130) becomes i followed by a combining dot.
    EXPECT_EQ(lowercased("\xC4\xB0"), "i\xCC\x87");
    // One letter may become two: ß turns into SS, so six letters become seven. A mapping that
    // works letter for letter cannot do this.
    EXPECT_EQ(uppercased("stra\xC3\x9F" "e"), "STRASSE");
}

TEST(Unicode, GraphemeClustersKeepMarksAndLineBreaksTogether) {
    // The text is a named variable because the clusters compared below are views into it. The
    // emoji is a thumbs-up followed by a skin tone, two scalars that must stay one cluster.
    const std::string text = "a" + decomposedEAcute + "\r\n\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD" + "x";
    const std::vector<std::string_view> expected = {"a", decomposedEAcute, "\r\n", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
                                                    "x"};
    EXPECT_EQ(graphemeClusters(text), expected);
    EXPECT_TRUE(graphemeClusters("").empty());
    // Only carriage return followed by line feed joins; in the reverse order each is a cluster of
    // its own.
    EXPECT_EQ(graphemeClusters("a\r\n\n\rb"), (std::vector<std::string_view>{"a", "\r\n", "\n", "\r", "b"}));
    // Byte 0 is a, byte 1 is e and bytes 2 and 3 are its mark, so the next boundary is 4.
    EXPECT_EQ(nextGraphemeBoundary(text, 1), 4u);  // from inside the decomposed é to its end
    // At the end the offset comes back unchanged, so a loop stepping through text must test for
    // the end itself.
    EXPECT_EQ(nextGraphemeBoundary(text, text.size()), text.size());
}

TEST(Unicode, ScalarsAndProperties) {
    // The four characters take one, two, three and four bytes, covering each length of UTF-8
    // sequence.
    EXPECT_EQ(scalarsOf("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
              (std::vector<char32_t>{U'a', 0xE9, 0x20AC, 0x1F600}));
    // A stray continuation byte and a truncated sequence read as U+FFFD, one scalar each.
    EXPECT_EQ(scalarsOf("\x80x\xE2\x82"), (std::vector<char32_t>{0xFFFD, U'x', 0xFFFD}));

    struct Row {
        char32_t scalar;
        ScalarCategory category;
        bool whitespace;
    };
    // Whitespace does not follow from the category: tab is a control character yet whitespace,
    // while the zero-width space U+200B is a format character and is not.
    const std::vector<Row> rows = {
        {U'A', ScalarCategory::letter, false},   {0x4E2D, ScalarCategory::letter, false},
        {0x0301, ScalarCategory::mark, false},   {U'7', ScalarCategory::number, false},
        {0x00BD, ScalarCategory::number, false}, {U',', ScalarCategory::punctuation, false},
        {U'$', ScalarCategory::symbol, false},   {0x3000, ScalarCategory::separator, true},
        {U'\t', ScalarCategory::control, true},  {0x200B, ScalarCategory::format, false},
        {0xE000, ScalarCategory::privateUse, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(categoryOf(row.scalar), row.category) << std::hex << static_cast<unsigned>(row.scalar);
        EXPECT_EQ(isWhitespace(row.scalar), row.whitespace) << std::hex << static_cast<unsigned>(row.scalar);
    }
    EXPECT_TRUE(isDecimalDigit(U'7'));
    // One half is in the number category but is no decimal digit, so the two tests are not
    // interchangeable.
    EXPECT_FALSE(isDecimalDigit(0x00BD));

    EXPECT_EQ(decodingUTF8("ok\xC3\xA9"), "ok\xC3\xA9");
    // The lone \xFF and the cut-off pair \xE2\x82 each become a single U+FFFD, and the valid
    // letters around them survive.
    EXPECT_EQ(decodingUTF8("a\xFF" "b\xE2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");

    std::string out;
    appendUTF8(out, 0x20AC);
    appendUTF8(out, 0xD800);  // a surrogate is no scalar
    EXPECT_EQ(out, "\xE2\x82\xAC\xEF\xBF\xBD");

    // The ideographic space U+3000 is trimmed like the ASCII ones, while the space between a and b
    // stays.
    EXPECT_EQ(trimmingWhitespace(" \t\n a b\xE3\x80\x80\r\n"), "a b");
    EXPECT_EQ(trimmingWhitespace(" \n"), "");
}

TEST(Unicode, RegexMatchScanGivesByteRanges) {
    struct Row {
        std::string pattern;
        std::string text;
        std::vector<std::string_view> pieces;
        const char* why;
    };
    // In the look-ahead row the match first takes three spaces, is refused because b follows, and
    // gives one back; the last space alone is refused too, leaving one match of two. In the x* row
    // the empty matches lie at bytes 0, 1 and 4, skipping the place between e and its mark.
    const std::vector<Row> rows = {
        {R"(\S+)", "  one  tw\xC3\xB6 ", {"one", "tw\xC3\xB6"}, "offsets are bytes of UTF-8"},
        {R"(\p{L}+|\p{N}+)", "ab12c", {"ab", "12", "c"}, "Unicode property classes"},
        {R"(\s+(?!\S))", "a   b", {"  "}, "look-ahead"},
        {"x*", "a" + decomposedEAcute, {"", "", ""}, "empty matches advance one cluster"},
        {"~", "", {}, "empty text has no match"},
    };
    for (const Row& row : rows) EXPECT_EQ(Regex(row.pattern).matches(row.text), row.pieces) << row.why;

    const Regex digits(R"(\d+)");
    // Ranges exclude their end: {1, 3} is "12" and {4, 7} is "345".
    EXPECT_EQ(digits.matchRanges("a12b345"), (std::vector<ByteRange>{{1, 3}, {4, 7}}));
    // The search starts at byte 3, but the range still counts from the start of the text.
    EXPECT_EQ(digits.firstMatch("a12b345", 3), (ByteRange{4, 7}));
    EXPECT_FALSE(digits.firstMatch("abc").has_value());
    // The text ends with a match, so split leaves an empty last piece instead of dropping it.
    EXPECT_EQ(digits.split("a12b345"), (std::vector<std::string_view>{"a", "b", ""}));
}

TEST(Unicode, RegexReplacementTemplates) {
    struct Row {
        std::string pattern;
        std::string replacement;
        std::string text;
        std::string expected;
    };
    // $0 stands for the whole match, $1 and $2 for groups, and a backslash makes the dollar sign
    // literal.
    const std::vector<Row> rows = {
        {" {2,}", " ", "a  b   c", "a b c"},
        {"(\\w)(\\d)", "$2$1", "a1 b2", "1a 2b"},
        {"b", "[$0]", "abc", "a[b]c"},
        {"b", "\\$1", "abc", "a$1c"},
        {"(b)", "$12", "abc", "ab2c"},  // group 12 does not exist: group 1, then a literal 2
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Regex(row.pattern).replacingMatches(row.text, row.replacement), row.expected) << row.pattern;
    }
}

TEST(Unicode, RegexFailuresAreTypedErrors) {
    try {
        Regex("(unclosed");
        // FAIL leaves the test at once, so the limit checks below run only if this pattern is
        // refused.
        FAIL() << "compiled";
    } catch (const RegexError& error) {
        EXPECT_EQ(error.kind(), RegexError::Kind::invalidPattern);
        EXPECT_EQ(error.pattern(), "(unclosed");
    }

    // Catastrophic backtracking on a text with no match stops at the limit instead of hanging.
    const Regex nested("(a+)+$", 0, RegexLimits{.timeLimit = 1, .stackLimit = 8 * 1024 * 1024});
    try {
        // The closing "!" keeps $ from matching, and the 40 letters can be divided among the
        // repeated groups in 2^39 ways, far more than can be tried within the limit.
        nested.matches(std::string(40, 'a') + "!");
        FAIL() << "finished";
    } catch (const RegexError& error) {
        EXPECT_EQ(error.kind(), RegexError::Kind::timeLimit);
    }

    const Regex deep("(a|b)*c", 0, RegexLimits{.timeLimit = 0, .stackLimit = 1024});
    try {
        // Each repetition of the group leaves a state to return to, so a long text outgrows 1024
        // bytes of stack.
        deep.matches(std::string(100000, 'a'));
        FAIL() << "finished";
    } catch (const RegexError& error) {
        EXPECT_EQ(error.kind(), RegexError::Kind::stackLimit);
    }

    // The copy is taken after the original has failed, and must still carry its pattern and
    // limits.
    const Regex copy = nested;
    EXPECT_EQ(copy.pattern(), "(a+)+$");
    EXPECT_EQ(copy.limits().timeLimit, 1);
}

}  // namespace
