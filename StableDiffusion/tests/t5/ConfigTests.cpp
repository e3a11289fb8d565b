/*
 * Checks how tokenizer settings are read from JSON: a key is found as written or in its snake_case
 * form, and a typed read is absent when the value is of another kind. The lookup cases query a
 * Config built in memory. The last case writes small files and loads them back, since the
 * exception type depends on how a file fails.
 */
#include <StableDiffusion/TokenizerConfig.h>

#include <testsupport/ModelFolder.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace StableDiffusion;

namespace {

Config config(const char* json) { return Config(nlohmann::json::parse(json)); }

void write(const std::filesystem::path& file, const std::string& contents) {
    std::ofstream(file, std::ios::binary) << contents;
}

}  // namespace

TEST(Config, SnakeCaseForms) {
    struct Row { const char* name; const char* snake; };
    const Row rows[] = {
        {"unkId", "unk_id"},
        {"cleanUpTokenizationSpaces", "clean_up_tokenization_spaces"},
        {"preTokenizer", "pre_tokenizer"},
        {"ABCd", "abcd"},       // a run of capitals: one "_" before its first letter only, none at the start
        {"xHTTPServer", "x_httpserver"},
        {"plain", "plain"},
        {"\u01C5x", "\u01C6x"},  // title-case letter Dž counts as upper case
    };
    for (const auto& row : rows) EXPECT_EQ(snakeCased(row.name), row.snake) << row.name;
}

TEST(Config, MemberLookupPrefersTheNameAsWritten) {
    // Both spellings are present with different values, so 1 rather than 2 shows that the exact
    // name wins over the snake_case form.
    const Config c = config(R"({"unkId": 1, "unk_id": 2, "eos_token": "</s>", "model": {"type": "Unigram"}})");
    EXPECT_EQ(c.intMember("unkId"), 1);
    EXPECT_EQ(c.stringMember("eosToken"), "</s>");  // found through its snake_case form
    EXPECT_EQ(c.member("model")->stringMember("type"), "Unigram");
    EXPECT_FALSE(c.member("missing"));
}

TEST(Config, TypedReadsAreAbsentForOtherKinds) {
    const Config c = config(R"({"n": null, "digits": "12", "half": 2.5, "whole": 3.0, "flag": true,
                                "list": [{"a": 1}, 7], "big": 18446744073709551615})");
    const Config null = *c.member("n");
    // A JSON null still counts as a present member: the lookup yields a Config around it, and it
    // is the typed reads that come back absent.
    EXPECT_NE(null.value(), nullptr);
    EXPECT_FALSE(null.intValue());
    EXPECT_FALSE(null.boolValue());
    EXPECT_FALSE(null.stringValue());
    EXPECT_FALSE(null.arrayValue());
    EXPECT_FALSE(null.tokenValue());

    EXPECT_FALSE(c.intMember("digits"));
    EXPECT_FALSE(c.intMember("half"));
    // A floating-point number reads as an integer when it has no fraction, so 3.0 gives 3 while
    // 2.5 above is absent.
    EXPECT_EQ(c.intMember("whole"), 3);
    EXPECT_FALSE(c.intMember("big"));   // beyond the signed range
    EXPECT_FALSE(c.intMember("flag"));  // Booleans are not numbers
    EXPECT_FALSE(c.boolMember("whole"));
    EXPECT_FALSE(c.member("digits")->tokenValue());  // parsed JSON never holds a token pair

    const auto list = c.arrayMember("list");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].intMember("a"), 1);
    EXPECT_EQ((*list)[1].intValue(), 7);  // a non-object element is wrapped, not lost
}

TEST(Config, TokenPairsComeOnlyFromMemory) {
    // The second argument adds token pairs by name next to the JSON object, which is empty here,
    // so sep can come from nowhere else.
    const Config c(nlohmann::json::object(), {{"sep", {2, "</s>"}}});
    const auto sep = c.member("sep");
    ASSERT_TRUE(sep);
    EXPECT_EQ(sep->tokenValue(), (Config::TokenPair{2, "</s>"}));
    EXPECT_FALSE(sep->stringValue());
}

TEST(Config, LoadJSONConfig) {
    testsupport::TemporaryDirectory dir;
    write(dir / "object.json", R"({"eos_token": "</s>"})");
    write(dir / "array.json", "[1, 2]");
    write(dir / "empty.json", "");
    write(dir / "number.json", "42");

    EXPECT_EQ(loadJSONConfig(dir / "object.json").stringMember("eosToken"), "</s>");
    try {
        loadJSONConfig(dir / "array.json");
        FAIL() << "an array at the top level must be refused";
    } catch (const TokenizerError& e) {
        EXPECT_EQ(e.kind(), TokenizerError::Kind::malformedVocab);
    }
    EXPECT_THROW(loadJSONConfig(dir / "empty.json"), nlohmann::json::parse_error);
    // 42 is valid JSON by itself, yet a bare number is reported as a parse error, unlike the array
    // above.
    EXPECT_THROW(loadJSONConfig(dir / "number.json"), nlohmann::json::parse_error);
    EXPECT_THROW(loadJSONConfig(dir / "missing.json"), std::filesystem::filesystem_error);

    // Past the nesting limit, and files that are no files: refused without waiting or recursing.
    write(dir / "limit.json", "{\"a\": " + std::string(255, '[') + std::string(255, ']') + "}");
    // The enclosing object adds one level: 256 levels in limit.json still load, 257 here are
    // refused.
    write(dir / "deep.json", "{\"a\": " + std::string(256, '[') + std::string(256, ']') + "}");
    // Opening a FIFO for reading blocks until a writer appears, and /dev/zero never ends, so a
    // loader that simply opened and read these would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir / "zero.json");
    EXPECT_NO_THROW(loadJSONConfig(dir / "limit.json"));
    EXPECT_THROW(loadJSONConfig(dir / "deep.json"), nlohmann::json::parse_error);
    EXPECT_THROW(loadJSONConfig(dir / "fifo.json"), std::filesystem::filesystem_error);
    EXPECT_THROW(loadJSONConfig(dir / "zero.json"), std::filesystem::filesystem_error);
}
