/*
 * Reads typed values out of JSON objects and throws JsonCodingError when one does not fit. The
 * require functions go through requireValue, which settles presence and null, and then check the
 * kind before converting. The optional functions first ask optionalValue whether there is anything
 * to read, then hand over to the matching require function, so both families apply the same kind
 * and range rules.
 */
#include "core/JsonCoding.h"

#include <cmath>
#include <limits>

namespace Kavro {

JsonCodingError::JsonCodingError(std::string key, const std::string& problem)
    : std::runtime_error(key.empty() ? problem : "\"" + key + "\": " + problem), key_(std::move(key))
{
}

namespace JsonCoding {
namespace {

const char* kindName(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    // The three number types share one name, so asking for an integer and finding 1.5 reads
    // "expected an integer, found a number".
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    default: return "an unsupported value";
    }
}

[[noreturn]] void wrongKind(std::string_view key, const char* expected, const Json& found)
{
    throw JsonCodingError(std::string(key), std::string("expected ") + expected + ", found " + kindName(found));
}

}  // namespace

Json parse(std::string_view text, std::string_view what)
{
    // With exceptions off, the parser reports broken or empty text as a discarded value, so
    // callers have only JsonCodingError to catch.
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded())
        throw JsonCodingError("", std::string(what) + " is not valid JSON");
    return parsed;
}

const Json& requireObject(const Json& value, std::string_view what)
{
    if (!value.is_object())
        throw JsonCodingError("", std::string(what) + ": expected an object, found " + kindName(value));
    return value;
}

const Json* optionalValue(const Json& object, std::string_view key)
{
    // Even an optional read fails on a non-object: having nowhere to look is different from an
    // absent key.
    if (!object.is_object())
        throw JsonCodingError(std::string(key), std::string("read from ") + kindName(object) + ", not an object");
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return nullptr;
    // Points into the object itself, so it is valid only while the object lives and the entry
    // stays in place.
    return &*found;
}

const Json& requireValue(const Json& object, std::string_view key)
{
    if (!object.is_object())
        throw JsonCodingError(std::string(key), std::string("read from ") + kindName(object) + ", not an object");
    const auto found = object.find(key);
    // Missing and null are reported apart, unlike in optionalValue, so the message tells which one
    // occurred.
    if (found == object.end())
        throw JsonCodingError(std::string(key), "missing");
    if (found->is_null())
        throw JsonCodingError(std::string(key), "null");
    return *found;
}

std::string requireString(const Json& object, std::string_view key)
{
    const Json& value = requireValue(object, key);
    if (!value.is_string())
        wrongKind(key, "a string", value);
    return value.get<std::string>();
}

bool requireBool(const Json& object, std::string_view key)
{
    const Json& value = requireValue(object, key);
    if (!value.is_boolean())
        wrongKind(key, "a boolean", value);
    return value.get<bool>();
}

double requireDouble(const Json& object, std::string_view key)
{
    const Json& value = requireValue(object, key);
    if (!value.is_number())
        wrongKind(key, "a number", value);
    const double number = value.get<double>();
    // JSON text cannot spell NaN or infinity, but a value built in code can hold them.
    if (!std::isfinite(number))
        throw JsonCodingError(std::string(key), "not a finite number");
    return number;
}

std::int64_t requireInteger(const Json& object, std::string_view key)
{
    const Json& value = requireValue(object, key);
    // The parser stores non-negative integers as unsigned, so 7 takes this branch and -7 the one
    // below. The limit is checked before the cast: 9223372036854775808 is an error, not a negative
    // number.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw JsonCodingError(std::string(key), "integer out of range");
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    // Floating-point values stop here even when they are whole, and so do integers too large for
    // 64 bits, which the parser keeps as floating point.
    if (!value.is_number_integer())
        wrongKind(key, "an integer", value);
    return value.get<std::int64_t>();
}

const Json& requireArray(const Json& object, std::string_view key)
{
    const Json& value = requireValue(object, key);
    if (!value.is_array())
        wrongKind(key, "an array", value);
    return value;
}

std::optional<std::string> optionalString(const Json& object, std::string_view key)
{
    // This tests only for presence. For a string field, null gives nullopt, while 5 passes this
    // test and then throws in requireString.
    if (!optionalValue(object, key))
        return std::nullopt;
    return requireString(object, key);
}

std::optional<bool> optionalBool(const Json& object, std::string_view key)
{
    // The pointer is tested, not the value behind it, so a stored false comes back as an optional
    // holding false.
    if (!optionalValue(object, key))
        return std::nullopt;
    return requireBool(object, key);
}

std::optional<double> optionalDouble(const Json& object, std::string_view key)
{
    if (!optionalValue(object, key))
        return std::nullopt;
    return requireDouble(object, key);
}

std::optional<std::int64_t> optionalInteger(const Json& object, std::string_view key)
{
    if (!optionalValue(object, key))
        return std::nullopt;
    return requireInteger(object, key);
}

}  // namespace JsonCoding
}  // namespace Kavro
