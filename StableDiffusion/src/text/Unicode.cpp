/*
 * Wraps ICU so that the rest of the program can work on UTF-8 views and byte offsets. The lower
 * layers decode scalars, normalize, change case and cut text into grapheme clusters;
 * canonicalMatches() and Regex build their searches on these. Ranges and views returned refer to
 * the caller's text, which must outlive them. Each Regex call opens its own Search, while cluster
 * segmentation shares one break iterator per thread that is pointed at a text and released again
 * within a call. ICU failures surface as UnicodeError or RegexError.
 */
#include "text/Unicode.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>

namespace StableDiffusion {

namespace {

// ICU takes lengths as signed 32-bit numbers, so text above 2147483647 bytes is refused before a
// cast could turn its length negative.
void checkLength(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw UnicodeError("text of " + std::to_string(text.size()) + " bytes is too long to process");
    }
}

// Only errors throw. ICU also reports warnings through the same status, and those pass.
void check(UErrorCode status, const char* what) {
    if (U_FAILURE(status)) throw UnicodeError(std::string(what) + ": " + u_errorName(status));
}

// The piece borrows the bytes, so `text` must stay alive for as long as ICU reads from it.
icu::StringPiece pieceOf(std::string_view text) {
    checkLength(text);
    return {text.data(), static_cast<std::int32_t>(text.size())};
}

// A read-only UTF-8 view for ICU services whose native indices are then byte offsets.
class UTF8Text {
public:
    explicit UTF8Text(std::string_view text) {
        checkLength(text);
        UErrorCode status = U_ZERO_ERROR;
        // A default-constructed view has a null data pointer, so empty text is opened on a literal
        // instead.
        utext_openUTF8(&text_, text.empty() ? "" : text.data(), static_cast<std::int64_t>(text.size()),
                       &status);
        check(status, "opening text");
    }
    ~UTF8Text() { utext_close(&text_); }
    // The destructor closes text_, so a copy would close the same ICU state twice.
    UTF8Text(const UTF8Text&) = delete;
    UTF8Text& operator=(const UTF8Text&) = delete;

    UText* get() { return &text_; }

private:
    UText text_ = UTEXT_INITIALIZER;
};

// ICU owns these instances and shares them, so callers must not delete the result.
const icu::Normalizer2& normalizerFor(NormalizationForm form) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = nullptr;
    switch (form) {
    case NormalizationForm::nfd: normalizer = icu::Normalizer2::getNFDInstance(status); break;
    case NormalizationForm::nfc: normalizer = icu::Normalizer2::getNFCInstance(status); break;
    case NormalizationForm::nfkd: normalizer = icu::Normalizer2::getNFKDInstance(status); break;
    case NormalizationForm::nfkc: normalizer = icu::Normalizer2::getNFKCInstance(status); break;
    }
    // On failure the pointer may be null, so this has to come before the dereference.
    check(status, "loading normalization data");
    return *normalizer;
}

// Break iterators are costly to create and not thread-safe, so each thread keeps one.
icu::BreakIterator& characterBreaks() {
    // If creation throws, the variable stays uninitialized and the next call on this thread tries
    // again.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        check(status, "loading grapheme break rules");
        return made;
    }();
    return *iterator;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Conversion

icu::UnicodeString toUnicodeString(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(pieceOf(utf8));
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Repairs ill-formed UTF-8. The leading ASCII run is skipped cheaply, the rest is checked scalar
// by scalar, and well-formed input is returned as a plain copy. For the bytes 61 FF 62 the result
// is 61 EF BF BD 62.
std::string decodingUTF8(std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t offset = 0;
    while (offset < bytes.size() && data[offset] < 0x80) ++offset;
    for (std::size_t next = offset; next < bytes.size();) {
        const std::int32_t available = static_cast<std::int32_t>(std::min<std::size_t>(bytes.size() - next, 4));
        std::int32_t length = 0;
        UChar32 scalar = 0;
        U8_NEXT(data + next, length, available, scalar);
        if (scalar < 0) {
            // Everything before `next` has been checked, so it is copied whole. Only the rest is
            // decoded again and re-encoded with replacements.
            std::string out(bytes.substr(0, next));
            forEachScalar(bytes.substr(next), [&](const ScalarSpan& span) { appendUTF8(out, span.scalar); });
            return out;
        }
        next += static_cast<std::size_t>(length);
    }
    return std::string(bytes);
}

void appendUTF8(std::string& out, char32_t scalar) {
    // The macro below does no checking, so surrogates and values past U+10FFFF must be replaced
    // first. What remains fits the 4-byte buffer: U+20AC takes three bytes, E2 82 AC.
    if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) scalar = 0xFFFD;
    char buffer[4];
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(scalar));
    out.append(buffer, static_cast<std::size_t>(length));
}

