/*
 * Builds text normalizers from a tokenizer's configuration and applies them to strings.
 * makeNormalizer picks a class by the configured type; a sequence calls it again for its children
 * and later passes the text through them in order. Normalizing is const and returns a new string,
 * so one call leaves nothing behind for the next. An unsupported type or a pattern that does not
 * compile raises TokenizerStageError during construction, before text is processed.
 */
#include <StableDiffusion/Normalizers.h>

#include "text/Unicode.h"

namespace StableDiffusion {

namespace {

// Covers blocks of Chinese ideographs, with both ends of each range included. Japanese kana and
// Korean Hangul syllables lie outside and are not framed by BertNormalizer.
bool isChineseCharacter(char32_t s) {
    return (s >= 0x4E00 && s <= 0x9FFF) || (s >= 0x3400 && s <= 0x4DBF) || (s >= 0x20000 && s <= 0x2A6DF) ||
           (s >= 0x2A700 && s <= 0x2B73F) || (s >= 0x2B740 && s <= 0x2B81F) || (s >= 0x2B820 && s <= 0x2CEAF) ||
           (s >= 0xF900 && s <= 0xFAFF) || (s >= 0x2F800 && s <= 0x2FA1F);
}

// Stands for the whole character in the tests below, so combining marks after the first scalar
// have no say.
char32_t firstScalar(std::string_view character) { return scalarAt(character, 0).scalar; }

// Canonically equivalent spellings of the pattern are replaced too; the text between matches is
// kept as it was.
std::string replacingLiteral(std::string_view text, std::string_view pattern, std::string_view replacement) {
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    // Relies on matches that come in ascending order without overlap; otherwise the unsigned
    // length below would wrap. The end comes from the match, not the pattern's size, because an
    // equivalent spelling can have another byte length.
    for (const ByteRange& match : canonicalMatches(text, pattern)) {
        out.append(text.substr(from, match.begin - from));
        out.append(replacement);
        from = match.end;
    }
    out.append(text.substr(from));
    return out;
}

// Must have the same UTF-8 bytes that appendUTF8 writes for U+FF5E, since the output is searched
// for it.
constexpr std::string_view fullwidthTilde = "\uFF5E";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Replacement patterns

std::string StringReplacePattern::apply(std::string_view text) const {
    // regexp is null for the literal kind, so this test has to come before it is used.
    if (kind == Kind::string) return replacingLiteral(text, pattern, replacement);
    return regexp->replacingMatches(text, replacement);
}

// Gives no value when the content or the pattern is missing, or when the pattern has neither a
// "String" nor a "Regex" member. If both are there, "String" wins.
std::optional<StringReplacePattern> makeStringReplacePattern(const Config& config) {
    auto content = config.stringMember("content");
    if (!content) return std::nullopt;
    const auto pattern = config.member("pattern");
    if (!pattern) return std::nullopt;
    if (auto plain = pattern->stringMember("String")) {
        return StringReplacePattern{StringReplacePattern::Kind::string, nullptr, std::move(*plain), std::move(*content)};
    }
    if (auto source = pattern->stringMember("Regex")) {
        std::shared_ptr<const Regex> compiled;
        try {
            // Compiled once here and then shared, so applying the pattern does not compile it
            // again. The source is moved from only afterwards, as the error message still needs
            // it.
            compiled = std::make_shared<const Regex>(*source);
        } catch (const RegexError&) {
            throw TokenizerStageError("Cannot build regexp from " + *source);
        }
        return StringReplacePattern{StringReplacePattern::Kind::regexp, std::move(compiled), std::move(*source),
                                    std::move(*content)};
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Factory

std::unique_ptr<Normalizer> makeNormalizer(const std::optional<Config>& config) {
    // A missing config or type means no normalizer and gives null, so callers must check the
    // result. A type that is present but unknown throws at the end instead.
    if (!config) return nullptr;
    const auto type = config->stringMember("type");
    if (!type) return nullptr;
    const Config& c = *config;
    if (*type == "Sequence") return std::make_unique<NormalizerSequence>(c);
    if (*type == "Prepend") return std::make_unique<PrependNormalizer>(c);
    if (*type == "Replace") return std::make_unique<ReplaceNormalizer>(c);
    if (*type == "Lowercase") return std::make_unique<LowercaseNormalizer>(c);
    if (*type == "NFD") return std::make_unique<NFDNormalizer>(c);
    if (*type == "NFC") return std::make_unique<NFCNormalizer>(c);
    if (*type == "NFKD") return std::make_unique<NFKDNormalizer>(c);
    if (*type == "NFKC") return std::make_unique<NFKCNormalizer>(c);
    if (*type == "Bert") return std::make_unique<BertNormalizer>(c);
    if (*type == "Precompiled") return std::make_unique<PrecompiledNormalizer>(c);
    if (*type == "StripAccents") return std::make_unique<StripAccentsNormalizer>(c);
    throw TokenizerStageError("Unsupported Normalizer type: " + *type);
}

// ---------------------------------------------------------------------------------------------
// Components

NormalizerSequence::NormalizerSequence(const Config& config) {
    const auto children = config.arrayMember("normalizers");
    if (!children) throw TokenizerStageError("No normalizers in Sequence");
    for (const Config& child : *children) {
        // A child without a type yields null and is left out, so normalize can call the stored
        // ones unchecked. An unsupported child type still throws and stops the whole sequence from
        // being built.
        if (auto normalizer = makeNormalizer(child)) normalizers_.push_back(std::move(normalizer));
    }
}

std::string NormalizerSequence::normalize(std::string_view text) const {
    std::string result(text);
    // Each step gets the previous one's output, so the configured order matters. The assignment
    // happens after the call returns, so the view of result holds while the step reads it.
    for (const auto& normalizer : normalizers_) result = normalizer->normalize(result);
    return result;
}

// A missing prefix becomes an empty one, which leaves the text unchanged.
PrependNormalizer::PrependNormalizer(const Config& config)
    : prepend_(config.stringMember("prepend").value_or("")) {}

std::string PrependNormalizer::normalize(std::string_view text) const { return prepend_ + std::string(text); }

ReplaceNormalizer::ReplaceNormalizer(const Config& config) : pattern_(makeStringReplacePattern(config)) {}

std::string ReplaceNormalizer::normalize(std::string_view text) const {
    // Without a usable pattern the step passes the text through.
    return pattern_ ? pattern_->apply(text) : std::string(text);
}

std::string LowercaseNormalizer::normalize(std::string_view text) const { return lowercased(text); }
std::string NFDNormalizer::normalize(std::string_view text) const { return normalized(text, NormalizationForm::nfd); }
std::string NFCNormalizer::normalize(std::string_view text) const { return normalized(text, NormalizationForm::nfc); }
// The compatibility forms also fold presentation variants: the single ligature character for "fi"
// becomes two letters, which NFD and NFC leave alone.
std::string NFKDNormalizer::normalize(std::string_view text) const {
    return normalized(text, NormalizationForm::nfkd);
}
std::string NFKCNormalizer::normalize(std::string_view text) const {
    return normalized(text, NormalizationForm::nfkc);
}
std::string StripAccentsNormalizer::normalize(std::string_view text) const {
    return normalized(text, NormalizationForm::nfkc);
}

// Absent settings count as true, except for accents: that one stays optional, and normalize treats
// its absence as false.
BertNormalizer::BertNormalizer(const Config& config)
    : shouldCleanText_(config.boolMember("cleanText").value_or(true)),
      shouldHandleChineseChars_(config.boolMember("handleChineseChars").value_or(true)),
      shouldStripAccents_(config.boolMember("stripAccents")),
      shouldLowercase_(config.boolMember("lowercase").value_or(true)) {}

std::string BertNormalizer::normalize(std::string_view text) const {
    std::string result(text);
    if (shouldCleanText_) {
        // Per character, so a carriage return with its line feed becomes one space.
        std::string cleaned;
        cleaned.reserve(result.size());
        for (std::string_view character : graphemeClusters(result)) {
            const char32_t first = firstScalar(character);
            // Other control characters pass through; only these three become spaces.
            if (first == U'\t' || first == U'\n' || first == U'\r') cleaned += ' ';
            else cleaned.append(character);
        }
        // The clusters are views into result, so it can be replaced only after the loop. The two
        // steps below follow the same pattern.
        result = std::move(cleaned);
    }
    if (shouldHandleChineseChars_) {
        std::string framed;
        framed.reserve(result.size());
        for (std::string_view character : graphemeClusters(result)) {
            // Each ideograph gets its own pair of spaces, so two in a row end up with two spaces
            // between them.
            if (isChineseCharacter(firstScalar(character))) {
                framed += ' ';
                framed.append(character);
                framed += ' ';
            } else {
                framed.append(character);
            }
        }
        result = std::move(framed);
    }
    // Decomposing first splits a precomposed letter into base and mark, which makes the mark
    // visible to the range test. The text leaves this step still decomposed.
    if (shouldStripAccents_.value_or(false)) {
        // The whole character goes, base letter included: café becomes caf.
        const std::string decomposed = normalized(result, NormalizationForm::nfd);
        std::string kept;
        kept.reserve(decomposed.size());
        for (std::string_view character : graphemeClusters(decomposed)) {
            bool hasMark = false;
            forEachScalar(character, [&](const ScalarSpan& s) { hasMark = hasMark || (s.scalar >= 0x300 && s.scalar <= 0x36F); });
            if (!hasMark) kept.append(character);
        }
        result = std::move(kept);
    }
    // Lowercasing comes last and so works on what the earlier steps have kept.
    if (shouldLowercase_) result = lowercased(result);
    return result;
}

std::string PrecompiledNormalizer::normalize(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    bool hasTilde = false;
    forEachScalar(text, [&](const ScalarSpan& span) {
        const char32_t s = span.scalar;
        // These control characters are dropped; the return ends the work for this scalar alone.
        // Tab, line feed, form feed and carriage return are left out of the ranges because they
        // become spaces below.
        if ((s >= 0x1 && s <= 0x8) || s == 0xB || (s >= 0xE && s <= 0x1F) || s == 0x7F || s == 0x8F || s == 0x9F) {
            return;
        }
        if (s == 0x9 || s == 0xA || s == 0xC || s == 0xD || s == 0x1680 || (s >= 0x200B && s <= 0x200F) ||
            s == 0x2028 || s == 0x2029 || s == 0x2581 || s == 0xFEFF || s == 0xFFFD) {
            out += ' ';
            return;
        }
        if (s == 0xFF5E) hasTilde = true;
        appendUTF8(out, s);
    });
    // Text without a fullwidth tilde needs no splitting and is normalized in one go.
    if (!hasTilde) return normalized(out, NormalizationForm::nfkc);

    // Form KC would turn the fullwidth tilde into "~"; normalize around it instead. Empty stretches
    // before a tilde vanish, so runs of tildes collapse and leading ones disappear.
    std::vector<std::string> pieces;
    std::string_view rest(out);
    // For "a～～b" the first round stores "a", the second finds a tilde at 0 and stores nothing, and
    // "b" follows after the loop, giving "a～b".
    for (std::size_t at; (at = rest.find(fullwidthTilde)) != std::string_view::npos;) {
        if (at > 0) pieces.push_back(normalized(rest.substr(0, at), NormalizationForm::nfkc));
        rest.remove_prefix(at + fullwidthTilde.size());
    }
    // Stored even when empty, so a tilde at the end survives: "a～" gives "a" and "", joined again
    // as "a～". A text of tildes alone becomes empty.
    pieces.push_back(normalized(rest, NormalizationForm::nfkc));
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) joined.append(fullwidthTilde);
        joined += pieces[i];
    }
    return joined;
}

}  // namespace StableDiffusion
