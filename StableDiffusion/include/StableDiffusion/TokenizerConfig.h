#pragma once

// What every piece of the pre-trained tokenizer shares: the read-only view of its JSON files
// (`Config`), its errors, and the contracts of tokenizers and tokenizing models.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace StableDiffusion {

using TokenID = std::int64_t;

// ---------------------------------------------------------------------------------------------
// Errors

class TokenizerError : public std::runtime_error {
public:
    enum class Kind {
        unsupportedTokenizer,
        tooLong,
        missingConfig,
        missingTokenizerClassInConfig,
        missingVocab,    // "model" or its "vocab" missing, or "vocab" not an array of arrays
        malformedVocab,  // a bad vocabulary entry or "unkId"; a file whose top level is no object
    };

    explicit TokenizerError(Kind kind, std::string payload = {});

    Kind kind() const { return kind_; }
    const std::string& payload() const { return payload_; }

private:
    Kind kind_;
    std::string payload_;
};

// A stage section of "tokenizer.json" that cannot be used: an unsupported "type", a missing list,
// template or separator, a pattern that does not compile. The message is the stage's fixed text.
// Tokenizer files arrive in downloaded archives, so this is an ordinary error, never an abort.
class TokenizerStageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------------------------
// Configuration

// An immutable view of one JSON object of a tokenizer file. Reads never fail: a missing key or a
// value of another kind is simply absent, and each reader supplies its own default.
class Config {
public:
    using JSON = nlohmann::json;
    // (ID, token text): a typed pair only configurations built in memory can hold.
    using TokenPair = std::pair<std::uint64_t, std::string>;

    // An empty object.
    Config();
    // `dictionary` must be a JSON object; anything else is a std::invalid_argument.
    explicit Config(JSON dictionary, std::map<std::string, TokenPair> tokenPairs = {});

    const JSON& dictionary() const { return *dictionary_; }

    // The value under `name`, else under its snake_case form: an object as a Config of it, any
    // other value wrapped under the single key "value".
    std::optional<Config> member(std::string_view name) const;

    // Typed reads of the "value" key.
    const JSON* value() const;
    std::optional<std::int64_t> intValue() const;     // a number with an exact integer value
    std::optional<bool> boolValue() const;
    std::optional<std::string> stringValue() const;
    // Each element an object becomes a Config of it; any other element is wrapped under "value".
    std::optional<std::vector<Config>> arrayValue() const;
    std::optional<TokenPair> tokenValue() const;

    // Shorthands for member(name) followed by a typed read.
    std::optional<std::int64_t> intMember(std::string_view name) const;
    std::optional<bool> boolMember(std::string_view name) const;
    std::optional<std::string> stringMember(std::string_view name) const;
    std::optional<std::vector<Config>> arrayMember(std::string_view name) const;

private:
    std::shared_ptr<const JSON> dictionary_;
    std::shared_ptr<const std::map<std::string, TokenPair>> tokenPairs_;
};

// "unkId" -> "unk_id": each upper-case letter is lower-cased and, unless the scalar before it is
// upper-case too or it starts the name, preceded by "_".
std::string snakeCased(std::string_view name);

// Reads a whole JSON file whose top level is an object. File and parse errors pass through; a
// top level that is not an object is TokenizerError(malformedVocab).
Config loadJSONConfig(const std::filesystem::path& file);

// ---------------------------------------------------------------------------------------------
// Contracts

struct TokenizedText {
    std::vector<std::string> tokens;
    std::vector<TokenID> tokenIDs;  // one per token, same order
};

// The special-token properties both contracts share.
class SpecialTokens {
public:
    virtual ~SpecialTokens() = default;
    virtual std::optional<std::string> bosToken() const = 0;
    virtual TokenID bosTokenId() const = 0;
    virtual TokenID padTokenId() const = 0;
    virtual TokenID maskTokenId() const = 0;
    virtual std::optional<std::string> eosToken() const = 0;
    virtual TokenID eosTokenId() const = 0;
    virtual std::string unknownToken() const = 0;
    virtual std::optional<TokenID> unknownTokenId() const = 0;
};

// Cuts one piece of text into vocabulary tokens.
class TokenizingModel : public SpecialTokens {
public:
    virtual TokenizedText tokenize(std::string_view text) const = 0;
    virtual std::vector<std::string> tokenStrings(std::string_view text) const;
    virtual std::optional<TokenID> tokenID(std::string_view token) const = 0;
    std::vector<std::optional<TokenID>> tokenIDs(const std::vector<std::string>& tokens) const;
    virtual std::optional<std::string> token(TokenID id) const = 0;
    std::vector<std::optional<std::string>> tokens(const std::vector<TokenID>& ids) const;
};

// A tokenizing model built from "tokenizer_config.json", "tokenizer.json" and the added tokens'
// text -> ID map; implementers take exactly those three in their constructor.
class PreTrainedTokenizerModel : public TokenizingModel {};

// What a text encoder needs of a tokenizer.
class Tokenizer : public SpecialTokens {
public:
    virtual TokenizedText tokenize(std::string_view text) const = 0;
    virtual std::vector<std::string> tokenStrings(std::string_view text) const;
    // IDs after post-processing.
    virtual std::vector<TokenID> encode(std::string_view text) const = 0;
    std::vector<TokenID> operator()(std::string_view text) const { return encode(text); }
    virtual std::string decode(const std::vector<TokenID>& tokenIDs) const = 0;
    virtual std::optional<TokenID> tokenID(std::string_view token) const = 0;
    std::vector<std::optional<TokenID>> tokenIDs(const std::vector<std::string>& tokens) const;
    virtual std::optional<std::string> token(TokenID id) const = 0;
    std::vector<std::optional<std::string>> tokens(const std::vector<TokenID>& ids) const;
};

}  // namespace StableDiffusion
