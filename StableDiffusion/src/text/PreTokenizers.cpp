/*
 * Cuts text into the pieces a tokenizer model works on, with one class for each way of cutting and
 * a factory that selects it by the configured "type". Most classes run a regular expression
 * compiled at construction and return its matches, while Metaspace and Split cut at ranges they
 * find. A sequence feeds the pieces of one stage to the next through the list overload of
 * preTokenize. The byte-level tables give every byte a visible character, and the inverse table
 * leads back to the bytes.
 */
#include <StableDiffusion/PreTokenizers.h>

#include "text/Unicode.h"

namespace StableDiffusion {

namespace {

// Only matched text survives. A pattern must therefore cover the whole input if nothing may be
// lost, while "\\S+" drops white space on purpose.
std::vector<std::string> matchedPieces(const Regex& re, std::string_view text) {
    std::vector<std::string> pieces;
    for (std::string_view match : re.matches(text)) pieces.emplace_back(match);
    return pieces;
}

std::shared_ptr<const Regex> compiled(std::string_view pattern) { return std::make_shared<const Regex>(pattern); }

}  // namespace

// Runs the single-text overload on each text and joins the pieces in order. Every text gets the
// same options, so a first-section flag holds for all of them.
std::vector<std::string> PreTokenizer::preTokenize(const std::vector<std::string>& texts,
                                                   PreTokenizerOptions options) const {
    std::vector<std::string> pieces;
    for (const auto& text : texts) {
        auto more = preTokenize(std::string_view(text), options);
        pieces.insert(pieces.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return pieces;
}

// Null means no pre-tokenizing, for an absent configuration or one without a type. An unknown type
// throws, since ignoring it would change the tokens without notice.
std::unique_ptr<PreTokenizer> makePreTokenizer(const std::optional<Config>& config) {
    if (!config) return nullptr;
    const auto type = config->stringMember("type");
    if (!type) return nullptr;
    const Config& c = *config;
    if (*type == "Sequence") return std::make_unique<PreTokenizerSequence>(c);
    if (*type == "ByteLevel") return std::make_unique<ByteLevelPreTokenizer>(c);
    if (*type == "Punctuation") return std::make_unique<PunctuationPreTokenizer>(c);
    if (*type == "Digits") return std::make_unique<DigitsPreTokenizer>(c);
    if (*type == "Split") return std::make_unique<SplitPreTokenizer>(c);
    if (*type == "Whitespace" || *type == "WhitespaceSplit") return std::make_unique<WhitespacePreTokenizer>(c);
    if (*type == "Metaspace") return std::make_unique<MetaspacePreTokenizer>(c);
    throw TokenizerStageError("Unsupported PreTokenizer type: " + *type);
}

// ---------------------------------------------------------------------------------------------
// Byte-level table

const std::array<std::string, 256>& byteToUnicode() {
    // Built on first use and then shared; initialization of a local static is thread-safe.
    static const std::array<std::string, 256> table = [] {
        std::array<std::string, 256> t;
        char32_t next = 0x100;
        for (int b = 0; b < 256; ++b) {
            // Bytes in these ranges keep their own code point; the other 68 take U+0100 upwards in
            // byte order. A space (0x20) is the 33rd of them and becomes U+0120, and 0xAD is the
            // last and becomes U+0143. Changing a range shifts the later characters, so they would
            // no longer match a vocabulary written with this table.
            const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            appendUTF8(t[static_cast<std::size_t>(b)], printable ? static_cast<char32_t>(b) : next++);
        }
        return t;
    }();
    return table;
}

const std::unordered_map<std::string, std::uint8_t>& unicodeToByte() {
    static const std::unordered_map<std::string, std::uint8_t> table = [] {
        std::unordered_map<std::string, std::uint8_t> t;
        const auto& forward = byteToUnicode();
        // The forward table has no duplicates, as its own code points end at 0xFF and the assigned
        // ones start at 0x100. So emplace drops no entry and the inverse is complete.
        for (std::size_t b = 0; b < forward.size(); ++b) t.emplace(forward[b], static_cast<std::uint8_t>(b));
        return t;
    }();
    return table;
}

// ---------------------------------------------------------------------------------------------
// Components

PreTokenizerSequence::PreTokenizerSequence(const Config& config) {
    const auto children = config.arrayMember("pretokenizers");
    if (!children) throw TokenizerStageError("No pretokenizers in Sequence");
    for (const Config& child : *children) {
        // A child without a type yields null and is left out, so the stored stages are never null.
        if (auto preTokenizer = makePreTokenizer(child)) preTokenizers_.push_back(std::move(preTokenizer));
    }
}

// Stages run in configured order, each on the output of the one before. Without stages the text
// comes back as one piece.
std::vector<std::string> PreTokenizerSequence::preTokenize(std::string_view text, PreTokenizerOptions options) const {
    std::vector<std::string> pieces{std::string(text)};
    for (const auto& preTokenizer : preTokenizers_) pieces = preTokenizer->preTokenize(pieces, options);
    return pieces;
}

WhitespacePreTokenizer::WhitespacePreTokenizer(const Config&) : re_(compiled("\\S+")) {}

std::vector<std::string> WhitespacePreTokenizer::preTokenize(std::string_view text, PreTokenizerOptions) const {
    return matchedPieces(*re_, text);
}

// `stringReplacement_` falls back to `replacement_`, so the class must declare `replacement_`
// first: members are initialized in declaration order. An absent or unknown scheme means always.
MetaspacePreTokenizer::MetaspacePreTokenizer(const Config& config)
    : addPrefixSpace_(config.boolMember("addPrefixSpace").value_or(false)),
      replacement_(config.stringMember("replacement").value_or(" ")),
      stringReplacement_(config.stringMember("strRep").value_or(replacement_)) {
    const auto scheme = config.stringMember("prependScheme");
    if (scheme == "first") prependScheme_ = PrependScheme::first;
    else if (scheme == "never") prependScheme_ = PrependScheme::never;
    else prependScheme_ = PrependScheme::always;
}

// With "_" as replacement and a prefix added, "a b" becomes "_a_b". The match at 0 is skipped and
// the one at 2 cuts, giving "_a" and "_b"; the marker stays at the front of its piece.
std::vector<std::string> MetaspacePreTokenizer::preTokenize(std::string_view text, PreTokenizerOptions options) const {
    std::string replaced;
    replaced.reserve(text.size() + stringReplacement_.size());
    // Going byte by byte is sound for UTF-8, where the byte of a space never occurs inside a
    // multi-byte character.
    for (char c : text) {
        if (c == ' ') replaced += stringReplacement_;
        else replaced += c;
    }
    if (addPrefixSpace_ && !std::string_view(replaced).starts_with(replacement_)) {
        const bool prefix = prependScheme_ == PrependScheme::always ||
                            (prependScheme_ == PrependScheme::first && options.contains(PreTokenizerOption::firstSection));
        if (prefix) replaced.insert(0, stringReplacement_);
    }

    // Each occurrence of the replacement opens a new piece. The replacement is literal text (a
    // marker such as "." or "|" must not act as a pattern), found in any canonically equivalent
    // spelling.
    std::vector<std::string> pieces;
    // Without this return, the final emplace_back would add an empty piece.
    if (replaced.empty()) return pieces;
    const std::string_view all(replaced);
    std::size_t start = 0;
    for (const ByteRange& match : canonicalMatches(all, replacement_)) {
        // A cut at the very start would only produce an empty piece.
        if (match.begin == 0) continue;
        pieces.emplace_back(all.substr(start, match.begin - start));
        start = match.begin;
    }
    pieces.emplace_back(all.substr(start));
    return pieces;
}

// Alternatives are tried from left to right. `\s+(?!\S)` leaves the last space of a run to the
// following word: "hi", two spaces, "there" gives "hi", " ", " there".
ByteLevelPreTokenizer::ByteLevelPreTokenizer(const Config& config)
    : addPrefixSpace_(config.boolMember("addPrefixSpace").value_or(false)),
      trimOffsets_(config.boolMember("trimOffsets").value_or(true)),
      useRegex_(config.boolMember("useRegex").value_or(true)),
      re_(compiled("'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+")) {}

std::vector<std::string> ByteLevelPreTokenizer::preTokenize(std::string_view text, PreTokenizerOptions) const {
    std::vector<std::string> pieces = useRegex_ ? matchedPieces(*re_, text) : std::vector<std::string>{std::string(text)};
    const auto& table = byteToUnicode();
    for (auto& piece : pieces) {
        if (addPrefixSpace_ && !piece.starts_with(' ')) piece.insert(0, 1, ' ');
        std::string mapped;
        // The table's characters all lie below U+0800 and take at most two bytes in UTF-8, so this
        // capacity is enough.
        mapped.reserve(piece.size() * 2);
        // The cast keeps bytes from 0x80 up from becoming negative indices where char is signed.
        for (char byte : piece) mapped += table[static_cast<unsigned char>(byte)];
        piece = std::move(mapped);
    }
    return pieces;
}

PunctuationPreTokenizer::PunctuationPreTokenizer(const Config&) {
    // This is the inside of a character class, used both plain and negated, so the two
    // alternatives cover all text. The ASCII ranges add symbols such as "$" and "+", which \p{P}
    // does not include. "a,b!?" gives "a", ",", "b", "!?".
    const std::string punctuation = "\\p{P}\\u0021-\\u002F\\u003A-\\u0040\\u005B-\\u0060\\u007B-\\u007E";
    re_ = compiled("[^" + punctuation + "]+|[" + punctuation + "]+");
}

std::vector<std::string> PunctuationPreTokenizer::preTokenize(std::string_view text, PreTokenizerOptions) const {
    return matchedPieces(*re_, text);
}

// "ab12" gives "ab", "1", "2" with individual digits and "ab", "12" without.
DigitsPreTokenizer::DigitsPreTokenizer(const Config& config)
    : re_(compiled(config.boolMember("individualDigits").value_or(false) ? "[^\\d]+|\\d" : "[^\\d]+|\\d+")) {}

std::vector<std::string> DigitsPreTokenizer::preTokenize(std::string_view text, PreTokenizerOptions) const {
    return matchedPieces(*re_, text);
}

// "String" wins over "Regex" when both are present. With neither, nothing matches and the text
// stays whole.
SplitPreTokenizer::SplitPreTokenizer(const Config& config) : invert_(config.boolMember("invert").value_or(false)) {
    const auto pattern = config.member("pattern");
    if (!pattern) return;
    if (auto plain = pattern->stringMember("String")) {
        plain_ = std::move(plain);
    } else if (auto source = pattern->stringMember("Regex")) {
        // Compiled once here, so a broken pattern stops construction instead of every search.
        try {
            regexp_ = compiled(*source);
        } catch (const RegexError&) {
            throw TokenizerStageError("Cannot build regexp from " + *source);
        }
    }
}

// Splitting "a-b" at "-" gives "a", "-", "b"; with `invert_` set the matches are dropped, leaving
// "a", "b".
std::vector<std::string> SplitPreTokenizer::preTokenize(std::string_view text, PreTokenizerOptions) const {
    std::vector<ByteRange> matches;
    if (plain_) {
        matches = canonicalMatches(text, *plain_);
    } else if (regexp_) {
        matches = regexp_->matchRanges(text);
    }
    std::vector<std::string> pieces;
    std::size_t previousEnd = 0;
    for (const ByteRange& match : matches) {
        // Adjacent matches, or one at the start, leave no gap and so add no empty piece.
        if (match.begin > previousEnd) pieces.emplace_back(text.substr(previousEnd, match.begin - previousEnd));
        if (!invert_) pieces.emplace_back(match.of(text));
        previousEnd = match.end;
    }
    // The rest is added even when empty, so the result holds at least one piece, also for empty
    // text.
    pieces.emplace_back(text.substr(previousEnd));
    return pieces;
}

}  // namespace StableDiffusion
