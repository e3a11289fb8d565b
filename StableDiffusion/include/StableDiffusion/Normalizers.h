#pragma once

// Normalizers: the first stage of the pre-trained tokenizer, rewriting each section of a text
// (Unicode forms, lower-casing, replacements, prefixes, the BERT and precompiled rules).

#include <StableDiffusion/TokenizerConfig.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace StableDiffusion {

class Regex;

// A replacement rule, shared with the Replace token decoder.
struct StringReplacePattern {
    enum class Kind { regexp, string };

    Kind kind = Kind::string;
    std::shared_ptr<const Regex> regexp;  // the regexp case
    std::string pattern;                  // the plain text of the string case
    std::string replacement;              // a template ("$1", "\$") in the regexp case

    std::string apply(std::string_view text) const;
};

// From "content" and "pattern" ("String" or "Regex"); none without "content" or a pattern.
// Throws TokenizerStageError("Cannot build regexp from ...") for a pattern that does not compile.
std::optional<StringReplacePattern> makeStringReplacePattern(const Config& config);

class Normalizer {
public:
    virtual ~Normalizer() = default;
    virtual std::string normalize(std::string_view text) const = 0;
    std::string operator()(std::string_view text) const { return normalize(text); }
};

// Chooses the component by "type"; none without a configuration or a string "type". Throws
// TokenizerStageError("Unsupported Normalizer type: ...") for any other type.
std::unique_ptr<Normalizer> makeNormalizer(const std::optional<Config>& config);

class NormalizerSequence final : public Normalizer {
public:
    explicit NormalizerSequence(const Config& config);
    std::string normalize(std::string_view text) const override;

private:
    std::vector<std::unique_ptr<Normalizer>> normalizers_;
};

class PrependNormalizer final : public Normalizer {
public:
    explicit PrependNormalizer(const Config& config);
    std::string normalize(std::string_view text) const override;

private:
    std::string prepend_;
};

class ReplaceNormalizer final : public Normalizer {
public:
    explicit ReplaceNormalizer(const Config& config);
    std::string normalize(std::string_view text) const override;

private:
    std::optional<StringReplacePattern> pattern_;
};

class LowercaseNormalizer final : public Normalizer {
public:
    explicit LowercaseNormalizer(const Config& = {}) {}
    std::string normalize(std::string_view text) const override;
};

class NFDNormalizer final : public Normalizer {
public:
    explicit NFDNormalizer(const Config& = {}) {}
    std::string normalize(std::string_view text) const override;
};

class NFCNormalizer final : public Normalizer {
public:
    explicit NFCNormalizer(const Config& = {}) {}
    std::string normalize(std::string_view text) const override;
};

class NFKDNormalizer final : public Normalizer {
public:
    explicit NFKDNormalizer(const Config& = {}) {}
    std::string normalize(std::string_view text) const override;
};

class NFKCNormalizer final : public Normalizer {
public:
    explicit NFKCNormalizer(const Config& = {}) {}
    std::string normalize(std::string_view text) const override;
};

// Normalization form KC; despite its name it keeps accents.
class StripAccentsNormalizer final : public Normalizer {
public:
    explicit StripAccentsNormalizer(const Config& = {}) {}
    std::string normalize(std::string_view text) const override;
};

class BertNormalizer final : public Normalizer {
public:
    explicit BertNormalizer(const Config& config);
    std::string normalize(std::string_view text) const override;

private:
    bool shouldCleanText_ = true;
    bool shouldHandleChineseChars_ = true;
    std::optional<bool> shouldStripAccents_;
    bool shouldLowercase_ = true;
};

// Fixed rules: control characters dropped, odd spaces made plain, then form KC, keeping the
// fullwidth tilde.
class PrecompiledNormalizer final : public Normalizer {
public:
    explicit PrecompiledNormalizer(const Config& = {}) {}
    std::string normalize(std::string_view text) const override;
};

}  // namespace StableDiffusion
