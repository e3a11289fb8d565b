/*
 * Checks the factories that turn a JSON stage configuration into a normalizer, pre-tokenizer,
 * post-processor or token decoder, and the output of the stages they build. A factory has three
 * outcomes here: a callable stage, null when the configuration gives no string "type", or a
 * TokenizerStageError with an exact message. Most tests keep their cases in a table and run one
 * loop that parses a row's JSON, builds a new stage from it and compares its output with the
 * expected value, so no row depends on another.
 */
#include <StableDiffusion/T5Tokenizer.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using namespace StableDiffusion;
using Pieces = std::vector<std::string>;

namespace {

// JSON that doesn't parse throws nlohmann's own exception here, which the catch for
// TokenizerStageError lets through, so a typo in a row ends the test instead of passing as a
// refused configuration.
std::optional<Config> stageConfig(const char* json) { return Config(nlohmann::json::parse(json)); }

}  // namespace

TEST(Stages, UnusableConfigurationsStopConstructionWithTheirMessage) {
    // Construction is wrapped in a function so that it runs inside the try block below; done
    // directly in the table, the first refusal would leave the test before any row was checked.
    struct Row { std::function<void()> build; const char* message; };
    // Returns a second lambda, and the factory runs when that one is called. It captures the
    // pointer, not the text, which holds because the rows pass string literals. Its body drops the
    // stage, so all four factories fit std::function<void()>.
    auto normalizer = [](const char* json) { return [=] { makeNormalizer(stageConfig(json)); }; };
    auto preTokenizer = [](const char* json) { return [=] { makePreTokenizer(stageConfig(json)); }; };
    auto postProcessor = [](const char* json) { return [=] { makePostProcessor(stageConfig(json)); }; };
    auto decoder = [](const char* json) { return [=] { makeTokenDecoder(stageConfig(json)); }; };
    // "NFC" is accepted and "nfc" refused, so type names are case-sensitive, and a child's error
    // reaches the caller unchanged. The key "preTokenizers" is not the "pretokenizers" of the
    // working rows further down, hence "No pretokenizers". The three Strip rows each leave out one
    // key and expect the message to name it.
    const Row rows[] = {
        {normalizer(R"({"type": "Fancy"})"), "Unsupported Normalizer type: Fancy"},
        {normalizer(R"({"type": ""})"), "Unsupported Normalizer type: "},
        {normalizer(R"({"type": "Sequence"})"), "No normalizers in Sequence"},
        {normalizer(R"({"type": "Sequence", "normalizers": [{"type": "NFC"}, {"type": "nfc"}]})"),
         "Unsupported Normalizer type: nfc"},
        {normalizer(R"({"type": "Replace", "content": " ", "pattern": {"Regex": "(a"}})"), "Cannot build regexp from (a"},
        {preTokenizer(R"({"type": "Bert"})"), "Unsupported PreTokenizer type: Bert"},
        {preTokenizer(R"({"type": "Sequence", "preTokenizers": []})"), "No pretokenizers in Sequence"},
        {preTokenizer(R"({"type": "Split", "pattern": {"Regex": "[a"}})"), "Cannot build regexp from [a"},
        {postProcessor(R"({"type": "BertProcessing"})"), "Unsupported PostProcessor type: BertProcessing"},
        {postProcessor(R"({"type": "TemplateProcessing", "pair": []})"), "Missing `single` processor configuration"},
        {postProcessor(R"({"type": "TemplateProcessing", "single": []})"), "Missing `pair` processor configuration"},
        {postProcessor(R"({"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0]})"),
         "Missing `sep` processor configuration"},
        {decoder(R"({"type": "WordPiece"})"), "Unsupported Decoder type: WordPiece"},
        {decoder(R"({"type": "Sequence"})"), "No decoders in Sequence"},
        {decoder(R"({"type": "Sequence", "decoders": [{"type": "Fuse"}, {"type": "CTC"}]})"),
         "Unsupported Decoder type: CTC"},
        {decoder(R"({"type": "Strip", "start": 1, "stop": 0})"),
         "Incorrect StripDecoder configuration: can't parse `content`."},
        {decoder(R"({"type": "Strip", "content": " ", "stop": 0})"),
         "Incorrect StripDecoder configuration: can't parse `start`."},
        {decoder(R"({"type": "Strip", "content": " ", "start": 1})"),
         "Incorrect StripDecoder configuration: can't parse `stop`."},
    };
    for (const auto& row : rows) {
        try {
            row.build();
            // Reached when the factory returns without throwing, even if it returned null.
            // ADD_FAILURE is not fatal, so the remaining rows still run.
            ADD_FAILURE() << "built despite: " << row.message;
        } catch (const TokenizerStageError& e) {
            EXPECT_STREQ(e.what(), row.message);
        }
    }
    // No configuration or no string "type": no stage at all.
    EXPECT_EQ(makeNormalizer(std::nullopt), nullptr);
    // A number is not a string, so there is no stage and no error. An empty string still is one,
    // which is why {"type": ""} throws in the table above.
    EXPECT_EQ(makePreTokenizer(stageConfig(R"({"type": 3})")), nullptr);
    EXPECT_EQ(makePostProcessor(stageConfig("{}")), nullptr);
    EXPECT_EQ(makeTokenDecoder(stageConfig(R"({"addPrefixSpace": true})")), nullptr);
}

