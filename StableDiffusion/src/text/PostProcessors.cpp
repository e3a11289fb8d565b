/*
 * Wraps split token strings in the special tokens of a configured template or scheme, and builds
 * the processor a configuration asks for. makePostProcessor picks a class by the "type" member.
 * The constructors here read their settings once and throw TokenizerStageError when a required one
 * is absent, so postProcess works from stored members alone. Results are token texts, not IDs, so
 * a caller that needs IDs has to look them up afterwards. The trimming helpers serve
 * RobertaProcessing.
 */
#include <StableDiffusion/PostProcessors.h>

#include "text/Unicode.h"

#include <unicode/uchar.h>

namespace StableDiffusion {

namespace {

// The characters of `token` with the White_Space flag of their first scalar.
std::vector<std::pair<std::string_view, bool>> charactersWithSpace(std::string_view token) {
    // The views point into `token`, so the result must not outlive it. A cluster counts as one
    // character: CR LF is a single white-space entry.
    std::vector<std::pair<std::string_view, bool>> out;
    for (std::string_view c : graphemeClusters(token)) out.emplace_back(c, isWhitespace(scalarAt(c, 0).scalar));
    return out;
}

// The platform's narrower set: space separators and the tab; line breaks are not trimmed.
bool isBlank(char32_t s) { return s == U'\t' || u_charType(static_cast<UChar32>(s)) == U_SPACE_SEPARATOR; }

// Shortens the white space at each end to one character. For two spaces, "ab" and one space,
// leading is 2 and trailing 1, so one space is dropped in front and none behind, giving " ab ".
std::string trimmedToOneSpace(std::string_view token) {
    const auto characters = charactersWithSpace(token);
    std::size_t leading = 0, trailing = 0;
    while (leading < characters.size() && characters[leading].second) ++leading;
    while (trailing < characters.size() && characters[characters.size() - 1 - trailing].second) ++trailing;
    // At most one white-space character stays at each end; the two trims may overlap on a token
    // made only of white space, which then loses everything they cover.
    const std::size_t dropFront = leading > 0 ? leading - 1 : 0;
    const std::size_t dropBack = trailing > 0 ? trailing - 1 : 0;
    // Three spaces give 2 + 2 >= 3 and so an empty string, while a single space gives 0 + 0 < 1
    // and is kept. An empty token also ends here.
    if (dropFront + dropBack >= characters.size()) return {};
    std::string out;
    for (std::size_t i = dropFront; i < characters.size() - dropBack; ++i) out.append(characters[i].first);
    return out;
}

// Removes the blanks at both ends completely, leaving none. A token made only of blanks becomes
// empty, because the second loop stops at `begin`.
std::string trimmedBlanks(std::string_view token) {
    const auto characters = graphemeClusters(token);
    std::size_t begin = 0, end = characters.size();
    while (begin < end && isBlank(scalarAt(characters[begin], 0).scalar)) ++begin;
    while (end > begin && isBlank(scalarAt(characters[end - 1], 0).scalar)) --end;
    std::string out;
    for (std::size_t i = begin; i < end; ++i) out.append(characters[i]);
    return out;
}

}  // namespace

// A null result means there is no post-processing step: the configuration is absent or names no
// type. A type that is named but unknown throws instead of being skipped.
std::unique_ptr<PostProcessor> makePostProcessor(const std::optional<Config>& config) {
    if (!config) return nullptr;
    const auto type = config->stringMember("type");
    if (!type) return nullptr;
    if (*type == "TemplateProcessing") return std::make_unique<TemplateProcessing>(*config);
    if (*type == "ByteLevel") return std::make_unique<ByteLevelPostProcessor>(*config);
    if (*type == "RobertaProcessing") return std::make_unique<RobertaProcessing>(*config);
    throw TokenizerStageError("Unsupported PostProcessor type: " + *type);
}

// Both templates are required, even if only single texts are ever processed.
TemplateProcessing::TemplateProcessing(const Config& config) {
    auto single = config.arrayMember("single");
    if (!single) throw TokenizerStageError("Missing `single` processor configuration");
    auto pair = config.arrayMember("pair");
    if (!pair) throw TokenizerStageError("Missing `pair` processor configuration");
    single_ = std::move(*single);
    pair_ = std::move(*pair);
}

// Walks the chosen template in order. With the items special "[CLS]", sequence "A", special
// "[SEP]", the tokens x and y become [CLS] x y [SEP].
std::vector<std::string> TemplateProcessing::postProcess(const std::vector<std::string>& tokens,
                                                         const std::optional<std::vector<std::string>>& pairTokens) const {
    const auto& items = pairTokens ? pair_ : single_;
    std::vector<std::string> result;
    result.reserve(tokens.size() + 4);
    for (const Config& item : items) {
        if (const auto special = item.member("SpecialToken")) {
            // An item whose "id" is not text has nothing to insert.
            if (auto id = special->stringMember("id")) result.push_back(std::move(*id));
        } else if (const auto sequence = item.member("Sequence")) {
            const auto id = sequence->stringMember("id");
            // `id` is an optional, and an empty one equals neither literal, so such an item adds
            // nothing. The same holds for "B" when no pair was given.
            if (id == "A") {
                result.insert(result.end(), tokens.begin(), tokens.end());
            } else if (id == "B" && pairTokens) {
                result.insert(result.end(), pairTokens->begin(), pairTokens->end());
            }
        }
    }
    return result;
}

// The tokens pass through unchanged; a pair is not added to the result.
std::vector<std::string> ByteLevelPostProcessor::postProcess(const std::vector<std::string>& tokens,
                                                             const std::optional<std::vector<std::string>>&) const {
    return tokens;
}

RobertaProcessing::RobertaProcessing(const Config& config) {
    const auto sep = config.member("sep");
    // An absent member and one that tokenValue cannot read end in the same error.
    const auto sepPair = sep ? sep->tokenValue() : std::nullopt;
    if (!sepPair) throw TokenizerStageError("Missing `sep` processor configuration");
    const auto cls = config.member("cls");
    const auto clsPair = cls ? cls->tokenValue() : std::nullopt;
    if (!clsPair) throw TokenizerStageError("Missing `cls` processor configuration");
    sep_ = *sepPair;
    cls_ = *clsPair;
    trimOffset_ = config.boolMember("trimOffset").value_or(true);
    addPrefixSpace_ = config.boolMember("addPrefixSpace").value_or(true);
}

// Builds cls, first, sep, and for a pair also sep, second, sep. The two separators in a row
// between the texts are part of this layout.
std::vector<std::string> RobertaProcessing::postProcess(const std::vector<std::string>& tokens,
                                                        const std::optional<std::vector<std::string>>& pairTokens) const {
    // Takes its list by value, so the caller's tokens stay untouched. A token trimmed to nothing
    // stays in the list as an empty string, which keeps the count unchanged.
    auto trim = [&](std::vector<std::string> list) {
        if (!trimOffset_) return list;
        for (auto& token : list) token = addPrefixSpace_ ? trimmedToOneSpace(token) : trimmedBlanks(token);
        return list;
    };
    std::vector<std::string> result{cls_.second};
    auto first = trim(tokens);
    result.insert(result.end(), first.begin(), first.end());
    result.push_back(sep_.second);
    // An empty pair is treated like no pair, so it adds no separators.
    if (pairTokens && !pairTokens->empty()) {
        auto second = trim(*pairTokens);
        result.push_back(sep_.second);
        result.insert(result.end(), second.begin(), second.end());
        result.push_back(sep_.second);
    }
    return result;
}

}  // namespace StableDiffusion
