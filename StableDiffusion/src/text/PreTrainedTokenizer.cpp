/*
 * Turns text into token IDs and back by running the configured stages around a UnigramTokenizer.
 * Text is first cut at the added tokens, which bypass the later stages; the other sections are
 * normalized, pre-tokenized and passed to the model piece by piece. encode then lets the
 * post-processor change the token list, and decode goes the other way through the decoder and a
 * spacing clean-up. Normalizer, pre-tokenizer, post-processor and decoder may each be null, which
 * skips that stage.
 */
#include <StableDiffusion/PreTrainedTokenizer.h>

#include <StableDiffusion/UnigramTokenizer.h>

#include "text/Unicode.h"

namespace StableDiffusion {

namespace {

// Every ASCII character that is not a letter, digit or space is escaped: ICU reads a backslash
// before any of them as the character itself.
std::string escapedForRegex(std::string_view text) {
    // Letters and digits stay bare because a backslash would give some of them a meaning, as in
    // "\\d". Bytes from 0x80 up pass unchanged, so multi-byte characters stay whole. "<|a|>"
    // becomes "\\<\\|a\\|\\>".
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80 && !std::isalnum(u) && c != ' ') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

PreTrainedTokenizer::PreTrainedTokenizer(const std::filesystem::path& tokenizerConfigAt,
                                         const std::filesystem::path& tokenizerDataAt)
    : PreTrainedTokenizer(loadJSONConfig(tokenizerConfigAt), loadJSONConfig(tokenizerDataAt)) {}

PreTrainedTokenizer::~PreTrainedTokenizer() = default;

PreTrainedTokenizer::PreTrainedTokenizer(const Config& tokenizerConfig, const Config& tokenizerData) {
    const auto added = tokenizerData.arrayMember("addedTokens").value_or(std::vector<Config>{});

    std::unordered_map<std::string, TokenID> addedTokenIDs;
    for (const Config& entry : added) {
        const auto id = entry.intMember("id");
        const auto content = entry.stringMember("content");
        if (!id || !content) continue;
        // Assignment lets the last entry win when the same content appears twice.
        addedTokenIDs[*content] = *id;
        if (entry.boolMember("special").value_or(false)) specialTokens_[*content] = *id;
    }

    // Each entry with content adds one alternative with exactly one capturing group, which
    // sections() relies on. Alternatives are tried in order, so when one token begins another, the
    // earlier entry wins.
    std::string pattern;
    for (const Config& entry : added) {
        const auto content = entry.stringMember("content");
        if (!content) continue;
        // An empty text is kept out of this list because find would report it in every prompt, and
        // the quick check in sections() would then rule out nothing.
        if (!content->empty()) addedTokenTexts_.push_back(*content);
        if (!pattern.empty()) pattern += '|';
        if (entry.boolMember("lstrip").value_or(false)) pattern += "\\s*";
        pattern += "(" + escapedForRegex(*content) + ")";
        if (entry.boolMember("rstrip").value_or(false)) pattern += "\\s*";
    }
    // Without any added token there is nothing to split at; an empty pattern would match
    // everywhere.
    if (!pattern.empty()) {
        try {
            addedTokensRegex_ = std::make_shared<const Regex>(pattern);
        } catch (const RegexError&) {
            // A pattern that does not compile turns splitting off instead of failing construction.
            addedTokensRegex_.reset();
        }
    }
    // Only entries with both an ID and content get here. One without an ID still cuts the text,
    // but its section is then processed like ordinary text.
    for (const auto& [content, id] : addedTokenIDs) addedTokens_.insert(content);

    preTokenizer_ = makePreTokenizer(tokenizerData.member("preTokenizer"));
    normalizer_ = makeNormalizer(tokenizerData.member("normalizer"));
    postProcessor_ = makePostProcessor(tokenizerData.member("postProcessor"));
    decoder_ = makeTokenDecoder(tokenizerData.member("decoder"));
    cleanUpTokenizationSpaces_ = tokenizerConfig.boolMember("cleanUpTokenizationSpaces").value_or(true);
    model_ = std::make_unique<UnigramTokenizer>(tokenizerConfig, tokenizerData, addedTokenIDs);
}

// The returned views point into `text`, which must outlive them. With a token "<s>" that strips
// both sides, "a <s> b" gives "a", "<s>", "b".
std::vector<std::string_view> PreTrainedTokenizer::sections(std::string_view text) const {
    if (!addedTokensRegex_) return {text};
    // Most prompts hold no added token at all; a literal search for each text the pattern holds
    // rules that out cheaply.
    const bool mayHoldAddedToken = std::any_of(addedTokenTexts_.begin(), addedTokenTexts_.end(),
                                               [&](const std::string& token) { return text.find(token) != std::string_view::npos; });
    if (!mayHoldAddedToken) return {text};

    std::vector<std::string_view> result;
    std::size_t previousEnd = 0;
    for (const RegexMatch& match : addedTokensRegex_->matchesWithGroups(text)) {
        if (match.range.length() == 0) continue;  // an empty added token cuts nothing
        if (match.range.begin > previousEnd) result.push_back(text.substr(previousEnd, match.range.begin - previousEnd));
        // The highest-numbered group that took part is the token itself, without the white space
        // that lstrip or rstrip swallowed.
        ByteRange token = match.range;
        // Group 0 is the whole match, swallowed white space included, so the search stops at group
        // 1.
        for (std::size_t g = match.groups.size(); g-- > 1;) {
            if (match.groups[g]) {
                token = *match.groups[g];
                break;
            }
        }
        result.push_back(token.of(text));
        // Continuing from the end of the match, not of the token, keeps white space taken by
        // rstrip out of the next section.
        previousEnd = match.range.end;
    }
    if (previousEnd < text.size()) result.push_back(text.substr(previousEnd));
    if (result.empty()) result.push_back(text);
    return result;
}

std::vector<std::string> PreTrainedTokenizer::preTokenize(std::string_view text, PreTokenizerOptions options) const {
    if (!preTokenizer_) return {std::string(text)};
    return preTokenizer_->preTokenize(text, options);
}

// Tokens and IDs are appended side by side, section by section. An added token goes in verbatim,
// with ID 0 if the model does not know it.
TokenizedText PreTrainedTokenizer::tokenize(std::string_view text) const {
    TokenizedText result;
    const auto parts = sections(text);
    for (std::size_t index = 0; index < parts.size(); ++index) {
        const std::string_view section = parts[index];
        if (addedTokens_.count(std::string(section))) {
            result.tokens.emplace_back(section);
            result.tokenIDs.push_back(model_->tokenID(section).value_or(0));
            continue;
        }
        const std::string normalized = normalizer_ ? normalizer_->normalize(section) : std::string(section);
        // Only the very first section carries the flag. If the text opens with an added token, the
        // ordinary text after it is not treated as first.
        const PreTokenizerOptions options =
            index == 0 ? PreTokenizerOptions{PreTokenizerOption::firstSection} : PreTokenizerOptions{};
        for (const std::string& piece : preTokenize(normalized, options)) {
            // The model's IDs are those its tokens look up to, so they are taken as they come.
            TokenizedText pieceTokens = model_->tokenize(piece);
            result.tokens.insert(result.tokens.end(), std::make_move_iterator(pieceTokens.tokens.begin()),
                                 std::make_move_iterator(pieceTokens.tokens.end()));
            result.tokenIDs.insert(result.tokenIDs.end(), pieceTokens.tokenIDs.begin(), pieceTokens.tokenIDs.end());
        }
    }
    return result;
}

// Without a post-processor the IDs from tokenize() are returned directly. Otherwise they are
// discarded and every ID is looked up again from its token text, because the post-processor may
// add, drop or alter tokens.
std::vector<TokenID> PreTrainedTokenizer::encode(std::string_view text) const {
    TokenizedText tokenized = tokenize(text);
    // The explicit move avoids a copy, as a member of a local object is not moved implicitly on
    // return.
    if (!postProcessor_) return std::move(tokenized.tokenIDs);
    const auto tokens = postProcessor_->postProcess(tokenized.tokens);
    std::vector<TokenID> ids;
    ids.reserve(tokens.size());
    for (const auto& token : tokens) ids.push_back(model_->tokenID(token).value_or(0));
    return ids;
}

// IDs the model does not know are skipped. Special tokens are not filtered out here, and the
// decoder gets the whole list at once because it may join neighbouring tokens.
std::string PreTrainedTokenizer::decode(const std::vector<TokenID>& tokenIDs) const {
    std::vector<std::string> tokens;
    tokens.reserve(tokenIDs.size());
    for (TokenID id : tokenIDs) {
        if (auto token = model_->token(id)) tokens.push_back(std::move(*token));
    }
    if (decoder_) tokens = decoder_->decode(tokens);
    std::string joined;
    for (const auto& token : tokens) joined += token;
    return cleanUp(joined);
}

std::string PreTrainedTokenizer::cleanUp(std::string_view text) const {
    std::string result(text);
    if (!cleanUpTokenizationSpaces_) return result;
    static constexpr std::pair<std::string_view, std::string_view> rules[] = {
        {" .", "."},   {" ?", "?"},     {" !", "!"},     {" ,", ","},     {" ' ", "'"},
        {" n't", "n't"}, {" 'm", "'m"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"},
    };
    for (const auto& [find, replace] : rules) result = replacingAll(std::move(result), find, replace);
    return result;
}

}  // namespace StableDiffusion