TEST(Stages, Normalizers) {
    struct Row { const char* config; const char* input; const char* expected; const char* why; };
    const Row rows[] = {
        {R"({"type": "Sequence", "normalizers": []})", "Ab C", "Ab C", "empty sequence"},
        {R"({"type": "Sequence", "normalizers": [{"x": 1}, {"type": "Lowercase"}]})", "Ab", "ab", "child without type skipped"},
        {R"({"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "})", "a  b   c", "a b c", "runs of spaces"},
        {R"({"type": "Replace", "pattern": {"Regex": " {2,}"}})", "a  b", "a  b", "no content, no change"},
        {R"j({"type": "Replace", "pattern": {"Regex": "(\\w)-(\\w)"}, "content": "$2-$1"})j", "a-b", "b-a", "template groups"},
        {R"({"type": "Replace", "pattern": {"String": "-"}, "content": "$1"})", "a-b", "a$1b", "literal content"},
        {R"({"type": "Replace", "pattern": {"String": "."}, "content": "!"})", "a.b", "a!b", "String is no pattern"},
        {R"({"type": "Replace", "pattern": {"String": "\u00E9"}, "content": "e"})", "cafe\u0301 caf\u00E9", "cafe cafe",
         "String matches canonically equivalent text"},
        {R"({"type": "Replace", "pattern": {"String": "e"}, "content": "x"})", "e\u0301 e", "e\u0301 x",
         "String matches whole characters only"},
        {R"({"type": "Prepend"})", "ab", "ab", "nothing to prepend"},
        {R"({"type": "Prepend", "prepend": "\u2581"})", "", "\u2581", "also before the empty text"},
        {R"({"type": "Lowercase"})", "\u0130STANBUL", "i\u0307stanbul", "locale-independent full mapping"},
        {R"({"type": "NFD"})", "\u00E9", "e\u0301", ""},
        {R"({"type": "NFC"})", "e\u0301", "\u00E9", ""},
        {R"({"type": "NFKD"})", "\uFB01\u00E9", "fie\u0301", ""},
        {R"({"type": "NFKC"})", "\uFF21", "A", ""},
        {R"({"type": "StripAccents"})", "\uFB01 caf\u00E9", "fi caf\u00E9", "form KC, accents kept"},
        {R"({"type": "Bert"})", "Caf\u00E9\t\u4E2D\u6587", "caf\u00E9  \u4E2D  \u6587 ", "defaults keep accents"},
        {R"({"type": "Bert", "strip_accents": true})", "Caf\u00E9", "caf", "the whole accented character goes"},
        {R"({"type": "Bert", "lowercase": false})", "a\r\nb\u0007\uFFFD", "a b\u0007\uFFFD", "CR LF is one character"},
        {R"({"type": "Precompiled"})", "a\u0007b\u200Bc\u2581d", "ab c d", "dropped and spaced scalars"},
        {R"({"type": "Precompiled"})", "\uFF21\uFF42", "Ab", "fullwidth letters"},
        {R"({"type": "Precompiled"})", "a\uFF5Eb", "a\uFF5Eb", "tilde kept"},
        {R"({"type": "Precompiled"})", "a\uFF5E\uFF5Eb", "a\uFF5Eb", "run of tildes becomes one"},
        {R"({"type": "Precompiled"})", "\uFF5Ea", "a", "leading tilde goes"},
        {R"({"type": "Precompiled"})", "a\uFF5E", "a\uFF5E", "trailing tilde stays"},
        {R"({"type": "Precompiled"})", "\uFF5E\uFF5E", "", "only tildes"},
    };
    for (const auto& row : rows) {
        const auto normalizer = makeNormalizer(stageConfig(row.config));
        // Fatal because the next line dereferences the pointer. It also leaves the test, so later
        // rows go unchecked once a factory returns null.
        ASSERT_NE(normalizer, nullptr) << row.config;
        EXPECT_EQ((*normalizer)(row.input), row.expected) << row.config << ": " << row.why;
    }
}

