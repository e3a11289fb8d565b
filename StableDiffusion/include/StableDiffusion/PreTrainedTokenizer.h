#pragma once

// The tokenizer of the T5 text encoder, assembled from "tokenizer_config.json" and
// "tokenizer.json": added tokens, normalizer, pre-tokenizer, the Unigram model, post-processor and
// token decoder.

#include <StableDiffusion/Normalizers.h>
#include <StableDiffusion/PostProcessors.h>
#include <StableDiffusion/PreTokenizers.h>
#include <StableDiffusion/TokenDecoders.h>
#include <StableDiffusion/TokenizerConfig.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace StableDiffusion {

class Regex;

class PreTrainedTokenizer final : public Tokenizer {
public:
    // Reads both files with loadJSONConfig; their errors pass through.
    PreTrainedTokenizer(const std::filesystem::path& tokenizerConfigAt, const std::filesystem::path& tokenizerDataAt);
    // Throws TokenizerError from the model and TokenizerStageError from an unusable stage section.
    PreTrainedTokenizer(const Config& tokenizerConfig, const Config& tokenizerData);
    ~PreTrainedTokenizer() override;

    TokenizedText tokenize(std::string_view text) const override;
    std::vector<TokenID> encode(std::string_view text) const override;
    // IDs outside the vocabulary are skipped.
    std::string decode(const std::vector<TokenID>& tokenIDs) const override;
    std::optional<TokenID> tokenID(std::string_view token) const override { return model_->tokenID(token); }
    std::optional<std::string> token(TokenID id) const override { return model_->token(id); }

    std::vector<std::string> preTokenize(std::string_view text, PreTokenizerOptions options) const;
    std::string cleanUp(std::string_view text) const;

    std::optional<std::string> bosToken() const override { return model_->bosToken(); }
    TokenID bosTokenId() const override { return model_->bosTokenId(); }
    TokenID padTokenId() const override { return model_->padTokenId(); }
    TokenID maskTokenId() const override { return model_->maskTokenId(); }
    std::optional<std::string> eosToken() const override { return model_->eosToken(); }
    TokenID eosTokenId() const override { return model_->eosTokenId(); }
    std::string unknownToken() const override { return model_->unknownToken(); }
    std::optional<TokenID> unknownTokenId() const override { return model_->unknownTokenId(); }

    const TokenizingModel& model() const { return *model_; }
    const std::set<std::string>& addedTokens() const { return addedTokens_; }
    const std::unordered_map<std::string, TokenID>& specialTokens() const { return specialTokens_; }
    bool cleanUpTokenizationSpaces() const { return cleanUpTokenizationSpaces_; }

private:
    // The text cut at added tokens; each section a view into `text`.
    std::vector<std::string_view> sections(std::string_view text) const;

    std::unique_ptr<TokenizingModel> model_;
    std::set<std::string> addedTokens_;
    std::unordered_map<std::string, TokenID> specialTokens_;
    std::shared_ptr<const Regex> addedTokensRegex_;
    // Every text the pattern finds, with an ID or without: the quick test before a search.
    std::vector<std::string> addedTokenTexts_;
    std::unique_ptr<PreTokenizer> preTokenizer_;
    std::unique_ptr<Normalizer> normalizer_;
    std::unique_ptr<PostProcessor> postProcessor_;
    std::unique_ptr<TokenDecoder> decoder_;
    bool cleanUpTokenizationSpaces_ = true;
};

}  // namespace StableDiffusion
