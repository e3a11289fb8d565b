#pragma once

// Post-processors: add the special tokens a model's template asks for to the token strings of a
// whole text (an end-of-sequence token, for instance).

#include <StableDiffusion/TokenizerConfig.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace StableDiffusion {

class PostProcessor {
public:
    virtual ~PostProcessor() = default;
    virtual std::vector<std::string> postProcess(const std::vector<std::string>& tokens,
                                                 const std::optional<std::vector<std::string>>& pairTokens = std::nullopt) const = 0;
    std::vector<std::string> operator()(const std::vector<std::string>& tokens,
                                        const std::optional<std::vector<std::string>>& pairTokens = std::nullopt) const {
        return postProcess(tokens, pairTokens);
    }
};

// Chooses the component by "type"; none without a configuration or a string "type". Throws
// TokenizerStageError("Unsupported PostProcessor type: ...") for any other type.
std::unique_ptr<PostProcessor> makePostProcessor(const std::optional<Config>& config);

class TemplateProcessing final : public PostProcessor {
public:
    // Both "single" and "pair" are required.
    explicit TemplateProcessing(const Config& config);
    std::vector<std::string> postProcess(const std::vector<std::string>& tokens,
                                         const std::optional<std::vector<std::string>>& pairTokens = std::nullopt) const override;

private:
    std::vector<Config> single_;
    std::vector<Config> pair_;
};

class ByteLevelPostProcessor final : public PostProcessor {
public:
    explicit ByteLevelPostProcessor(const Config& = {}) {}
    std::vector<std::string> postProcess(const std::vector<std::string>& tokens,
                                         const std::optional<std::vector<std::string>>& pairTokens = std::nullopt) const override;
};

// Its "sep" and "cls" pairs exist only in configurations built in memory.
class RobertaProcessing final : public PostProcessor {
public:
    explicit RobertaProcessing(const Config& config);
    std::vector<std::string> postProcess(const std::vector<std::string>& tokens,
                                         const std::optional<std::vector<std::string>>& pairTokens = std::nullopt) const override;

private:
    Config::TokenPair sep_;
    Config::TokenPair cls_;
    bool trimOffset_ = true;
    bool addPrefixSpace_ = true;
};

}  // namespace StableDiffusion
