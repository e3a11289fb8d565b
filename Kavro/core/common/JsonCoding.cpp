/*
 * Turns JSON text into typed values and back, refusing values of the wrong type or range. Text
 * passes a depth scan, then nlohmann's parser, whose parse and range exceptions become
 * JsonCodingError. JsonObjectReader looks keys up in the resulting tree, and the JsonField
 * specialisations convert what it finds. Narrower types build on wider ones: uint32 reads through
 * int64, float through double, UUIDs and bytes through std::string. Each read is handed its key
 * path, so a failure deep in a nested record can name its place.
 */
#include "core/common/JsonCoding.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace Kavro {

// The base class is initialised before the members, so the message is built while `path` and
// `reason` still hold their text; only then are they moved. Path "modelId" with reason "not a UUID
// text" reads: "modelId": not a UUID text.
JsonCodingError::JsonCodingError(std::string path, std::string reason)
    : std::runtime_error(path.empty() ? reason : "\"" + path + "\": " + reason), path_(std::move(path)),
      reason_(std::move(reason))
{
}

namespace {

// Deepest nesting of arrays and objects, counted outside strings, stopping early past `limit`.
int nestingDepth(std::string_view text, int limit)
{
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        // Brackets inside strings do not nest. A backslash shields the one character after it, so
        // an escaped quote does not end the string and a doubled backslash does not shield the
        // quote that follows.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            // Stops at the first bracket past the limit, so the result is then limit + 1 and not
            // the true depth.
            if (deepest > limit)
                return deepest;
        } else if (c == ']' || c == '}') {
            // Closers are not matched with their openers, and a stray one can take the depth below
            // zero; the parser rejects such text at that byte anyway.
            --depth;
        }
    }
    return deepest;
}

// nlohmann::json and OrderedJson share one value_t.
const char* typeName(const nlohmann::json::value_t type)
{
    using Type = nlohmann::json::value_t;
    // The wording completes "expected ..., found ..."; signed, unsigned and floating numbers share
    // the default case.
    switch (type) {
    case Type::null: return "null";
    case Type::object: return "an object";
    case Type::array: return "an array";
    case Type::string: return "a string";
    case Type::boolean: return "a Boolean";
    case Type::binary: return "binary data";
    case Type::discarded: return "nothing";
    default: return "a number";
    }
}

template <class AnyJson>
const char* typeName(const AnyJson& value)
{
    return typeName(value.type());
}

