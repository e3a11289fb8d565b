/*
 * Pins down what the JSON helpers accept, what they write, and how they report bad input. Base64
 * and UUID decoding signal refusal with an empty optional, while numbers, documents and object
 * readers throw JsonCodingError, whose path names the offending key. A text first goes through
 * parseJsonDocument, and JsonField or JsonObjectReader then checks the types, so it can parse well
 * and still be refused as a field.
 */
#include "core/common/JsonCoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Kavro;

namespace {

// Runs the work and returns the path of the JsonCodingError it throws. The marker for no failure
// differs from the expected paths, so a missing error shows up as a mismatch; other exception
// types pass through and fail the test.
std::string failingPath(const std::function<void()>& work)
{
    try {
        work();
    } catch (const JsonCodingError& error) {
        return error.path();
    }
    return "<no failure>";
}

}  // namespace

// Reference: Python's base64.b64decode(text, validate=True) on Debian's python3.
TEST(JsonCodingBase64, MatchesPythonsStrictDecoder)
{
    // An expected nullopt means refusal, which is distinct from an empty QByteArray, the valid
    // result for empty text.
    struct Row {
        const char* text;
        std::optional<QByteArray> expected;
        const char* why;
    };
    // In "QQ==" the two letters give the bits 010000 010000, of which the first eight are "A" and
    // four are left over. "QR==" ends in 010001, so its leftover bits are 0001, and they are
    // ignored.
    const Row rows[] = {
        {"", QByteArray(), "empty text is no bytes"},
        {"QQ==", QByteArray("A"), "two pads"},
        {"QUI=", QByteArray("AB"), "one pad"},
        {"QUJD", QByteArray("ABC"), "no pad"},
        {"+/8=", QByteArray("\xfb\xff", 2), "standard alphabet"},
        {"QR==", QByteArray("A"), "unused bits are not checked, as in Python"},
        {"QQ", std::nullopt, "unpadded (Qt alone would accept it)"},
        {"QQ=", std::nullopt, "short padding"},
        {"QU JD", std::nullopt, "whitespace inside"},
        {"QUJD\n", std::nullopt, "trailing line feed"},
        {"QU=D", std::nullopt, "padding in the middle"},
        {"QQ==QQ==", std::nullopt, "data after padding"},
        {"====", std::nullopt, "padding only"},
        {"Q===", std::nullopt, "three pads"},
        {"-_8=", std::nullopt, "URL-safe alphabet"},
        // Python accepts surplus padding after a full group; no encoder writes it, so we refuse it.
        {"QUJD====", std::nullopt, "surplus padding (stricter than Python)"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(strictBase64Decode(row.text), row.expected) << row.why;
    EXPECT_EQ(base64Text(QByteArray("\xfb\xff", 2)), "+/8=");
}

// Only the 36-character form with hyphens is read, in either letter case. Braces, a urn prefix,
// missing hyphens, a short last group or a non-hex letter give an empty result.
TEST(JsonCodingUuid, EitherCaseInUpperCaseOutNoOtherForms)
{
    const auto uuid = uuidFromText("0f8fad5b-d9cb-469f-a165-70867728950e");
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuidText(*uuid), "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(uuidFromText("0F8FAD5B-D9CB-469F-A165-70867728950E"), uuid);
    for (const char* bad : {"{0f8fad5b-d9cb-469f-a165-70867728950e}", "0f8fad5bd9cb469fa16570867728950e",
                            "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950g",
                            "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", ""})
        EXPECT_FALSE(uuidFromText(bad)) << bad;
}

TEST(JsonCodingNumbers, IntegersAreWholeNumbersInRange)
{
    struct Row {
        const char* json;
        std::optional<std::int64_t> expected;
    };
    // The value decides, not the spelling, so 2.0 and -3e0 are whole numbers, while strings and
    // booleans are not converted. The largest value must not pass through a double, which would
    // round it up to 9223372036854775808, one past the range.
    const Row rows[] = {
        {"2", 2},
        {"2.0", 2},
        {"-3e0", -3},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"2.5", std::nullopt},
        {"\"2\"", std::nullopt},
        {"true", std::nullopt},
        {"9.3e18", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"1e300", std::nullopt},
    };
    for (const Row& row : rows) {
        // Parsing stands outside the EXPECT_THROW, so these texts must all parse and the refusal
        // has to come from the field read.
        const OrderedJson value = parseJsonDocument(std::string_view(row.json));
        if (row.expected)
            EXPECT_EQ(JsonField<std::int64_t>::read(value, "n"), *row.expected) << row.json;
        else
            EXPECT_THROW(JsonField<std::int64_t>::read(value, "n"), JsonCodingError) << row.json;
    }
    // A negative or oversized value is refused rather than wrapped; a plain cast would turn -1
    // into 4294967295.
    EXPECT_THROW(JsonField<std::uint32_t>::read(OrderedJson(-1), "seed"), JsonCodingError);
    EXPECT_THROW(JsonField<std::uint32_t>::read(OrderedJson(4294967296LL), "seed"), JsonCodingError);
    EXPECT_EQ(JsonField<std::uint32_t>::read(OrderedJson(4294967295LL), "seed"), 4294967295u);
}

TEST(JsonCodingNumbers, FloatsWriteTheirShortestTextAndNonFiniteNumbersAreRefused)
{
    // Widened to double, 0.1f is about 0.1000000015, so the writer must choose the shortest
    // decimal that reads back as the same float.
    EXPECT_EQ(compactJsonText(JsonField<float>::write(0.1f, "g")), "0.1");
    EXPECT_EQ(compactJsonText(JsonField<float>::write(7.5f, "g")), "7.5");
    // Covers both ends of the positive float range. 16777217 is 2^24 + 1, which a float cannot
    // hold, so the literal is already rounded before it is written.
    for (float f : {0.1f, 1.0f / 3.0f, 16777217.0f, std::numeric_limits<float>::denorm_min(),
                    std::numeric_limits<float>::max()})
        EXPECT_EQ(JsonField<float>::read(parseJsonDocument(compactJsonText(JsonField<float>::write(f, "g"))), "g"), f);
    // 1e39 fits a double but exceeds the largest float, about 3.4e38, so narrowing it would give
    // infinity.
    EXPECT_THROW(JsonField<float>::read(OrderedJson(1e39), "g"), JsonCodingError);

    JsonObjectWriter writer;
    EXPECT_EQ(failingPath([&] { writer.put("interval", std::nan("")); }), "interval");
    EXPECT_EQ(failingPath([&] { writer.put("g", std::numeric_limits<float>::infinity()); }), "g");
    // The width 1 is fine, so the path points at index 1, the height.
    EXPECT_EQ(failingPath([&] { writer.put("size", QSizeF(1, INFINITY)); }), "size[1]");
}

TEST(JsonCodingDocuments, BadInputFailsWithAReasonNeverACrash)
{
    // Nesting this deep could exhaust the stack of a recursive parser. The version with matching
    // closing brackets is well-formed, so only a depth limit can refuse it.
    const std::string deep(100'000, '[');
    for (const std::string& text : {std::string(), std::string("{"), std::string("{\"a\":1} x"), std::string("nul"),
                                    std::string("{\"a\":\"\xff\xfe\"}"), std::string("[1e400]"), deep,
                                    deep + std::string(100'000, ']')})
        EXPECT_THROW(parseJsonDocument(text), JsonCodingError) << text.substr(0, 20);
    // Deep but allowed.
    EXPECT_NO_THROW(parseJsonDocument(std::string(200, '[') + std::string(200, ']')));
    // Brackets inside strings do not count as nesting.
    EXPECT_NO_THROW(parseJsonDocument("{\"a\":\"" + std::string(1000, '[') + "\"}"));
}

TEST(JsonCodingReader, ErrorsNameTheKeyPath)
{
    const OrderedJson json = parseJsonDocument(std::string_view(R"({"a":{"b":[1,{"c":"x"}]},"n":null})"));
    const JsonObjectReader reader(json);
    EXPECT_EQ(failingPath([&] { reader.required<bool>("missing"); }), "missing");
    EXPECT_EQ(failingPath([&] { reader.required<bool>("n"); }), "n");
    // Null counts as absent for an optional field, whereas required fails on it just as on a
    // missing key.
    EXPECT_FALSE(reader.optional<bool>("n"));
    // Each level passes its path on: "a", then "a.b", then the element index. Element 0 is the
    // number 1 and not an object, so the failure comes there, and the wrongly typed "c" in element
    // 1 is never reached.
    EXPECT_EQ(failingPath([&] {
                  reader.requiredObject("a", [](const JsonObjectReader& a) {
                      a.requiredArray("b", [](const OrderedJson& element, const std::string& path) {
                          JsonObjectReader(element, path).required<std::int64_t>("c");
                      });
                      return 0;
                  });
              }),
              "a.b[0]");
    EXPECT_EQ(failingPath([&] { JsonField<QSizeF>::read(OrderedJson::array({1, "2"}), "s"); }), "s[1]");
}
