/*
 * Parses name patterns into parts and matches whole names against them, collecting one capture per
 * field. Renaming puts those captures into a replacement text, and a rule list applies the first
 * rule whose pattern matches. Captures are views into the name, so they must not outlive its
 * characters.
 */
#include "weights/NamePattern.h"

#include <stdexcept>

namespace StableDiffusion::weights {

namespace {

// Longer digit runs do not match as an index. The largest value is thus 999999, which fits an int.
constexpr std::size_t longestIndex = 6;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWordCharacter(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

}  // namespace

// "up.{n}.{a|b}" becomes the literal "up.", an index, the literal "." and a choice of two texts.
// Malformed patterns throw std::logic_error.
NamePattern::NamePattern(std::string_view pattern) {
    std::size_t at = 0;
    while (at < pattern.size()) {
        if (pattern[at] != '{') {
            const std::size_t next = pattern.find('{', at);
            const std::size_t end = next == std::string_view::npos ? pattern.size() : next;
            parts_.push_back({Kind::literal, {std::string(pattern.substr(at, end - at))}});
            at = end;
            continue;
        }
        const std::size_t close = pattern.find('}', at);
        if (close == std::string_view::npos) throw std::logic_error("unclosed field in name pattern");
        const std::string_view field = pattern.substr(at + 1, close - at - 1);
        if (field == "n") {
            parts_.push_back({Kind::index, {}});
        } else if (field == "w") {
            parts_.push_back({Kind::word, {}});
        } else if (field == "*") {
            if (close + 1 != pattern.size()) throw std::logic_error("{*} must end a name pattern");
            parts_.push_back({Kind::rest, {}});
        } else {
            Part choice{Kind::choice, {}};
            std::size_t from = 0;
            // Splits at each bar and keeps empty alternatives. A field without a bar becomes a
            // choice of one text, which is still captured.
            for (;;) {
                const std::size_t bar = field.find('|', from);
                choice.texts.emplace_back(field.substr(from, bar == std::string_view::npos ? std::string_view::npos : bar - from));
                if (bar == std::string_view::npos) break;
                from = bar + 1;
            }
            parts_.push_back(std::move(choice));
        }
        at = close + 1;
    }
}

// Recursion goes by parts of the pattern (a handful), never by characters of the name.
bool NamePattern::matchFrom(std::size_t part, std::string_view name, std::size_t at,
                            std::vector<std::string_view>& captures) const {
    for (; part < parts_.size(); ++part) {
        const Part& p = parts_[part];
        switch (p.kind) {
            case Kind::literal:
                // substr shortens at the end of the name, so a name that is too short compares
                // unequal. `at` never passes name.size(), where substr would throw.
                if (name.substr(at, p.texts[0].size()) != p.texts[0]) return false;
                at += p.texts[0].size();
                break;
            case Kind::index:
            case Kind::word: {
                // Takes the longest run and never gives characters back: "{w}_x" cannot match
                // "a_x", since the word consumes all of it.
                std::size_t end = at;
                const auto accepts = p.kind == Kind::index ? isDigit : isWordCharacter;
                while (end < name.size() && accepts(name[end])) ++end;
                if (end == at || (p.kind == Kind::index && end - at > longestIndex)) return false;
                captures.push_back(name.substr(at, end - at));
                at = end;
                break;
            }
            case Kind::rest:
                // The rest must hold at least one character.
                if (at >= name.size()) return false;
                captures.push_back(name.substr(at));
                return true;
            case Kind::choice: {
                // Alternatives are tried in order, each against the remaining parts. For "{a|ab}c"
                // and "abc", "a" fails at the literal, its captures are dropped, and "ab" then
                // succeeds.
                const std::size_t kept = captures.size();
                for (const std::string& text : p.texts) {
                    if (name.substr(at, text.size()) != text) continue;
                    captures.push_back(name.substr(at, text.size()));
                    if (matchFrom(part + 1, name, at + text.size(), captures)) return true;
                    captures.resize(kept);
                }
                return false;
            }
        }
    }
    // Leftover characters mean no match, as a pattern must cover the whole name.
    return at == name.size();
}

std::optional<std::vector<std::string_view>> NamePattern::match(std::string_view name) const {
    std::vector<std::string_view> captures;
    if (!matchFrom(0, name, 0, captures)) return std::nullopt;
    return captures;
}

std::optional<std::string> NamePattern::rename(std::string_view name, std::string_view replacement) const {
    const auto captures = match(name);
    if (!captures) return std::nullopt;
    std::string renamed;
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        // Only one digit is read, so "$12" is capture 1 followed by "2". "$0" and a final "$" are
        // copied as they are.
        if (replacement[i] == '$' && i + 1 < replacement.size() && replacement[i + 1] >= '1' && replacement[i + 1] <= '9') {
            const std::size_t which = std::size_t(replacement[i + 1] - '1');
            // A number beyond the captures inserts nothing, but its two characters are still
            // consumed.
            if (which < captures->size()) renamed += (*captures)[which];
            ++i;
        } else {
            renamed += replacement[i];
        }
    }
    return renamed;
}

std::optional<std::string> renameByRules(const std::vector<NameRule>& rules, std::string_view name) {
    // Order matters: a specific rule must come before a general one that matches the same names.
    for (const NameRule& rule : rules) {
        if (auto renamed = rule.pattern.rename(name, rule.replacement)) return renamed;
    }
    return std::nullopt;
}

// Expects digits only, such as an index capture; an empty text gives 0.
int indexValue(std::string_view digits) {
    int value = 0;
    for (char c : digits.substr(0, longestIndex)) value = value * 10 + (c - '0');
    return value;
}

}  // namespace StableDiffusion::weights
