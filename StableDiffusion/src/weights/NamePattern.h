#pragma once

// Weight names read against small patterns. Names come from the file and can be of any length, so
// matching works in a bounded number of steps per character and never recurses per character (a
// backtracking regular-expression engine does, and a long name overflows its stack).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace StableDiffusion::weights {

// Literal text with fields, captured in order:
//   {n}      an index, 1 to 6 digits
//   {w}      a word: letters, digits and underscores
//   {a|b|c}  one of the literal alternatives
//   {*}      the rest of the name, at least one character (last in a pattern only)
// A pattern matches the whole name.
class NamePattern {
public:
    explicit NamePattern(std::string_view pattern);

    std::optional<std::vector<std::string_view>> match(std::string_view name) const;

    // The name rewritten as `replacement` says ("$1" … "$9" stand for the captures), when it matches.
    std::optional<std::string> rename(std::string_view name, std::string_view replacement) const;

private:
    enum class Kind { literal, index, word, choice, rest };
    struct Part {
        Kind kind;
        std::vector<std::string> texts;  // the literal, or the alternatives
    };
    bool matchFrom(std::size_t part, std::string_view name, std::size_t at, std::vector<std::string_view>& captures) const;

    std::vector<Part> parts_;
};

// One rule of a renaming table.
struct NameRule {
    NamePattern pattern;
    std::string replacement;
};

// The first rule's rewriting of `name` that matches; none when no rule does.
std::optional<std::string> renameByRules(const std::vector<NameRule>& rules, std::string_view name);

// An index field's value (its captures have at most six digits).
int indexValue(std::string_view digits);

}  // namespace StableDiffusion::weights