[[noreturn]] void wrongType(const OrderedJson& value, const std::string& path, const char* expected)
{
    throw JsonCodingError(path, std::string("expected ") + expected + ", found " + typeName(value));
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

OrderedJson parseJsonDocument(std::string_view text) { return parseJsonDocument(text, nullptr); }

OrderedJson parseJsonDocument(std::string_view text, const OrderedJson::parser_callback_t& callback)
{
    // Must come before the parse, since the parser would otherwise build the whole deep tree
    // first.
    if (nestingDepth(text, maximumJsonDepth) > maximumJsonDepth)
        throw JsonCodingError({}, "JSON nested deeper than " + std::to_string(maximumJsonDepth) + " levels");
    try {
        return OrderedJson::parse(text.begin(), text.end(), callback);
    } catch (const OrderedJson::parse_error& error) {
        // The parser's own message quotes the input, which may be anything; keep the position only.
        throw JsonCodingError({}, "invalid JSON at byte " + std::to_string(error.byte));
    } catch (const OrderedJson::out_of_range&) {
        throw JsonCodingError({}, "a number beyond the range of a double");
    }
}

std::string compactJsonText(const OrderedJson& value)
{
    try {
        // dump() checks strings as it writes and throws type_error on bytes that are not UTF-8.
        return value.dump();
    } catch (const OrderedJson::type_error&) {
        throw JsonCodingError({}, "a string is not valid UTF-8");
    }
}

std::optional<QByteArray> strictBase64Decode(std::string_view text)
{
    // One pass that checks and decodes: images in documents run to megabytes of Base64.
    static constexpr auto sextets = [] {
        std::array<std::int8_t, 256> table{};
        // Every byte outside the alphabet, "=" included, maps to -1, which the decoding loop
        // relies on to spot bad input.
        table.fill(-1);
        for (int i = 0; i < 26; ++i) {
            table['A' + i] = std::int8_t(i);
            table['a' + i] = std::int8_t(26 + i);
        }
        for (int i = 0; i < 10; ++i)
            table['0' + i] = std::int8_t(52 + i);
        table['+'] = 62;
        table['/'] = 63;
        return table;
    }();
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    // The length is a multiple of four here, so text that is not empty has at least four
    // characters and looking two back stays inside it.
    if (!text.empty() && text.back() == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    // Each group of four characters gives three bytes, less the padding: "TWE=" gives 4 / 4 * 3 -
    // 1 = 2. The buffer starts uninitialised, and the loop writes exactly this many bytes.
    QByteArray bytes(qsizetype(text.size() / 4 * 3 - padding), Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t groups = text.size() / 4;
    for (std::size_t group = 0; group < groups; ++group, in += 4) {
        const bool last = group + 1 == groups;
        const int a = sextets[in[0]];
        const int b = sextets[in[1]];
        // Padding counts as zero bits only at the end of the last group. An "=" anywhere else is
        // looked up, gives -1 and refuses the text.
        const int c = last && padding == 2 ? 0 : sextets[in[2]];
        const int d = last && padding >= 1 ? 0 : sextets[in[3]];
        // One -1 among the four sets the sign bit of the combined value, so a single test covers
        // all of them. It must precede the shifts, which would turn -1 into stray bits.
        if ((a | b | c | d) < 0)
            return std::nullopt;
        // Four 6-bit values form 24 bits. For "TWE=" they are 19, 22, 4 and 0, giving 0x4D6100;
        // the first two bytes, 0x4D and 0x61, are "Ma", and the third is not written.
        const std::uint32_t value = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | std::uint32_t(d);
        *out++ = static_cast<unsigned char>(value >> 16);
        if (!last || padding < 2)
            *out++ = static_cast<unsigned char>(value >> 8);
        if (!last || padding < 1)
            *out++ = static_cast<unsigned char>(value);
    }
    return bytes;
}

std::string base64Text(const QByteArray& bytes) { return bytes.toBase64().toStdString(); }

std::optional<QUuid> uuidFromText(std::string_view text)
{
    // The shape is checked by hand because QUuid::fromString also takes other forms, such as text
    // in braces.
    if (text.size() != 36)
        return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHexDigit(text[i]))
            return std::nullopt;
    }
    return QUuid::fromString(QLatin1String(text.data(), qsizetype(text.size())));
}

std::string uuidText(const QUuid& uuid) { return uuid.toString(QUuid::WithoutBraces).toUpper().toStdString(); }

// Prints the float's shortest digits and reads them back as a double: 0.1f becomes "0.1" and then
// the double 0.1, where a plain widening would keep the float's rounding error. Values that are
// not finite pass through unchanged.
double shortestDoubleForFloat(float value)
{
    if (!std::isfinite(value))
        return value;
    char text[32];
    // to_chars writes no terminator, but strtod needs one, so the buffer must have a byte to spare
    // after the digits.
    const auto result = std::to_chars(text, text + sizeof text, value);
    *result.ptr = '\0';
    return std::strtod(text, nullptr);
}

// An empty parent gives the bare key, so top-level paths have no leading dot: "" and "modelId"
// give "modelId", "jobs[2]" and "createTime" give "jobs[2].createTime".
std::string jsonKeyPath(std::string_view parent, std::string_view key)
{
    std::string path(parent);
    if (!path.empty())
        path += '.';
    path += key;
    return path;
}

std::string jsonIndexPath(std::string_view parent, std::size_t index)
{
    return std::string(parent) + "[" + std::to_string(index) + "]";
}

bool JsonField<bool>::read(const OrderedJson& value, const std::string& path)
{
    if (!value.is_boolean())
        wrongType(value, path, "true or false");
    return value.get<bool>();
}

std::int64_t JsonField<std::int64_t>::read(const OrderedJson& value, const std::string& path)
{
    // is_number_integer() is true for both integer kinds, and the parser stores non-negative
    // literals as unsigned. Only signed values return here; unsigned ones need the range check
    // below.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            throw JsonCodingError(path, "integer out of the 64-bit range");
        return std::int64_t(unsignedValue);
    }
    if (value.is_number_float()) {
        // The lower bound, -2^63, fits an int64 and is included; 2^63 does not fit and is
        // excluded. Testing for "not inside" also refuses NaN, for which both comparisons are
        // false.
        const double number = value.get<double>();
        // Checked before converting: a double outside the range is undefined behaviour to cast.
        if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0))
            throw JsonCodingError(path, "integer out of the 64-bit range");
        if (std::trunc(number) != number)
            throw JsonCodingError(path, "expected a whole number");
        return std::int64_t(number);
    }
    wrongType(value, path, "an integer");
}