// ---------------------------------------------------------------------------------------------
// Normalization and case

std::string normalized(std::string_view text, NormalizationForm form) {
    const icu::Normalizer2& normalizer = normalizerFor(form);
    UErrorCode status = U_ZERO_ERROR;
    const icu::StringPiece piece = pieceOf(text);
    // Text already in the wanted form is copied without being rebuilt. A failure of this test is
    // not reported here; the code falls through to the full normalization.
    if (normalizer.isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(text);
    // ICU functions return at once when handed a failed status, so an error from the test above
    // must be cleared.
    status = U_ZERO_ERROR;
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    normalizer.normalizeUTF8(0, piece, sink, nullptr, status);
    check(status, "normalizing text");
    return out;
}

// Unlike the shortcut in normalized(), a failing test throws here, because false would read as an
// answer.
bool isNormalized(std::string_view text, NormalizationForm form) {
    UErrorCode status = U_ZERO_ERROR;
    const bool result = normalizerFor(form).isNormalizedUTF8(pieceOf(text), status);
    check(status, "checking normalization");
    return result;
}

std::string composed(std::string_view text) {
    // ASCII is its own composed form, and most vocabulary entries and prompts are ASCII.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(text);
    return normalized(text, NormalizationForm::nfc);
}

std::string replacingAll(std::string_view text, std::string_view what, std::string_view with) {
    // An empty `what` would be found at `from` again and again without moving on.
    if (what.empty()) return std::string(text);
    std::string out;
    std::size_t from = 0;
    // Matches are taken left to right without overlap, and inserted text is not searched again:
    // replacing "aa" with "b" in "aaa" gives "ba".
    for (std::size_t at; (at = text.find(what, from)) != std::string_view::npos; from = at + what.size()) {
        out.append(text.substr(from, at - from));
        out.append(with);
    }
    out.append(text.substr(from));
    return out;
}

// The mapping looks at context, not just single scalars: a Greek capital sigma at the end of a
// word becomes the final form U+03C2, elsewhere U+03C3.
std::string lowercased(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, pieceOf(text), sink, nullptr, status);
    check(status, "lower-casing text");
    return out;
}

// One scalar may become several, as U+00DF becomes "SS", so offsets into the input need not fit
// the result.
std::string uppercased(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToUpper("", 0, pieceOf(text), sink, nullptr, status);
    check(status, "upper-casing text");
    return out;
}

// ---------------------------------------------------------------------------------------------
// Scalars

ScalarSpan scalarAt(std::string_view text, std::size_t offset) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // Decode at most 4 bytes, so offsets beyond 32 bits never reach ICU's int32_t indices.
    const std::int32_t available = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - offset, 4));
    std::int32_t length = 0;
    UChar32 scalar = 0;
    U8_NEXT(bytes + offset, length, available, scalar);
    if (scalar < 0) scalar = 0xFFFD;
    return {static_cast<char32_t>(scalar), offset, static_cast<std::size_t>(length)};
}

std::vector<char32_t> scalarsOf(std::string_view text) {
    std::vector<char32_t> scalars;
    // A scalar takes at least one byte, so the byte count is an upper bound.
    scalars.reserve(text.size());
    forEachScalar(text, [&](const ScalarSpan& span) { scalars.push_back(span.scalar); });
    return scalars;
}

std::size_t scalarCount(std::string_view text) {
    std::size_t count = 0;
    forEachScalar(text, [&](const ScalarSpan&) { ++count; });
    return count;
}

// Folds ICU's detailed general categories into their major classes, but keeps control, format,
// surrogate and private use apart. Whatever is not listed counts as unassigned.
ScalarCategory categoryOf(char32_t scalar) {
    switch (u_charType(static_cast<UChar32>(scalar))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER: return ScalarCategory::letter;
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK: return ScalarCategory::mark;
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return ScalarCategory::number;
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION: return ScalarCategory::punctuation;
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL: return ScalarCategory::symbol;
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return ScalarCategory::separator;
    case U_CONTROL_CHAR: return ScalarCategory::control;
    case U_FORMAT_CHAR: return ScalarCategory::format;
    case U_SURROGATE: return ScalarCategory::surrogate;
    case U_PRIVATE_USE_CHAR: return ScalarCategory::privateUse;
    default: return ScalarCategory::unassigned;
    }
}

