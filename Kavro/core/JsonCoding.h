#pragma once

// Strict reads of JSON records: each value must be there, non-null and of the expected kind, and
// every error names the key it is about. Records decode through these so that a stored or
// received value of the wrong kind never turns into a silent default.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Kavro {

class JsonCodingError : public std::runtime_error {
public:
    JsonCodingError(std::string key, const std::string& problem);

    // The key the error is about; empty when it concerns the record as a whole.
    const std::string& key() const { return key_; }

private:
    std::string key_;
};

namespace JsonCoding {

using Json = nlohmann::json;

// Parses text; broken JSON is an error that names `what` (the record or value being read).
Json parse(std::string_view text, std::string_view what);

// The value must be a JSON object; `what` names the record in the error.
const Json& requireObject(const Json& value, std::string_view what);

// The value under `key`: absent and null both give nullptr.
const Json* optionalValue(const Json& object, std::string_view key);
// The value under `key`; missing or null is an error.
const Json& requireValue(const Json& object, std::string_view key);

std::string requireString(const Json& object, std::string_view key);
bool requireBool(const Json& object, std::string_view key);
// Any JSON number that is finite.
double requireDouble(const Json& object, std::string_view key);
// A JSON integer within the range of int64 (1.0 is not an integer).
std::int64_t requireInteger(const Json& object, std::string_view key);
const Json& requireArray(const Json& object, std::string_view key);

// Absent or null: nullopt; present with another kind: an error.
std::optional<std::string> optionalString(const Json& object, std::string_view key);
std::optional<bool> optionalBool(const Json& object, std::string_view key);
std::optional<double> optionalDouble(const Json& object, std::string_view key);
std::optional<std::int64_t> optionalInteger(const Json& object, std::string_view key);

// A double written the way the platform's encoder writes it: integral values without a fraction
// (768, not 768.0), others in their shortest round-trip form.
template <class AnyJson>
AnyJson number(double value)
{
    if (value == static_cast<double>(static_cast<std::int64_t>(value)) && value > -9.0e15 && value < 9.0e15)
        return AnyJson(static_cast<std::int64_t>(value));
    return AnyJson(value);
}

}  // namespace JsonCoding
}  // namespace Kavro
