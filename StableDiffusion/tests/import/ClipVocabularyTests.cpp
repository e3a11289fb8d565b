/*
 * Checks how CLIP tokenizer files are made from a vocabulary text that ships as a JavaScript
 * string. The string is cut out of its module, turned into an ID-ordered vocabulary and ranked
 * merges, written to a temporary folder and read back by the real tokenizer, so that both sides
 * must agree on IDs and ranks. Malformed modules and texts have to raise ClipVocabularyError. The
 * last test reads the folder the build filled and is skipped where either tokenizer file is
 * absent.
 */
#include "ClipVocabulary.h"

#include <StableDiffusion/BPETokenizer.h>
#include <testsupport/ModelFolder.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

using ClipVocabulary::ClipVocabularyError;
using ClipVocabulary::deriveClipTokenizer;
using ClipVocabulary::javaScriptStringAfterKey;

namespace {

void writeClipText(const std::filesystem::path& file, const std::string& text) {
    // The stream is a temporary, so the file is flushed and closed when the statement ends and the
    // tokenizer can open it at once. Binary mode keeps each "\n" a single byte.
    std::ofstream(file, std::ios::binary) << text;
}

// A file that cannot be opened reads as empty text instead of throwing, so the checks on its
// contents are what fail.
std::string readClipText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Returns the error's message, or an empty string when the derivation succeeds. An unexpected
// success therefore fails the search for a message. Other exception types pass through and fail
// the test themselves.
std::string clipDerivationFailure(const std::string& text, std::size_t mergeCount) {
    try {
        deriveClipTokenizer(text, mergeCount);
    } catch (const ClipVocabularyError& error) {
        return error.what();
    }
    return "";
}

}  // namespace

TEST(ClipVocabularyMaking, TakesTheStringLiteralAfterTheKeyWithItsEscapesUndone) {
    struct Case {
        const char* why;
        std::string source;
        std::string text;
    };
    const Case cases[] = {
        {"the module's own form", "let obj = { \"text\": \"v#version: 0.2\\ni n\\nth e</w>\\n\" };\nexport default obj;\n",
         "v#version: 0.2\ni n\nth e</w>\n"},
        {"quotes and backslashes", R"({"text": "say \"hi\" \\ it's"})", "say \"hi\" \\ it's"},
        {"single quotes", R"({"text": 'it\'s "here"'})", "it's \"here\""},
        {"code point escapes to UTF-8", R"({"text": "\u00e9\x41\u0120\u{1F600}\ud83d\ude00\t"})",
         "\xC3\xA9" "A" "\xC4\xA0" "\xF0\x9F\x98\x80" "\xF0\x9F\x98\x80" "\t"},
        {"literal UTF-8 kept", "{\"text\": \"\xC3\xB0 \xC5\x81\"}", "\xC3\xB0 \xC5\x81"},
        {"a mention of the key that is not a property", "// \"text\" below\nx = {\"text\" : \"found\"}", "found"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.why);
        EXPECT_EQ(javaScriptStringAfterKey(test.source, "\"text\""), test.text);
    }
    for (const char* broken : {R"({"other": "x"})", R"({"text": "never closed)", R"({"text": "\u12"})",
                               R"({"text": "\ud83d alone"})", "{\"text\": \"line\nbreak\"}"}) {
        SCOPED_TRACE(broken);
        EXPECT_THROW(javaScriptStringAfterKey(broken, "\"text\""), ClipVocabularyError);
    }
}