bool isLetter(char32_t scalar) { return categoryOf(scalar) == ScalarCategory::letter; }
bool isMark(char32_t scalar) { return categoryOf(scalar) == ScalarCategory::mark; }
bool isNumber(char32_t scalar) { return categoryOf(scalar) == ScalarCategory::number; }
// Narrower than isNumber(): U+00BD, one half, is a number but not a decimal digit.
bool isDecimalDigit(char32_t scalar) { return u_charType(static_cast<UChar32>(scalar)) == U_DECIMAL_DIGIT_NUMBER; }
bool isPunctuation(char32_t scalar) { return categoryOf(scalar) == ScalarCategory::punctuation; }
bool isControl(char32_t scalar) { return categoryOf(scalar) == ScalarCategory::control; }
// Uses the White_Space property rather than a category, because tab and line feed are control
// characters to categoryOf() yet must count as white space.
bool isWhitespace(char32_t scalar) { return u_isUWhiteSpace(static_cast<UChar32>(scalar)); }

std::string_view trimmingWhitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const ScalarSpan span = scalarAt(text, begin);
        if (!isWhitespace(span.scalar)) break;
        begin += span.length;
    }
    std::size_t end = begin;
    // UTF-8 is decoded forwards only, so the end is found by remembering where the last non-space
    // scalar stopped. For " a b " begin is 1, and end moves to 2 and then 4, giving "a b". Text
    // that is all white space leaves end equal to begin and gives an empty view.
    for (std::size_t offset = begin; offset < text.size();) {
        const ScalarSpan span = scalarAt(text, offset);
        offset += span.length;
        if (!isWhitespace(span.scalar)) end = offset;
    }
    return text.substr(begin, end - begin);
}

// ---------------------------------------------------------------------------------------------
// Grapheme clusters

std::vector<std::string_view> graphemeClusters(std::string_view text) {
    std::vector<std::string_view> clusters;
    if (text.empty()) return clusters;
    // ASCII has one cluster per byte, except a carriage return followed by a line feed.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        clusters.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool crlf = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
            // "a\r\nb" gives three clusters: "a", "\r\n" and "b".
            clusters.push_back(text.substr(i, crlf ? 2 : 1));
            if (crlf) ++i;
        }
        return clusters;
    }
    // The iterator reads through this view, so the view has to outlive the loop below.
    UTF8Text utext(text);
    icu::BreakIterator& breaks = characterBreaks();
    UErrorCode status = U_ZERO_ERROR;
    breaks.setText(utext.get(), status);
    check(status, "segmenting text");
    clusters.reserve(text.size());
    std::int32_t start = breaks.first();
    for (std::int32_t end = breaks.next(); end != icu::BreakIterator::DONE; start = end, end = breaks.next()) {
        clusters.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    }
    // Let go of the text before the view dies with this call.
    breaks.setText(icu::UnicodeString());
    return clusters;
}

// Collects first so that `body` may itself segment text with this thread's break iterator.
void forEachGraphemeCluster(std::string_view text, const std::function<void(std::string_view)>& body) {
    for (std::string_view cluster : graphemeClusters(text)) body(cluster);
}

// Errs on the side of false, which costs canonicalMatches() only its fast path. U+00E9 passes,
// while "e" followed by U+0301 fails because the accent joins its neighbour.
bool isOneClusterPerScalar(std::string_view text) {
    for (std::size_t offset = 0; offset < text.size();) {
        const auto byte = static_cast<unsigned char>(text[offset]);
        if (byte < 0x80) {
            // Every ASCII scalar breaks on both sides, except a carriage return before a line feed.
            if (byte == '\r') return false;
            ++offset;
            continue;
        }
        const ScalarSpan span = scalarAt(text, offset);
        // Scalars of the "Other" and "Control" break classes break on both sides; every other
        // class can join a neighbour.
        const auto kind = u_getIntPropertyValue(static_cast<UChar32>(span.scalar), UCHAR_GRAPHEME_CLUSTER_BREAK);
        if (kind != U_GCB_OTHER && kind != U_GCB_CONTROL && kind != U_GCB_LF) return false;
        offset += span.length;
    }
    return true;
}