std::uint32_t JsonField<std::uint32_t>::read(const OrderedJson& value, const std::string& path)
{
    // Reading through int64 first means 2.0 is accepted here too, and a negative number or one
    // above 32 bits is still intact when the range is tested.
    const std::int64_t number = JsonField<std::int64_t>::read(value, path);
    if (number < 0 || number > std::int64_t(std::numeric_limits<std::uint32_t>::max()))
        throw JsonCodingError(path, "integer out of the range 0...4294967295");
    return std::uint32_t(number);
}

double JsonField<double>::read(const OrderedJson& value, const std::string& path)
{
    if (!value.is_number())
        wrongType(value, path, "a number");
    const double number = value.get<double>();
    // A literal beyond the double range parses as infinity; no record can hold or write one.
    if (!std::isfinite(number))
        throw JsonCodingError(path, "not a finite number");
    return number;
}

OrderedJson JsonField<double>::write(double value, const std::string& path)
{
    if (!std::isfinite(value))
        throw JsonCodingError(path, "a number that is not finite cannot be written");
    return value;
}

float JsonField<float>::read(const OrderedJson& value, const std::string& path)
{
    const double number = JsonField<double>::read(value, path);
    // From here on the value rounds to infinity (and converting it would be undefined behaviour).
    if (std::fabs(number) >= 0x1.ffffffp+127)
        throw JsonCodingError(path, "number out of the 32-bit float range");
    return float(number);
}

OrderedJson JsonField<float>::write(float value, const std::string& path)
{
    // Checked before the conversion below, which would hand an infinity or NaN straight back.
    if (!std::isfinite(value))
        throw JsonCodingError(path, "a number that is not finite cannot be written");
    return shortestDoubleForFloat(value);
}

QString JsonField<QString>::read(const OrderedJson& value, const std::string& path)
{
    return QString::fromStdString(JsonField<std::string>::read(value, path));
}

std::string JsonField<std::string>::read(const OrderedJson& value, const std::string& path)
{
    if (!value.is_string())
        wrongType(value, path, "a string");
    return value.get_ref<const std::string&>();
}

QUuid JsonField<QUuid>::read(const OrderedJson& value, const std::string& path)
{
    // Two failures stay apart: a value that is no string fails in the inner read, a string of the
    // wrong shape fails here, both under the same path.
    const auto uuid = uuidFromText(JsonField<std::string>::read(value, path));
    if (!uuid)
        throw JsonCodingError(path, "not a UUID text");
    return *uuid;
}

QByteArray JsonField<QByteArray>::read(const OrderedJson& value, const std::string& path)
{
    const auto bytes = strictBase64Decode(JsonField<std::string>::read(value, path));
    if (!bytes)
        throw JsonCodingError(path, "not padded Base64 text");
    return *bytes;
}

QSizeF JsonField<QSizeF>::read(const OrderedJson& value, const std::string& path)
{
    // The length must be exactly two. A bad element is then reported under its own index, such as
    // "size[1]" for the height.
    if (!value.is_array() || value.size() != 2)
        throw JsonCodingError(path, "expected a size [width, height]");
    return QSizeF(JsonField<double>::read(value[0], jsonIndexPath(path, 0)),
                  JsonField<double>::read(value[1], jsonIndexPath(path, 1)));
}

OrderedJson JsonField<QSizeF>::write(const QSizeF& value, const std::string& path)
{
    return OrderedJson::array({JsonField<double>::write(value.width(), jsonIndexPath(path, 0)),
                               JsonField<double>::write(value.height(), jsonIndexPath(path, 1))});
}

// The reader keeps a reference, not a copy, so the JSON value must outlive it. The type check uses
// `path_` because the parameter has already been moved from.
JsonObjectReader::JsonObjectReader(const OrderedJson& value, std::string path) : object_(value), path_(std::move(path))
{
    if (!value.is_object())
        wrongType(value, path_, "an object");
}

// Null counts as missing here; required() asks the object again to word its error for each case.
// The pointer leads into the caller's JSON and lasts no longer than that value.
const OrderedJson* JsonObjectReader::find(std::string_view key) const
{
    const auto found = object_.find(std::string(key));
    if (found == object_.end() || found->is_null())
        return nullptr;
    return &*found;
}

}  // namespace Kavro