TEST(Stages, PreTokenizers) {
    // Marks the text as the first section of the input, which the "first" scheme of Metaspace
    // depends on. With it "hi" gets a leading marker; without it "hi you" gives a bare "hi", and
    // the marker on "you" merely stands for the space. After WhitespaceSplit that space is gone,
    // so there "you" has a marker only through this option.
    const PreTokenizerOptions first{PreTokenizerOption::firstSection};
    struct Row { const char* config; const char* input; PreTokenizerOptions options; Pieces expected; const char* why; };
    // Metaspace turns both spaces of "a  b" into markers, and each marker opens a new piece, which
    // leaves one marker alone in the middle. Split adds what remains after the last match even
    // when that is empty: "a-" ends in "", and "x*" on "ab" matches emptily at 0, 1 and 2, giving
    // "", "a", "", "b", "" and then the empty rest. The search must step forward after an empty
    // match, or it would not end.
    const Row rows[] = {
        {R"({"type": "ByteLevel"})", "hello world", {}, {"hello", "\u0120world"}, ""},
        {R"({"type": "ByteLevel", "add_prefix_space": true})", "hi you", {}, {"\u0120hi", "\u0120you"}, "every piece"},
        {R"({"type": "ByteLevel"})", "\u00E9\t", {}, {"\u00C3\u00A9", "\u0109"}, "bytes of é; tab"},
        {R"({"type": "ByteLevel", "use_regex": false})", "a b", {}, {"a\u0120b"}, "one piece"},
        {R"({"type": "ByteLevel"})", "it's", {}, {"it", "'s"}, "contraction"},
        {R"({"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true})", "hi you", {},
         {"\u2581hi", "\u2581you"}, "scheme always"},
        {R"({"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true, "prepend_scheme": "first"})",
         "hi you", {}, {"hi", "\u2581you"}, "first, later section"},
        {R"({"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true, "prepend_scheme": "first"})",
         "hi", first, {"\u2581hi"}, "first, first section"},
        {R"({"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true, "prepend_scheme": "never"})",
         "hi you", first, {"hi", "\u2581you"}, "never"},
        {R"({"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true})", "\u2581hi", {}, {"\u2581hi"},
         "no second marker"},
        {R"({"type": "Metaspace", "replacement": "\u2581"})", "a  b", {}, {"a", "\u2581", "\u2581b"}, "two spaces"},
        {R"({"type": "Metaspace"})", "a b c", {}, {"a", " b", " c"}, "no keys: a plain space"},
        {R"({"type": "Metaspace", "replacement": "\u2581"})", "", {}, {}, "empty, no prefix"},
        {R"({"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true})", "", {}, {"\u2581"}, "empty"},
        {R"({"type": "Metaspace", "replacement": "."})", "a.b c", {}, {"a", ".b", ".c"}, "replacement is literal"},
        {R"({"type": "Metaspace", "replacement": "\u00E9"})", "ae\u0301b", {}, {"a", "e\u0301b"},
         "replacement found in a canonically equivalent spelling"},
        {R"({"type": "Sequence", "pretokenizers": [{"type": "WhitespaceSplit"},
            {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true, "prepend_scheme": "first"}]})",
         "hi you", first, {"\u2581hi", "\u2581you"}, "options reach every piece"},
        {R"({"type": "Sequence", "pretokenizers": [{"type": "WhitespaceSplit"},
            {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true, "prepend_scheme": "first"}]})",
         "hi you", {}, {"hi", "you"}, "later section"},
        {R"({"type": "Sequence", "pretokenizers": []})", "a b", {}, {"a b"}, "empty sequence"},
        {R"({"type": "Whitespace"})", "  a \t b  ", {}, {"a", "b"}, ""},
        {R"({"type": "WhitespaceSplit"})", "  a \t b  ", {}, {"a", "b"}, ""},
        {R"({"type": "Digits"})", "a12", {}, {"a", "12"}, ""},
        {R"({"type": "Digits", "individual_digits": true})", "a12", {}, {"a", "1", "2"}, ""},
        {R"({"type": "Punctuation"})", "Hi, you!", {}, {"Hi", ",", " you", "!"}, ""},
        {R"({"type": "Punctuation"})", "a?!", {}, {"a", "?!"}, "run of marks"},
        {R"({"type": "Split", "pattern": {"String": "-"}})", "a-b", {}, {"a", "-", "b"}, ""},
        {R"({"type": "Split", "pattern": {"String": "-"}, "invert": true})", "a-b", {}, {"a", "b"}, ""},
        {R"({"type": "Split", "pattern": {"String": "-"}})", "a-", {}, {"a", "-", ""}, "last empty piece"},
        {R"({"type": "Split", "pattern": {"String": "-"}})", "ab", {}, {"ab"}, ""},
        {R"({"type": "Split", "pattern": {"String": "\u00E9"}})", "ae\u0301b", {}, {"a", "e\u0301", "b"},
         "String matches canonically equivalent text"},
        {R"({"type": "Split", "pattern": {"Regex": "\\d+"}})", "a12b", {}, {"a", "12", "b"}, ""},
        {R"({"type": "Split", "pattern": {"Regex": "x*"}})", "ab", {}, {"", "a", "", "b", "", ""}, "empty matches advance"},
    };
    for (const auto& row : rows) {
        const auto preTokenizer = makePreTokenizer(stageConfig(row.config));
        ASSERT_NE(preTokenizer, nullptr) << row.config;
        EXPECT_EQ((*preTokenizer)(row.input, row.options), row.expected) << row.config << ": " << row.why;
    }
}

