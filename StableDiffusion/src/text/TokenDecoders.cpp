/*
 * Turns token strings back into readable text pieces through a configurable chain of decoders.
 * makeTokenDecoder() picks a decoder from the config's "type", and a "Sequence" builds its
 * children through the same function and feeds each one's output to the next. The decoders take a
 * token list and return a new one, which may be shorter when tokens are merged. Order in a
 * sequence therefore matters, because later stages see the merged pieces.
 */
#include <StableDiffusion/TokenDecoders.h>

#include <StableDiffusion/PreTokenizers.h>

#include "text/Unicode.h"

namespace StableDiffusion {

namespace {

// UTF-8 text of `bytes`, with U+FFFD in place of every ill-formed sequence.
std::string decodeUTF8Lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    forEachScalar(bytes, [&](const ScalarSpan& span) { appendUTF8(out, span.scalar); });
    return out;
}

// Returns -1 for a character that is not a hex digit, which callers test before using the value.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte a "<0xNN>" token stands for. Its two middle characters read as a base-16 number, which
// may carry a plus sign; anything that is not a value 0-255 leaves the token an ordinary one.
std::optional<std::uint8_t> fallbackByte(std::string_view token) {
    // The length test makes the fixed indexes below valid: "<0x0A>" has six characters, with its
    // digits at 3 and 4.
    if (token.size() != 6 || !token.starts_with("<0x") || !token.ends_with(">")) return std::nullopt;
    const int high = hexDigit(token[3]), low = hexDigit(token[4]);
    // For "<0x0A>" this gives 0 * 16 + 10 = 10. Two digits reach at most 15 * 16 + 15 = 255, so
    // the cast loses nothing.
    if (high >= 0 && low >= 0) return static_cast<std::uint8_t>(high * 16 + low);
    if (token[3] == '+' && low >= 0) return static_cast<std::uint8_t>(low);
    return std::nullopt;
}

}  // namespace

// A null result means there is nothing to decode with: the config is absent or has no "type"
// string. A type that is present but unknown throws instead.
std::unique_ptr<TokenDecoder> makeTokenDecoder(const std::optional<Config>& config,
                                               const std::optional<std::set<std::string>>& addedTokens) {
    if (!config) return nullptr;
    const auto type = config->stringMember("type");
    if (!type) return nullptr;
    const Config& c = *config;
    if (*type == "Sequence") return std::make_unique<DecoderSequence>(c);
    // Without a set of added tokens, the decoder gets an empty one and treats each token as
    // byte-level text.
    if (*type == "ByteLevel") return std::make_unique<ByteLevelDecoder>(c, addedTokens.value_or(std::set<std::string>{}));
    if (*type == "Replace") return std::make_unique<ReplaceDecoder>(c);
    if (*type == "ByteFallback") return std::make_unique<ByteFallbackDecoder>(c);
    if (*type == "Fuse") return std::make_unique<FuseDecoder>(c);
    if (*type == "Strip") return std::make_unique<StripDecoder>(c);
    if (*type == "Metaspace") return std::make_unique<MetaspaceDecoder>(c);
    throw TokenizerStageError("Unsupported Decoder type: " + *type);
}

DecoderSequence::DecoderSequence(const Config& config) {
    const auto children = config.arrayMember("decoders");
    if (!children) throw TokenizerStageError("No decoders in Sequence");
    for (const Config& child : *children) {
        // Children are made without the added tokens, so a ByteLevel decoder inside a sequence has
        // an empty set. A child with no type yields null and is left out, which keeps decode()
        // free of null checks.
        if (auto decoder = makeTokenDecoder(child)) decoders_.push_back(std::move(decoder));
    }
}

// An empty chain returns the tokens unchanged.
std::vector<std::string> DecoderSequence::decode(const std::vector<std::string>& tokens) const {
    std::vector<std::string> result = tokens;
    for (const auto& decoder : decoders_) result = decoder->decode(result);
    return result;
}

ByteLevelDecoder::ByteLevelDecoder(const Config&, std::set<std::string> addedTokens)
    : addedTokens_(std::move(addedTokens)) {}

// Joins neighbouring ordinary tokens before decoding, because one character's bytes may be split
// between tokens: the bytes C3 and A9 of "é" are each ill-formed alone. Added tokens end a run and
// pass through untouched, so the result holds one string per run and one per added token.
std::vector<std::string> ByteLevelDecoder::decode(const std::vector<std::string>& tokens) const {
    const auto& table = unicodeToByte();
    std::vector<std::string> out;
    std::string run;
    auto flush = [&] {
        if (run.empty()) return;
        std::string bytes;
        bytes.reserve(run.size());
        // A character outside the table did not come from the byte-level pre-tokenizer; it keeps
        // its own bytes rather than vanishing.
        forEachScalar(run, [&](const ScalarSpan& span) {
            const std::string_view character = std::string_view(run).substr(span.offset, span.length);
            const auto it = table.find(std::string(character));
            if (it != table.end()) bytes += static_cast<char>(it->second);
            else bytes.append(character);
        });
        // Decoding waits until the whole run is back in bytes; done per token, it would put U+FFFD
        // in place of split characters.
        out.push_back(decodeUTF8Lossy(bytes));
        run.clear();
    };
    for (const auto& token : tokens) {
        if (addedTokens_.count(token)) {
            // The run must be written out before the added token to keep the text in order.
            flush();
            out.push_back(token);
        } else {
            run += token;
        }
    }
    // Writes the run left after the last token; it does nothing if the list ended with an added
    // token or was empty.
    flush();
    return out;
}

