#pragma once

// The Unicode services the tokenizers need, on ICU: conversion, normalization, case mapping,
// grapheme clusters, scalar properties and ICU-syntax regular expressions.
//
// Text is UTF-8 in std::string / std::string_view everywhere; offsets and ranges are byte offsets
// into the text they came from. Ill-formed UTF-8 is read as U+FFFD, never as an error.

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace StableDiffusion {

// An ICU service failed (for instance its data could not be loaded) or a text is too long for it.
class UnicodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------------------------
// Conversion

icu::UnicodeString toUnicodeString(std::string_view utf8);
std::string toUTF8(const icu::UnicodeString& text);

// `bytes` as well-formed UTF-8: every ill-formed sequence becomes U+FFFD.
std::string decodingUTF8(std::string_view bytes);

// Appends the UTF-8 form of `scalar`; a surrogate or a value above U+10FFFF appends U+FFFD.
void appendUTF8(std::string& out, char32_t scalar);

// ---------------------------------------------------------------------------------------------
// Normalization and case

enum class NormalizationForm { nfd, nfc, nfkd, nfkc };

std::string normalized(std::string_view text, NormalizationForm form);
bool isNormalized(std::string_view text, NormalizationForm form);
// The composed form (NFC), which canonically equivalent spellings share: what the tokenizers'
// lookups compare.
std::string composed(std::string_view text);

// Every occurrence of `what` replaced by `with`, left to right, never inside a replacement; an empty
// `what` leaves the text as it is.
std::string replacingAll(std::string_view text, std::string_view what, std::string_view with);

// Full Unicode case mappings of the root locale: the same result on every machine, whatever the
// user's language (no Turkish dotless i).
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Scalars and their properties

struct ScalarSpan {
    char32_t scalar;     // U+FFFD for an ill-formed sequence
    std::size_t offset;  // byte offset of the sequence in the text
    std::size_t length;  // bytes it takes (at least 1)
};

// Decodes the scalar that starts at `offset` (which must be inside the text).
ScalarSpan scalarAt(std::string_view text, std::size_t offset);

// Calls `body(ScalarSpan)` for every scalar in order.
template <typename Body>
void forEachScalar(std::string_view text, Body&& body) {
    for (std::size_t offset = 0; offset < text.size();) {
        const ScalarSpan span = scalarAt(text, offset);
        body(span);
        offset += span.length;
    }
}

std::vector<char32_t> scalarsOf(std::string_view text);
std::size_t scalarCount(std::string_view text);

// The major general category of a scalar (the first letter of its two-letter category).
enum class ScalarCategory {
    letter,       // L*
    mark,         // M*
    number,       // N*
    punctuation,  // P*
    symbol,       // S*
    separator,    // Z*: spaces, line and paragraph separators
    control,      // Cc
    format,       // Cf
    surrogate,    // Cs
    privateUse,   // Co
    unassigned,   // Cn
};

ScalarCategory categoryOf(char32_t scalar);

bool isLetter(char32_t scalar);       // L*
bool isMark(char32_t scalar);         // M*
bool isNumber(char32_t scalar);       // N*
bool isDecimalDigit(char32_t scalar); // Nd
bool isPunctuation(char32_t scalar);  // P*
bool isControl(char32_t scalar);      // Cc
// The White_Space property: spaces, tabs, line breaks, U+0085, U+00A0, U+3000 ...
bool isWhitespace(char32_t scalar);

// `text` without the white-space scalars at both ends.
std::string_view trimmingWhitespace(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Grapheme clusters (user-perceived characters, extended clusters)

// The clusters in order, as views into `text`.
std::vector<std::string_view> graphemeClusters(std::string_view text);

// Calls `body(std::string_view cluster)` for every cluster in order.
void forEachGraphemeCluster(std::string_view text, const std::function<void(std::string_view)>& body);

// True when every scalar of the text is a cluster of its own: no marks, joiners, jamo, regional
// indicators, prepended scalars or carriage returns. Lets callers skip segmentation on common text.
bool isOneClusterPerScalar(std::string_view text);

// The byte offset where the cluster that contains `offset` ends; text.size() at the end.
std::size_t nextGraphemeBoundary(std::string_view text, std::size_t offset);

// ---------------------------------------------------------------------------------------------
// Regular expressions in ICU syntax

class RegexError : public std::runtime_error {
public:
    enum class Kind {
        invalidPattern,  // the pattern does not compile
        timeLimit,       // a match ran longer than the pattern's time limit
        stackLimit,      // a match needed more backtracking memory than allowed
        matchFailed,     // any other failure of the engine
    };

    RegexError(Kind kind, std::string pattern, const std::string& message)
        : std::runtime_error(message), kind_(kind), pattern_(std::move(pattern)) {}

    Kind kind() const { return kind_; }
    const std::string& pattern() const { return pattern_; }

private:
    Kind kind_;
    std::string pattern_;
};

// Bounds on one match operation, so a pattern read from a file cannot hang or exhaust memory.
struct RegexLimits {
    // In steps of ICU's match engine (roughly milliseconds); 0 means unlimited.
    std::int32_t timeLimit = 2000;
    // Bytes of backtracking stack; 0 means unlimited.
    std::int32_t stackLimit = 8 * 1024 * 1024;
};

struct ByteRange {
    std::size_t begin = 0;
    std::size_t end = 0;

    std::size_t length() const { return end - begin; }
    std::string_view of(std::string_view text) const { return text.substr(begin, end - begin); }
    bool operator==(const ByteRange&) const = default;
};

// Every occurrence of the plain text `pattern` in `text`, left to right and without overlap, with
// canonically equivalent text counted as equal (a precomposed é matches e followed by U+0301):
// both sides are compared in NFC, character by character, so a match starts and ends on
// character boundaries. The ranges are byte ranges of `text` itself. An empty pattern matches
// nothing.
std::vector<ByteRange> canonicalMatches(std::string_view text, std::string_view pattern);

// One match with its capture groups: groups[0] is the whole match; a group that took no part in
// the match is none.
struct RegexMatch {
    ByteRange range;
    std::vector<std::optional<ByteRange>> groups;
};

// A compiled pattern. Immutable and safe to share between threads: each search makes its own
// matcher. Every search runs under the pattern's limits; reaching one throws RegexError.
class Regex {
public:
    // `flags` are ICU's URegexpFlag bits (0: none). Throws RegexError(invalidPattern).
    explicit Regex(std::string_view pattern, std::uint32_t flags = 0, RegexLimits limits = {});
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    Regex(const Regex&);
    Regex& operator=(const Regex&);

    const std::string& pattern() const { return pattern_; }
    const RegexLimits& limits() const { return limits_; }

    // The leftmost match that begins at or after `from`, if any.
    std::optional<ByteRange> firstMatch(std::string_view text, std::size_t from = 0) const;

    // Every match, left to right: each search resumes at the previous match's end, or one
    // grapheme cluster after it when the match was empty.
    std::vector<ByteRange> matchRanges(std::string_view text) const;
    // The matches of matchRanges with their capture groups.
    std::vector<RegexMatch> matchesWithGroups(std::string_view text) const;
    // The matched substrings of matchRanges.
    std::vector<std::string_view> matches(std::string_view text) const;

    // The stretches between the matches of matchRanges, empty ones included: n matches give n + 1
    // stretches.
    std::vector<std::string_view> split(std::string_view text) const;

    // Replaces every match of matchRanges by `replacement` read as a template: "$n" inserts
    // capture group n (0 is the whole match; the longest run of digits naming an existing group),
    // and a backslash inserts the next character literally. Anything else is copied.
    std::string replacingMatches(std::string_view text, std::string_view replacement) const;

private:
    std::string pattern_;
    std::uint32_t flags_ = 0;
    RegexLimits limits_;
    std::unique_ptr<icu::RegexPattern> compiled_;
};

}  // namespace StableDiffusion
