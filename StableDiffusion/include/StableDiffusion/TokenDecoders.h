#pragma once

// Token decoders: turn the token strings of an ID sequence back into text pieces, which the
// tokenizer then joins.

#include <StableDiffusion/Normalizers.h>
#include <StableDiffusion/TokenizerConfig.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace StableDiffusion {

class TokenDecoder {
public:
    virtual ~TokenDecoder() = default;
    virtual std::vector<std::string> decode(const std::vector<std::string>& tokens) const = 0;
    std::vector<std::string> operator()(const std::vector<std::string>& tokens) const { return decode(tokens); }
};

// Chooses the component by "type"; none without a configuration or a string "type". Throws
// TokenizerStageError("Unsupported Decoder type: ...") for any other type.
std::unique_ptr<TokenDecoder> makeTokenDecoder(const std::optional<Config>& config,
                                               const std::optional<std::set<std::string>>& addedTokens = std::nullopt);

class DecoderSequence final : public TokenDecoder {
public:
    explicit DecoderSequence(const Config& config);
    std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;

private:
    std::vector<std::unique_ptr<TokenDecoder>> decoders_;
};

// Maps byte-level characters back to bytes and reads them as UTF-8; added tokens pass unchanged.
class ByteLevelDecoder final : public TokenDecoder {
public:
    explicit ByteLevelDecoder(const Config& = {}, std::set<std::string> addedTokens = {});
    std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;

private:
    std::set<std::string> addedTokens_;
};

class ReplaceDecoder final : public TokenDecoder {
public:
    explicit ReplaceDecoder(const Config& config);
    std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;

private:
    std::optional<StringReplacePattern> pattern_;
};

// Runs of "<0xNN>" tokens become the text their bytes spell in UTF-8.
class ByteFallbackDecoder final : public TokenDecoder {
public:
    explicit ByteFallbackDecoder(const Config& = {}) {}
    std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;
};

class FuseDecoder final : public TokenDecoder {
public:
    explicit FuseDecoder(const Config& = {}) {}
    std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;
};

class StripDecoder final : public TokenDecoder {
public:
    explicit StripDecoder(const Config& config);
    std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;

private:
    std::string content_;
    std::int64_t start_ = 0;
    std::int64_t stop_ = 0;
};

class MetaspaceDecoder final : public TokenDecoder {
public:
    explicit MetaspaceDecoder(const Config& config);
    std::vector<std::string> decode(const std::vector<std::string>& tokens) const override;

private:
    bool addPrefixSpace_ = false;
    std::string replacement_;
};

}  // namespace StableDiffusion