ReplaceDecoder::ReplaceDecoder(const Config& config) : pattern_(makeStringReplacePattern(config)) {}

std::vector<std::string> ReplaceDecoder::decode(const std::vector<std::string>& tokens) const {
    // A config that gave no pattern makes this stage pass its input through.
    if (!pattern_) return tokens;
    std::vector<std::string> out;
    out.reserve(tokens.size());
    for (const auto& token : tokens) out.push_back(pattern_->apply(token));
    return out;
}

// Gathers consecutive byte tokens and decodes them as one string, so "<0xC3>", "<0xA9>", "x"
// becomes "é", "x". An ordinary token ends the group, and bytes that do not form valid UTF-8 come
// out as U+FFFD.
std::vector<std::string> ByteFallbackDecoder::decode(const std::vector<std::string>& tokens) const {
    std::vector<std::string> out;
    std::string pending;
    bool anyPending = false;
    for (const auto& token : tokens) {
        if (auto byte = fallbackByte(token)) {
            pending += static_cast<char>(*byte);
            anyPending = true;
            continue;
        }
        if (anyPending) {
            out.push_back(decodeUTF8Lossy(pending));
            pending.clear();
            anyPending = false;
        }
        out.push_back(token);
    }
    // Byte tokens at the very end have no ordinary token after them to trigger the write above.
    if (anyPending) out.push_back(decodeUTF8Lossy(pending));
    return out;
}

std::vector<std::string> FuseDecoder::decode(const std::vector<std::string>& tokens) const {
    std::string joined;
    for (const auto& token : tokens) joined += token;
    // The result has exactly one element, an empty string when there were no tokens.
    return {joined};
}

// The three settings are required, and a missing one throws with its name. They are stored after
// the checks have passed.
StripDecoder::StripDecoder(const Config& config) {
    auto content = config.stringMember("content");
    if (!content) throw TokenizerStageError("Incorrect StripDecoder configuration: can't parse `content`.");
    auto start = config.intMember("start");
    if (!start) throw TokenizerStageError("Incorrect StripDecoder configuration: can't parse `start`.");
    auto stop = config.intMember("stop");
    if (!stop) throw TokenizerStageError("Incorrect StripDecoder configuration: can't parse `stop`.");
    content_ = std::move(*content);
    start_ = *start;
    stop_ = *stop;
}

std::vector<std::string> StripDecoder::decode(const std::vector<std::string>& tokens) const {
    // The content must be one character; a longer one matches no single character.
    const auto contentCharacters = graphemeClusters(content_);
    std::vector<std::string> out;
    out.reserve(tokens.size());
    for (const auto& token : tokens) {
        // With nothing to strip, tokens are copied as they are, so the output keeps one entry per
        // input token.
        if (contentCharacters.size() != 1 || (start_ <= 0 && stop_ <= 0)) {
            out.push_back(token);
            continue;
        }
        const auto characters = graphemeClusters(token);
        std::size_t begin = 0, end = characters.size();
        // `start_` and `stop_` are upper limits, and stripping ends at the first character that
        // differs. With a space as content, a start of 1 and a stop of 0, a token of two spaces
        // and "a" keeps one space.
        for (std::int64_t i = 0; i < start_ && begin < end && characters[begin] == content_; ++i) ++begin;
        // Comparing with `begin` keeps the two ends from crossing: a token made up entirely of the
        // content can shrink to an empty string but no further.
        for (std::int64_t i = 0; i < stop_ && end > begin && characters[end - 1] == content_; ++i) --end;
        std::string kept;
        for (std::size_t i = begin; i < end; ++i) kept.append(characters[i]);
        out.push_back(std::move(kept));
    }
    return out;
}

MetaspaceDecoder::MetaspaceDecoder(const Config& config)
    : addPrefixSpace_(config.boolMember("addPrefixSpace").value_or(false)),
      replacement_(config.stringMember("replacement").value_or("_")) {}

std::vector<std::string> MetaspaceDecoder::decode(const std::vector<std::string>& tokens) const {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    for (const auto& token : tokens) out.push_back(replacingAll(token, replacement_, " "));
    // Must follow the replacement, which creates the space it looks for. With "_" as replacement
    // and the prefix option on, "_Hello", "_world" becomes "Hello", " world": one space goes from
    // the first token, and later tokens keep theirs as word gaps.
    if (addPrefixSpace_ && !out.empty() && out.front().starts_with(' ')) out.front().erase(0, 1);
    return out;
}

}  // namespace StableDiffusion