// Printable bytes map to their own code point; the others take U+0100 and up in order of byte
// value.
TEST(Stages, ByteToUnicodeTable) {
    const auto& table = byteToUnicode();
    EXPECT_EQ(table[0x21], "!");
    EXPECT_EQ(table[0x20], "\u0120");
    EXPECT_EQ(table[0x00], "\u0100");
    // 0xAD is the 68th byte without a printable form of its own: 33 from 0x00 to 0x20, 34 from
    // 0x7F to 0xA0, then this one. Counted from zero that is 67, and 0x100 + 67 is 0x143.
    EXPECT_EQ(table[0xAD], "\u0143");
    EXPECT_EQ(table[0xFF], "\u00FF");
    // Two bytes with the same string would fail here, since the inverse can give back just one of
    // them, and a missing string makes at() throw. The counter is an int because an 8-bit one
    // would wrap before reaching 256.
    for (int b = 0; b < 256; ++b) EXPECT_EQ(unicodeToByte().at(table[static_cast<std::size_t>(b)]), b);
}

TEST(Stages, PostProcessors) {
    const char* t5 = R"({"type": "TemplateProcessing",
        "single": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
        "pair": [{"Sequence": {"id": "A"}}, {"SpecialToken": {"id": "</s>"}}, {"Sequence": {"id": "B"}}, {"SpecialToken": {"id": "</s>"}}]})";
    // Four of the five items add nothing: C is no known sequence, "Other" no known item, 5 no
    // string, and B has no second sequence behind it in the row below. A comes last to show that
    // processing goes on past them.
    const char* odd = R"({"type": "TemplateProcessing", "single": [{"Sequence": {"id": "C"}}, {"Other": 1},
        {"SpecialToken": {"id": 5}}, {"Sequence": {"id": "B"}}, {"Sequence": {"id": "A"}}], "pair": []})";
    struct Row { const char* config; Pieces tokens; std::optional<Pieces> pair; Pieces expected; const char* why; };
    const Row rows[] = {
        {t5, {"\u2581a", "b"}, std::nullopt, {"\u2581a", "b", "</s>"}, "end token appended"},
        {t5, {}, std::nullopt, {"</s>"}, "empty tokens"},
        {t5, {"a"}, Pieces{"b"}, {"a", "</s>", "b", "</s>"}, "pair template with a second sequence"},
        {odd, {"a"}, std::nullopt, {"a"}, "unknown ids and items add nothing"},
        {R"({"type": "ByteLevel"})", {"a", " b"}, Pieces{"c"}, {"a", " b"}, "unchanged"},
    };
    for (const auto& row : rows) {
        const auto processor = makePostProcessor(stageConfig(row.config));
        ASSERT_NE(processor, nullptr);
        EXPECT_EQ((*processor)(row.tokens, row.pair), row.expected) << row.why;
    }
}