// Gives the first boundary strictly after `offset`, or the text size when there is none. In
// "a\r\nb", offset 1 gives 3. This takes over the thread's iterator, so it must not run while
// another loop is still stepping through it.
std::size_t nextGraphemeBoundary(std::string_view text, std::size_t offset) {
    if (offset >= text.size()) return text.size();
    UTF8Text utext(text);
    icu::BreakIterator& breaks = characterBreaks();
    UErrorCode status = U_ZERO_ERROR;
    breaks.setText(utext.get(), status);
    check(status, "segmenting text");
    const std::int32_t next = breaks.following(static_cast<std::int32_t>(offset));
    breaks.setText(icu::UnicodeString());
    return next == icu::BreakIterator::DONE ? text.size() : static_cast<std::size_t>(next);
}

// ---------------------------------------------------------------------------------------------
// Plain-text search

std::vector<ByteRange> canonicalMatches(std::string_view text, std::string_view pattern) {
    std::vector<ByteRange> matches;
    const std::string needle = normalized(pattern, NormalizationForm::nfc);
    if (needle.empty()) return matches;

    // Composed text with one character per scalar, the common case, compares byte for byte.
    if (isNormalized(text, NormalizationForm::nfc) && isOneClusterPerScalar(text)) {
        for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
            matches.push_back({at, at + needle.size()});
        }
        return matches;
    }

    // Otherwise each character is composed on its own, remembering where it starts in both texts.
    std::string composed;
    composed.reserve(text.size());
    std::vector<std::pair<std::size_t, std::size_t>> starts;  // (offset in composed, offset in text)
    for (std::string_view cluster : graphemeClusters(text)) {
        // Recorded before the append, so the first number is where this cluster begins in
        // `composed`. For "e", U+0301, "x" the text has 4 bytes and the composed form 3, and the
        // entries are (0,0), (2,3) and, from the line after the loop, (3,4).
        starts.emplace_back(composed.size(), static_cast<std::size_t>(cluster.data() - text.data()));
        composed += normalized(cluster, NormalizationForm::nfc);
    }
    // This end entry lets a match that reaches the end of the text be mapped back.
    starts.emplace_back(composed.size(), text.size());
    // Maps a composed offset back only if a character starts exactly there. In the example above,
    // "x" is found at 2 to 3 and maps to 3 to 4 in the text. The binary search relies on `starts`
    // being in ascending order.
    const auto originalOffset = [&](std::size_t offset) -> std::optional<std::size_t> {
        const auto it = std::lower_bound(starts.begin(), starts.end(), offset,
                                         [](const auto& start, std::size_t value) { return start.first < value; });
        if (it == starts.end() || it->first != offset) return std::nullopt;
        return it->second;
    };
    for (std::size_t at = composed.find(needle); at != std::string::npos;) {
        const auto begin = originalOffset(at);
        const auto end = originalOffset(at + needle.size());
        // For the text "x", U+0301, "x" and the pattern "x", the hit at 0 would end at 1, inside
        // the accented character, and is refused. The search resumes at 1 and accepts the plain
        // "x" at 3.
        if (begin && end) {
            matches.push_back({*begin, *end});
            at = composed.find(needle, at + needle.size());
        } else {
            at = composed.find(needle, at + 1);  // part of a character only
        }
    }
    return matches;
}

// ---------------------------------------------------------------------------------------------
// Regular expressions

namespace {

// Gives the two resource limits kinds of their own, so callers can tell a pattern that ran too
// long from other failures.
[[noreturn]] void throwMatchError(const std::string& pattern, UErrorCode status) {
    switch (status) {
    case U_REGEX_TIME_OUT:
        throw RegexError(RegexError::Kind::timeLimit, pattern,
                         "regular expression '" + pattern + "' ran past its time limit");
    case U_REGEX_STACK_OVERFLOW:
        throw RegexError(RegexError::Kind::stackLimit, pattern,
                         "regular expression '" + pattern + "' ran past its memory limit");
    default:
        throw RegexError(RegexError::Kind::matchFailed, pattern,
                         "regular expression '" + pattern + "' failed: " + u_errorName(status));
    }
}

// One search session over one text: a fresh matcher under the pattern's limits.
class Search {
public:
    Search(const icu::RegexPattern& compiled, const std::string& pattern, const RegexLimits& limits,
           std::string_view text)
        : pattern_(pattern), text_(text), utext_(text) {
        UErrorCode status = U_ZERO_ERROR;
        matcher_.reset(compiled.matcher(status));
        // Each step runs only if the previous ones succeeded, so a matcher that could not be
        // created is never used.
        if (U_SUCCESS(status)) matcher_->reset(utext_.get());
        if (U_SUCCESS(status)) matcher_->setTimeLimit(limits.timeLimit, status);
        if (U_SUCCESS(status)) matcher_->setStackLimit(limits.stackLimit, status);
        if (U_FAILURE(status)) throwMatchError(pattern_, status);
    }

