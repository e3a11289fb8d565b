#pragma once

// The CLIP byte-pair tokenizer: a prompt to the token strings and IDs a CLIP text encoder takes.
//
// It works on user-perceived characters, not bytes: each word is cut into grapheme clusters and
// merged by rank; a symbol the vocabulary lacks takes the unknown token's ID. Strings that are
// canonically equivalent (a precomposed letter and the same letter with a combining mark) count
// as equal in every lookup.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace StableDiffusion {

class BPETokenizer {
public:
    struct TokenPair {
        std::string first;
        std::string second;
        bool operator==(const TokenPair&) const = default;
    };

    // Hashes `first`, then combines `second`; also takes a pair of views, so lookups allocate
    // nothing.
    struct TokenPairHash {
        using is_transparent = void;
        std::size_t operator()(const TokenPair& pair) const { return (*this)(pair.first, pair.second); }
        std::size_t operator()(const std::pair<std::string_view, std::string_view>& pair) const {
            return (*this)(pair.first, pair.second);
        }
        std::size_t operator()(std::string_view first, std::string_view second) const;
    };
    struct TokenPairEqual {
        using is_transparent = void;
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const {
            return std::string_view(a.first) == std::string_view(b.first) &&
                   std::string_view(a.second) == std::string_view(b.second);
        }
    };

    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    using Merges = std::unordered_map<TokenPair, std::int64_t, TokenPairHash, TokenPairEqual>;
    using Vocabulary = std::unordered_map<std::string, std::int64_t, StringHash, std::equal_to<>>;

    // Reading the tokenizer files failed. Names the file; for a bad merges line, also its 1-based
    // line number.
    class FileReadError : public std::runtime_error {
    public:
        enum class Kind {
            invalidMergeFileLine,  // a merges line without exactly two pieces
            unreadableFile,        // the file is missing or cannot be read
            invalidVocabulary,     // "vocab.json" is not one JSON object of strings to integers
        };

        FileReadError(Kind kind, std::filesystem::path file, std::int64_t line = 0);

        Kind kind() const { return kind_; }
        const std::filesystem::path& file() const { return file_; }
        // The 1-based line number of an invalid merges line; 0 for the other kinds.
        std::int64_t line() const { return line_; }

    private:
        Kind kind_;
        std::filesystem::path file_;
        std::int64_t line_;
    };

    struct Tokenized {
        std::vector<std::string> tokens;
        std::vector<std::int64_t> tokenIDs;  // one per token
    };

    // Reads "merges.txt", then "vocab.json". Throws FileReadError; no tokenizer is made then.
    BPETokenizer(const std::filesystem::path& mergesAt, const std::filesystem::path& vocabularyAt,
                 std::string padToken);
    // From tables already in memory.
    BPETokenizer(Merges merges, Vocabulary vocabulary, std::string padToken);

    // Trims, lower-cases and splits the prompt at spaces, merges each word and frames the symbols
    // with the start and end tokens; pads with `padToken` up to `minCount`. Never truncates.
    Tokenized tokenize(std::string_view input, std::optional<std::int64_t> minCount = std::nullopt) const;

    // Joins the tokens, turns each word-end marker into a space and removes the start and end
    // tokens. Nothing is trimmed.
    std::string decode(const std::vector<std::string>& tokens) const;

    std::optional<std::int64_t> tokenID(std::string_view token) const;
    // The smallest token string with that ID, if any.
    std::optional<std::string> token(std::int64_t id) const;

    const Merges& merges() const { return tables_->merges; }
    const Vocabulary& vocabulary() const { return tables_->vocabulary; }
    const std::string& padToken() const { return padToken_; }
    const std::string& startToken() const { return startToken_; }
    const std::string& endToken() const { return endToken_; }
    const std::string& unknownToken() const { return unknownToken_; }

private:
    // Immutable once built; copies of a tokenizer share them.
    struct Tables {
        Merges merges;
        Vocabulary vocabulary;
    };

    void prepareSpecialTokens();
    std::int64_t idOf(std::string_view canonicalToken) const;

    std::shared_ptr<const Tables> tables_;
    std::string padToken_;
    std::string startToken_ = "<|startoftext|>";
    std::string endToken_ = "<|endoftext|>";
    std::string unknownToken_ = "<|endoftext|>";
    std::int64_t unknownID_ = 0;
};

}  // namespace StableDiffusion
