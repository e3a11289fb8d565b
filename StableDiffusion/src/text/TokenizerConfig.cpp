/*
 * Holds configuration read from JSON and answers typed questions about it by key. loadJSONConfig()
 * reads and checks a file, and the resulting Config hands out nested Configs through member(). A
 * JSON value that is not an object is wrapped in one under the key "value", which the typed
 * getters read, so scalars and subtrees share one type. A lookup that fails or finds another type
 * gives an empty optional, while an unusable file or root throws. The last part builds batch
 * lookups from single-item ones.
 */
#include <StableDiffusion/TokenizerConfig.h>

#include "runtime/StoredFile.h"
#include "text/Unicode.h"

#include <unicode/uchar.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

namespace StableDiffusion {

namespace {

std::string describe(TokenizerError::Kind kind, const std::string& payload) {
    switch (kind) {
        case TokenizerError::Kind::unsupportedTokenizer: return "unsupported tokenizer: " + payload;
        case TokenizerError::Kind::tooLong: return "text too long for the tokenizer: " + payload;
        case TokenizerError::Kind::missingConfig: return "tokenizer configuration missing";
        case TokenizerError::Kind::missingTokenizerClassInConfig:
            return "tokenizer class missing from the configuration";
        case TokenizerError::Kind::missingVocab: return "tokenizer vocabulary missing";
        case TokenizerError::Kind::malformedVocab: return "tokenizer vocabulary malformed";
    }
    return "tokenizer error";
}

// Title case counts as upper case, so a digraph letter such as U+01C5 also starts a new word in
// snakeCased().
bool isUpperCaseLetter(char32_t scalar) {
    const auto type = u_charType(static_cast<UChar32>(scalar));
    return type == U_UPPERCASE_LETTER || type == U_TITLECASE_LETTER;
}

// The pointer refers into `object` and is valid only while that lives. Null means the key is
// absent; a key holding JSON null gives a non-null pointer.
const Config::JSON* find(const Config::JSON& object, const std::string& key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

// The base class is initialized first, so describe() reads the payload before it is moved into the
// member.
TokenizerError::TokenizerError(Kind kind, std::string payload)
    : std::runtime_error(describe(kind, payload)), kind_(kind), payload_(std::move(payload)) {}

// ---------------------------------------------------------------------------------------------
// Config

Config::Config() : Config(JSON::object()) {}

// Rejecting other roots here lets the lookups treat dictionary_ as an object without checking
// again.
Config::Config(JSON dictionary, std::map<std::string, TokenPair> tokenPairs) {
    if (!dictionary.is_object()) throw std::invalid_argument("a configuration must be a JSON object");
    dictionary_ = std::make_shared<const JSON>(std::move(dictionary));
    tokenPairs_ = std::make_shared<const std::map<std::string, TokenPair>>(std::move(tokenPairs));
}

std::string snakeCased(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 4);
    bool previousUpper = false;
    bool first = true;
    forEachScalar(name, [&](const ScalarSpan& span) {
        const bool upper = isUpperCaseLetter(span.scalar);
        if (upper) {
            // An underscore goes only before the first capital of a run: "addPrefixSpace" gives
            // "add_prefix_space" and "unkID" gives "unk_id", but "BOSToken" gives "bostoken".
            if (!first && !previousUpper) out += '_';
            appendUTF8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(span.scalar))));
        } else {
            out.append(name.substr(span.offset, span.length));
        }
        previousUpper = upper;
        first = false;
    });
    return out;
}

// The exact spelling is tried before the snake-case one, so "modelType" falls back to "model_type"
// only when "modelType" itself is in neither store.
std::optional<Config> Config::member(std::string_view name) const {
    std::string key(name);
    bool present = find(*dictionary_, key) || tokenPairs_->count(key);
    if (!present) {
        key = snakeCased(name);
        present = find(*dictionary_, key) || tokenPairs_->count(key);
    }
    if (!present) return std::nullopt;

    // Token pairs win when both stores have the key. The pair is filed under "value" in the pair
    // map, so tokenValue() sees it and value() does not.
    if (const auto pair = tokenPairs_->find(key); pair != tokenPairs_->end()) {
        return Config(JSON::object(), {{"value", pair->second}});
    }
    const JSON& value = *find(*dictionary_, key);
    // An object is used as it stands, so if it has a "value" key of its own, the typed getters
    // read that.
    if (value.is_object()) return Config(value);
    return Config(JSON{{"value", value}});
}

const Config::JSON* Config::value() const { return find(*dictionary_, "value"); }