    // The search begins at `from`, but the whole text stays in view, so ^ does not match there
    // unless `from` is 0, and look-behind can see earlier text. An offset equal to the size is
    // allowed, since an empty match may lie at the end.
    std::optional<ByteRange> find(std::size_t from) {
        if (from > text_.size()) return std::nullopt;
        UErrorCode status = U_ZERO_ERROR;
        const bool found = matcher_->find(static_cast<std::int64_t>(from), status);
        if (U_FAILURE(status)) throwMatchError(pattern_, status);
        if (!found) return std::nullopt;
        return group(0);
    }

    // Range of a capture group of the current match; empty at the match start when the group
    // took no part in it.
    ByteRange group(std::int32_t number) {
        UErrorCode status = U_ZERO_ERROR;
        const std::int64_t begin = matcher_->start64(number, status);
        const std::int64_t end = matcher_->end64(number, status);
        if (U_FAILURE(status)) throwMatchError(pattern_, status);
        // ICU reports -1 for a group that took no part, which must not reach the unsigned casts
        // below.
        if (begin < 0 || end < 0) return {};
        return {static_cast<std::size_t>(begin), static_cast<std::size_t>(end)};
    }

    // Like group(), but none when the group took no part in the current match.
    std::optional<ByteRange> participatingGroup(std::int32_t number) {
        UErrorCode status = U_ZERO_ERROR;
        const std::int64_t begin = matcher_->start64(number, status);
        if (U_FAILURE(status)) throwMatchError(pattern_, status);
        if (begin < 0) return std::nullopt;
        return group(number);
    }

    std::int32_t groupCount() const { return matcher_->groupCount(); }

    // Every match by the scan rule: resume at the end, or one cluster on after an empty match.
    template <typename Body>
    void scan(Body&& body) {
        std::size_t position = 0;
        while (auto match = find(position)) {
            body(*match);
            if (match->end > match->begin) {
                position = match->end;
            } else if (match->end >= text_.size()) {
                // At the end there is no further boundary to step to, so going on would find the
                // same empty match forever.
                break;
            } else {
                position = nextGraphemeBoundary(text_, match->end);
            }
        }
    }

private:
    // The pattern string and the text are borrowed, so a Search must not outlive the call that
    // made it.
    const std::string& pattern_;
    std::string_view text_;
    UTF8Text utext_;
    // Declared after utext_ so that it is destroyed first, while the text it reads is still open.
    std::unique_ptr<icu::RegexMatcher> matcher_;
};

}  // namespace

