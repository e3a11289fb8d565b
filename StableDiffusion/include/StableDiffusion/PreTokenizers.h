/*
 * Splits text behind one interface. The factory picks a concrete splitter from a configuration and
 * hands over ownership, or gives none. Callers then use preTokenize or the call operators, which
 * forward to it; each splitter supplies only the single-text overload. Options travel by value
 * with each call and the splitting methods are const, so one splitter can serve many texts in
 * turn.
 */
#pragma once

// Pre-tokenizers: cut one normalized text into the pieces the tokenizing model sees one by one.

#include <StableDiffusion/TokenizerConfig.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace StableDiffusion {

// A forward declaration is enough for the shared_ptr members below; a unique_ptr would need the
// complete type wherever a splitter is destroyed.
class Regex;

// Values are bit masks, so a further option needs the next free power of two: 2, then 4. A value
// of 3 would also switch on firstSection.
enum class PreTokenizerOption : std::uint8_t { firstSection = 1 };

// A set of PreTokenizerOption.
class PreTokenizerOptions {
public:
    PreTokenizerOptions() = default;
    // Not explicit, so a call can pass a braced option directly; naming an option twice sets the
    // same bit once.
    PreTokenizerOptions(std::initializer_list<PreTokenizerOption> options) {
        for (auto option : options) bits_ |= static_cast<std::uint8_t>(option);
    }
    bool contains(PreTokenizerOption option) const { return bits_ & static_cast<std::uint8_t>(option); }

private:
    std::uint8_t bits_ = 0;
};

class PreTokenizer {
public:
    // Splitters are deleted through unique_ptr to this base, which needs a virtual destructor.
    virtual ~PreTokenizer() = default;
    // Overriding this in a subclass hides the overload for several texts there; reach that one
    // through a base reference or the call operator.
    virtual std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions options = {}) const = 0;
    // Every text's pieces, in order.
    std::vector<std::string> preTokenize(const std::vector<std::string>& texts, PreTokenizerOptions options = {}) const;

    std::vector<std::string> operator()(const std::vector<std::string>& texts, PreTokenizerOptions options = {}) const {
        return preTokenize(texts, options);
    }
    std::vector<std::string> operator()(std::string_view text, PreTokenizerOptions options = {}) const {
        return preTokenize(text, options);
    }
};

// Chooses the component by "type"; none without a configuration or a string "type". Throws
// TokenizerStageError("Unsupported PreTokenizer type: ...") for any other type.
std::unique_ptr<PreTokenizer> makePreTokenizer(const std::optional<Config>& config);

// The GPT-2 byte-level table: every byte to a printable one-character string, and back.
const std::array<std::string, 256>& byteToUnicode();
const std::unordered_map<std::string, std::uint8_t>& unicodeToByte();

class PreTokenizerSequence final : public PreTokenizer {
public:
    explicit PreTokenizerSequence(const Config& config);
    std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions options = {}) const override;

private:
    // Elements are held by base type, so a sequence can mix kinds; the unique_ptrs make it
    // non-copyable.
    std::vector<std::unique_ptr<PreTokenizer>> preTokenizers_;
};

// Runs of non-white-space; "Whitespace" and "WhitespaceSplit" alike.
class WhitespacePreTokenizer final : public PreTokenizer {
public:
    explicit WhitespacePreTokenizer(const Config& = {});
    std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions options = {}) const override;

private:
    std::shared_ptr<const Regex> re_;
};

class MetaspacePreTokenizer final : public PreTokenizer {
public:
    enum class PrependScheme { first, never, always };

    explicit MetaspacePreTokenizer(const Config& config);
    std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions options = {}) const override;

private:
    bool addPrefixSpace_ = false;
    // A string rather than a char, since a mark such as U+2581 takes three bytes in UTF-8.
    std::string replacement_;
    std::string stringReplacement_;
    // Spelled out because the enum's zero value is first, not always.
    PrependScheme prependScheme_ = PrependScheme::always;
};

class ByteLevelPreTokenizer final : public PreTokenizer {
public:
    explicit ByteLevelPreTokenizer(const Config& config);
    std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions options = {}) const override;

private:
    bool addPrefixSpace_ = false;
    bool trimOffsets_ = true;  // kept for fidelity; no offsets are tracked
    bool useRegex_ = true;
    std::shared_ptr<const Regex> re_;
};

class PunctuationPreTokenizer final : public PreTokenizer {
public:
    explicit PunctuationPreTokenizer(const Config& = {});
    std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions options = {}) const override;

private:
    std::shared_ptr<const Regex> re_;
};

class DigitsPreTokenizer final : public PreTokenizer {
public:
    explicit DigitsPreTokenizer(const Config& config);
    std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions options = {}) const override;

private:
    std::shared_ptr<const Regex> re_;
};

class SplitPreTokenizer final : public PreTokenizer {
public:
    explicit SplitPreTokenizer(const Config& config);
    std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions options = {}) const override;

private:
    // The optional keeps an absent plain pattern distinct from an empty one.
    std::optional<std::string> plain_;        // a "String" pattern
    std::shared_ptr<const Regex> regexp_;     // a "Regex" pattern
    bool invert_ = false;
};

}  // namespace StableDiffusion