// A made-up vocabulary text of three merges and one line past them, which is not taken.
TEST(ClipVocabularyMaking, DerivesByteSymbolsWordEndsMergesAndSpecialTokensThatTheTokenizerReads) {
    const std::string text = "tiny.txt#version: 0.2\nh i</w>\nt h\nth e</w>\nnot taken\n";
    const auto files = deriveClipTokenizer(text, 3);
    EXPECT_EQ(files.merges, (std::vector<std::string>{"h i</w>", "t h", "th e</w>"}));
    // 256 byte symbols, the same 256 with the word-end mark, 3 merges and 2 special tokens make
    // 517. The assertion stops the test before the lookups below could index past the end.
    ASSERT_EQ(files.vocabulary.size(), 517u);
    struct Entry {
        std::size_t id;
        std::string token;
        const char* why;
    };
    // The printable bytes are 0x21 to 0x7E (94), 0xA1 to 0xAC (12) and 0xAE to 0xFF (82), so they
    // fill IDs 0 to 187. The other 68 follow in byte order with code points from 256 up: the
    // space, byte 32, gets ID 188 + 32 = 220 and code point 288, which is C4 A0 in UTF-8.
    for (const Entry& entry : {
             Entry{0, "!", "printable bytes first, from '!'"},
             Entry{187, "\xC3\xBF", "the last printable byte, 0xFF"},
             Entry{188, "\xC4\x80", "byte 0 takes code point 256"},
             Entry{220, "\xC4\xA0", "the space byte"},
             Entry{255, "\xC5\x83", "the soft hyphen byte 0xAD, the last unprintable one"},
             Entry{256, "!</w>", "word-end symbols follow"},
             Entry{512, "hi</w>", "merges joined, in rank order"},
             Entry{514, "the</w>", ""},
             Entry{515, "<|startoftext|>", ""},
             Entry{516, "<|endoftext|>", ""},
         }) {
        EXPECT_EQ(files.vocabulary[entry.id], entry.token) << entry.id << ": " << entry.why;
    }

    // Written out, the files load into our tokenizer with these IDs and ranks.
    testsupport::TemporaryDirectory folder;
    writeClipText(folder / "vocab.json", ClipVocabulary::vocabularyJson(files.vocabulary));
    writeClipText(folder / "merges.txt", ClipVocabulary::mergesText(files.merges));
    const StableDiffusion::BPETokenizer tokenizer(folder / "merges.txt", folder / "vocab.json", "<|endoftext|>");
    EXPECT_EQ(tokenizer.vocabulary().size(), 517u);
    EXPECT_EQ(tokenizer.merges().size(), 3u);
    const auto tokenized = tokenizer.tokenize("The hi ti");
    EXPECT_EQ(tokenized.tokens,
              (std::vector<std::string>{"<|startoftext|>", "the</w>", "hi</w>", "t", "i</w>", "<|endoftext|>"}));
    // The "t" of "ti" is byte 116, so its ID is 116 - 33 = 83; the closing "i" is byte 105, so 256
    // + 72 = 328. No merge joins that pair, while "The" is lowercased and goes through "th" to the
    // merged token 514.
    EXPECT_EQ(tokenized.tokenIDs, (std::vector<std::int64_t>{515, 514, 512, 83, 328, 516}));
}

TEST(ClipVocabularyMaking, RefusesAVocabularyTextThatIsNotOne) {
    struct Case {
        const char* why;
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {"no line past the version", "#version: 0.2", "only one line"},
        {"fewer merges than asked", "#version: 0.2\na b\n", "has 1 merges, not 3"},
        {"a line that is not a pair", "#version: 0.2\na b\nabc\nc d\n", "line 3 of the vocabulary text is not a pair"},
        {"three pieces", "#version: 0.2\na b c\nb c\nc d\n", "not a pair"},
        {"an empty line", "#version: 0.2\na b\n\nc d\n", "not a pair"},
        {"a merge repeated", "#version: 0.2\na b\nc d\na b\n", "the token \"ab\" occurs twice"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.why);
        EXPECT_NE(clipDerivationFailure(test.text, 3).find(test.message), std::string::npos)
            << clipDerivationFailure(test.text, 3);
    }
}

// The files the build made from the published vocabulary, where it could fetch it.
TEST(BuiltClipTokenizer, GivesCLIPsTokenIDs) {
    const std::filesystem::path folder = KAVRO_CLIP_TOKENIZER_DIR;
    if (!std::filesystem::exists(folder / "vocab.json") || !std::filesystem::exists(folder / "merges.txt"))
        GTEST_SKIP() << "the CLIP tokenizer files were not built in " << folder.string()
                     << " (the build could not fetch the vocabulary, or KAVRO_FETCH_CLIP_VOCABULARY is off)";
    const StableDiffusion::BPETokenizer tokenizer(folder / "merges.txt", folder / "vocab.json", "<|endoftext|>");
    // 512 byte symbols, 48894 merges and 2 special tokens make 49408, which puts the special
    // tokens at 49406 and 49407.
    EXPECT_EQ(tokenizer.vocabulary().size(), 49408u);
    // Counted in the file: the tokenizer's table joins pairs that are canonically equivalent.
    const std::string merges = readClipText(folder / "merges.txt");
    EXPECT_EQ(merges.rfind("#version: 0.2\n", 0), 0u);
    // One newline for the version line and one for each merge, the last merge included.
    EXPECT_EQ(std::count(merges.begin(), merges.end(), '\n'), 1 + 48894);
    EXPECT_EQ(tokenizer.tokenID("!"), 0);
    EXPECT_EQ(tokenizer.tokenID("!</w>"), 256);
    EXPECT_EQ(tokenizer.tokenID("<|startoftext|>"), 49406);
    EXPECT_EQ(tokenizer.tokenID("<|endoftext|>"), 49407);
    struct Case {
        const char* prompt;
        std::vector<std::int64_t> ids;
    };
    for (const Case& test : {
             Case{"a photo of a cat", {49406, 320, 1125, 539, 320, 2368, 49407}},
             Case{"a photo of an astronaut riding a horse on mars",
                  {49406, 320, 1125, 539, 550, 18376, 6765, 320, 4558, 525, 7496, 49407}},
         }) {
        EXPECT_EQ(tokenizer.tokenize(test.prompt).tokenIDs, test.ids) << test.prompt;
    }
    // The licence text has to lie beside the derived files; a missing LICENSE reads as empty and
    // fails here.
    EXPECT_NE(readClipText(folder / "LICENSE").find("Copyright (c) 2021 OpenAI"), std::string::npos);
}