Regex::Regex(std::string_view pattern, std::uint32_t flags, RegexLimits limits)
    : pattern_(pattern), flags_(flags), limits_(limits) {
    // Tested before the conversion, which would otherwise report the same condition as a
    // UnicodeError.
    if (pattern.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw RegexError(RegexError::Kind::invalidPattern, pattern_, "regular expression is too long");
    }
    UParseError where{};
    UErrorCode status = U_ZERO_ERROR;
    compiled_.reset(icu::RegexPattern::compile(toUnicodeString(pattern), flags, where, status));
    if (U_FAILURE(status) || !compiled_) {
        compiled_.reset();
        throw RegexError(RegexError::Kind::invalidPattern, pattern_,
                         "cannot compile regular expression '" + pattern_ + "': " + u_errorName(status));
    }
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

// Clones the compiled pattern instead of compiling again. The null test covers a source that has
// been moved from.
Regex::Regex(const Regex& other)
    : pattern_(other.pattern_), flags_(other.flags_), limits_(other.limits_),
      compiled_(other.compiled_ ? other.compiled_->clone() : nullptr) {}

Regex& Regex::operator=(const Regex& other) {
    // The copy is complete before the move assignment begins, so a failure while copying leaves
    // this object unchanged.
    if (this != &other) *this = Regex(other);
    return *this;
}

// The match state lives in the local Search, not in the Regex. The object must not have been moved
// from, as compiled_ is dereferenced.
std::optional<ByteRange> Regex::firstMatch(std::string_view text, std::size_t from) const {
    Search search(*compiled_, pattern_, limits_, text);
    return search.find(from);
}

std::vector<ByteRange> Regex::matchRanges(std::string_view text) const {
    std::vector<ByteRange> ranges;
    Search search(*compiled_, pattern_, limits_, text);
    search.scan([&](const ByteRange& range) { ranges.push_back(range); });
    return ranges;
}

std::vector<RegexMatch> Regex::matchesWithGroups(std::string_view text) const {
    std::vector<RegexMatch> found;
    Search search(*compiled_, pattern_, limits_, text);
    const std::int32_t groups = search.groupCount();
    search.scan([&](const ByteRange& range) {
        RegexMatch match{range, {}};
        match.groups.reserve(static_cast<std::size_t>(groups) + 1);
        // Index 0 is the whole match, and groups that took no part keep an empty slot so that
        // indices equal group numbers. For (a)|(b) on "b" the entries are 0 to 1, none, 0 to 1.
        for (std::int32_t g = 0; g <= groups; ++g) match.groups.push_back(search.participatingGroup(g));
        found.push_back(std::move(match));
    });
    return found;
}

std::vector<std::string_view> Regex::matches(std::string_view text) const {
    std::vector<std::string_view> pieces;
    for (const ByteRange& range : matchRanges(text)) pieces.push_back(range.of(text));
    return pieces;
}

// There is one stretch more than there are matches, and empty ones are kept: splitting ",a," at
// "," gives "", "a" and "". Empty matches cut too, so "x*" on "ab" gives "", "a", "b" and "".
std::vector<std::string_view> Regex::split(std::string_view text) const {
    std::vector<std::string_view> stretches;
    std::size_t previousEnd = 0;
    for (const ByteRange& range : matchRanges(text)) {
        stretches.push_back(text.substr(previousEnd, range.begin - previousEnd));
        previousEnd = range.end;
    }
    stretches.push_back(text.substr(previousEnd));
    return stretches;
}

// Copies the text between matches and expands the template for each match: $n inserts a group, $0
// the whole match, and a backslash makes the next scalar literal. A dollar sign without a digit,
// or a backslash at the very end, is copied as it is.
std::string Regex::replacingMatches(std::string_view text, std::string_view replacement) const {
    std::string out;
    out.reserve(text.size());
    std::size_t previousEnd = 0;
    Search search(*compiled_, pattern_, limits_, text);
    const std::int32_t groups = search.groupCount();
    search.scan([&](const ByteRange& match) {
        out.append(text.substr(previousEnd, match.begin - previousEnd));
        for (std::size_t i = 0; i < replacement.size(); ++i) {
            const char c = replacement[i];
            if (c == '\\' && i + 1 < replacement.size()) {
                const std::size_t length = scalarAt(replacement, i + 1).length;
                out.append(replacement.substr(i + 1, length));
                // This leaves i on the last byte of the escaped scalar, and the loop's own
                // increment moves past it.
                i += length;
            } else if (c == '$' && i + 1 < replacement.size() && replacement[i + 1] >= '0' &&
                       replacement[i + 1] <= '9') {
                // Longest run of digits that still names a group; at least one digit is read.
                std::int32_t number = replacement[i + 1] - '0';
                std::size_t next = i + 2;
                while (next < replacement.size() && replacement[next] >= '0' && replacement[next] <= '9') {
                    // Computed in 64 bits because ten times a group number could overflow 32. With
                    // one group, "$12" stops at 1, since 12 names no group, and the 2 is then
                    // copied as text; with twelve groups it means group 12.
                    const std::int64_t longer = std::int64_t{number} * 10 + (replacement[next] - '0');
                    if (longer > groups) break;
                    number = static_cast<std::int32_t>(longer);
                    ++next;
                }
                // A number above the group count inserts nothing, so "$9" disappears when there is
                // only one group.
                if (number <= groups) out.append(search.group(number).of(text));
                i = next - 1;
            } else {
                out.push_back(c);
            }
        }
        previousEnd = match.end;
    });
    // Adds what follows the last match, or the whole text when nothing matched.
    out.append(text.substr(previousEnd));
    return out;
}

}  // namespace StableDiffusion