std::optional<std::int64_t> Config::intValue() const {
    const JSON* v = value();
    if (!v) return std::nullopt;
    // is_number_integer() is also true for unsigned numbers, which need the range test below.
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_float()) {
        // 3.0 is an integer; 2.5 and anything beyond the 64-bit range are not.
        const double d = v->get<double>();
        // The upper bound is exclusive: 2^63 - 1 has no exact double and would round to 2^63,
        // whose conversion is undefined. The lower bound, -2^63, is exact and allowed.
        if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<bool> Config::boolValue() const {
    const JSON* v = value();
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::string> Config::stringValue() const {
    const JSON* v = value();
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// Elements are wrapped by the same rule as in member(). An empty array gives an empty vector,
// distinct from the empty optional for a non-array.
std::optional<std::vector<Config>> Config::arrayValue() const {
    const JSON* v = value();
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<Config> elements;
    elements.reserve(v->size());
    for (const JSON& element : *v) {
        elements.push_back(element.is_object() ? Config(element) : Config(JSON{{"value", element}}));
    }
    return elements;
}

std::optional<Config::TokenPair> Config::tokenValue() const {
    const auto it = tokenPairs_->find("value");
    if (it == tokenPairs_->end()) return std::nullopt;
    return it->second;
}

// An absent key and a value of the wrong type look the same to the caller, here and in the three
// methods below.
std::optional<std::int64_t> Config::intMember(std::string_view name) const {
    auto m = member(name);
    return m ? m->intValue() : std::nullopt;
}
std::optional<bool> Config::boolMember(std::string_view name) const {
    auto m = member(name);
    return m ? m->boolValue() : std::nullopt;
}
std::optional<std::string> Config::stringMember(std::string_view name) const {
    auto m = member(name);
    return m ? m->stringValue() : std::nullopt;
}
std::optional<std::vector<Config>> Config::arrayMember(std::string_view name) const {
    auto m = member(name);
    return m ? m->arrayValue() : std::nullopt;
}

Config loadJSONConfig(const std::filesystem::path& file) {
    // tokenizer.json files run to a few megabytes.
    constexpr std::uint64_t maximumTokenizerFileSize = 256 * 1024 * 1024;
    std::string contents;
    try {
        contents = readRegularFile(file, maximumTokenizerFileSize);
    } catch (const StoredFileError& error) {
        // The error code lets callers tell a missing file from one that cannot be used.
        const auto code = error.missing() ? std::errc::no_such_file_or_directory : std::errc::invalid_argument;
        throw std::filesystem::filesystem_error(std::string("cannot read tokenizer file: ") + error.what(), file,
                                                std::make_error_code(code));
    }
    // Parse errors (nlohmann::json::parse_error) pass to the caller as they are. A bare string,
    // number, Boolean or null at the top level counts as one, as in strict JSON readers. Nesting
    // deeper than any tokenizer needs counts as one too: the configuration is walked recursively.
    if (jsonNestedDeeperThan(contents)) {
        throw Config::JSON::parse_error::create(
            101, 1, "nested deeper than " + std::to_string(maximumStoredJsonDepth) + " levels", nullptr);
    }
    Config::JSON parsed = Config::JSON::parse(contents);
    if (!parsed.is_object() && !parsed.is_array()) {
        throw Config::JSON::parse_error::create(101, 1, "top level must be an object or an array", nullptr);
    }
    // An array has passed the check above, so [] ends here as malformedVocab while 3 ended as a
    // parse error.
    if (!parsed.is_object()) throw TokenizerError(TokenizerError::Kind::malformedVocab);
    return Config(std::move(parsed));
}

// ---------------------------------------------------------------------------------------------
// Shared defaults of the contracts

std::vector<std::string> TokenizingModel::tokenStrings(std::string_view text) const { return tokenize(text).tokens; }

// Result i belongs to input i, and a repeated token is looked up again.
std::vector<std::optional<TokenID>> TokenizingModel::tokenIDs(const std::vector<std::string>& tokens) const {
    std::vector<std::optional<TokenID>> ids;
    ids.reserve(tokens.size());
    for (const auto& t : tokens) ids.push_back(tokenID(t));
    return ids;
}

std::vector<std::optional<std::string>> TokenizingModel::tokens(const std::vector<TokenID>& ids) const {
    std::vector<std::optional<std::string>> out;
    out.reserve(ids.size());
    for (TokenID id : ids) out.push_back(token(id));
    return out;
}

std::vector<std::string> Tokenizer::tokenStrings(std::string_view text) const { return tokenize(text).tokens; }

std::vector<std::optional<TokenID>> Tokenizer::tokenIDs(const std::vector<std::string>& tokens) const {
    std::vector<std::optional<TokenID>> ids;
    ids.reserve(tokens.size());
    for (const auto& t : tokens) ids.push_back(tokenID(t));
    return ids;
}

std::vector<std::optional<std::string>> Tokenizer::tokens(const std::vector<TokenID>& ids) const {
    std::vector<std::optional<std::string>> out;
    out.reserve(ids.size());
    for (TokenID id : ids) out.push_back(token(id));
    return out;
}

}  // namespace StableDiffusion