TEST(Stages, RobertaProcessingTrimsAroundSeparators) {
    // The sep and cls tokens go in through Config's second argument, as id and then text. Written
    // in the JSON as ["</s>", 2], sep counts as missing, as the first test shows.
    auto roberta = [](nlohmann::json keys) {
        return makePostProcessor(Config(std::move(keys), {{"sep", {2, "</s>"}}, {"cls", {0, "<s>"}}}));
    };
    const auto defaults = roberta({{"type", "RobertaProcessing"}});
    // Trimming and the prefix space are both on by default, so a run of spaces at either end
    // shrinks to one instead of vanishing: "  a  " becomes " a ". A token of spaces alone becomes
    // "" but keeps its place in the list.
    EXPECT_EQ((*defaults)({"  a  ", " b", "  "}), (Pieces{"<s>", " a ", " b", "", "</s>"}));
    // An empty list counts as no second sequence, so the two </s> that divide a pair don't appear.
    EXPECT_EQ((*defaults)({"a"}, Pieces{}), (Pieces{"<s>", "a", "</s>"}));  // empty second sequence
    EXPECT_EQ((*defaults)({"a"}, Pieces{"b"}), (Pieces{"<s>", "a", "</s>", "</s>", "b", "</s>"}));

    // Without the prefix space the ends are trimmed fully, tabs included, so " \ta \t" gives "a".
    const auto noPrefix = roberta({{"type", "RobertaProcessing"}, {"add_prefix_space", false}});
    EXPECT_EQ((*noPrefix)({" \ta \t", "\na"}), (Pieces{"<s>", "a", "\na", "</s>"}));  // line breaks stay

    const auto untrimmed = roberta({{"type", "RobertaProcessing"}, {"trim_offset", false}});
    EXPECT_EQ((*untrimmed)({"  a  "}), (Pieces{"<s>", "  a  ", "</s>"}));
}

TEST(Stages, TokenDecoders) {
    struct Row { const char* config; Pieces tokens; Pieces expected; const char* why; };
    // ByteLevel has to gather the bytes of neighbouring tokens before decoding, since C3 and A9
    // form one character together and C3 alone is ill-formed. In the last row the order counts:
    // Replace gives " a", ByteFallback turns <0x21> into "!", Fuse joins them to " a!" and Strip
    // removes the one leading space of the whole text. Strip before Fuse would take a space from
    // every token that starts with one.
    const Row rows[] = {
        {R"({"type": "ByteLevel"})", {"hello", "\u0120world"}, {"hello world"}, "one string"},
        {R"({"type": "ByteLevel"})", {"\u00C3", "\u00A9"}, {"\u00E9"}, "bytes across tokens"},
        {R"({"type": "ByteLevel"})", {"\u00C3"}, {"\uFFFD"}, "ill-formed UTF-8"},
        {R"({"type": "ByteFallback"})", {"<0xE2>", "<0x96>", "<0x81>", "a"}, {"\u2581", "a"}, ""},
        {R"({"type": "ByteFallback"})", {"a", "<0xE2>", "<0x96>", "<0x81>"}, {"a", "\u2581"}, "pending bytes at the end"},
        {R"({"type": "ByteFallback"})", {"<0xZZ>"}, {"<0xZZ>"}, "not hexadecimal"},
        {R"({"type": "ByteFallback"})", {"<0xFF>"}, {"\uFFFD"}, "lone byte"},
        {R"({"type": "Fuse"})", {}, {""}, "empty list"},
        {R"({"type": "Fuse"})", {"a", "b"}, {"ab"}, ""},
        {R"({"type": "Strip", "content": " ", "start": 1, "stop": 0})", {"  a ", "b"}, {" a ", "b"}, ""},
        {R"({"type": "Strip", "content": "ab", "start": 1, "stop": 1})", {"aba"}, {"aba"}, "content of two characters"},
        {R"({"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true})", {"\u2581hi", "\u2581you"},
         {"hi", " you"}, "first marker dropped"},
        {R"({"type": "Metaspace"})", {"a_b"}, {"a b"}, "no keys: the low line"},
        {R"({"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "})", {"\u2581a"}, {" a"}, ""},
        {R"({"type": "Sequence", "decoders": []})", {"a"}, {"a"}, ""},
        {R"({"type": "Sequence", "decoders": [{"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
            {"type": "ByteFallback"}, {"type": "Fuse"}, {"type": "Strip", "content": " ", "start": 1, "stop": 0}]})",
         {"\u2581a", "<0x21>"}, {"a!"}, "the usual byte-fallback chain"},
    };
    for (const auto& row : rows) {
        const auto decoder = makeTokenDecoder(stageConfig(row.config));
        ASSERT_NE(decoder, nullptr) << row.config;
        EXPECT_EQ((*decoder)(row.tokens), row.expected) << row.config << ": " << row.why;
    }

    // Added tokens pass through the byte-level decoder and cut its runs.
    const auto byteLevel = makeTokenDecoder(stageConfig(R"({"type": "ByteLevel"})"), std::set<std::string>{"<x>"});
    // The first two tokens merge to "a b"; <x> ends that run and is returned as it stands, and "c"
    // starts the next.
    EXPECT_EQ((*byteLevel)({"a", "\u0120b", "<x>", "c"}), (Pieces{"a b", "<x>", "c"}));
}
