// The bundled catalogue against catalogue-expectations.json, a hand transcription of every count
// and table the data must meet. Each failing check prints the expected and the actual value.

#include "core/catalogue/ModelCatalogue.h"
#include "core/catalogue/ModelsLibrary.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>

using Kavro::ModelInfo;
using Kavro::ModelList;
using Json = nlohmann::json;

namespace {

// Parses the JSON once, on the first call, and hands out the same object afterwards. It is const,
// so a subscript can't add a key: each name looked up through it must already exist in the file,
// because the const operator[] of nlohmann::json has no defined result for a missing one.
const Json& expectations()
{
    // The path starts at the source tree, so the working directory of the test run doesn't matter.
    // A file that can't be read or parsed makes parse throw, which leaves the static
    // uninitialised, and the next call tries again.
    static const Json loaded = [] {
        std::ifstream in(std::string(KAVRO_SOURCE_DIR) + "/scripts/catalogue/catalogue-expectations.json");
        return Json::parse(in);
    }();
    return loaded;
}

const Kavro::BuiltInCatalogue& catalogue() { return *Kavro::BuiltInCatalogue::bundled(); }
const ModelList& rows() { return catalogue().entries(); }

// "t23_st_6_512" -> family code "st", weight code "6", pixels 512.
struct Tier {
    // For "t23_st_6_512" familyDigit is "2" and index is "3". The codes stay text because "o" is
    // not a number; a default Tier, with empty strings and 0 pixels, stands for a tier that did
    // not parse.
    std::string familyDigit, index, family, weight;
    int pixels = 0;
};
// Splits m.tier by the grammar. Text that doesn't match gives a default Tier instead of an error,
// so its empty family and weight equal none of the codes the tests compare with. The Tiers test is
// the one that fails on such a row.
Tier tierOf(const ModelInfo& m)
{
    // The order of "xl" and "xlt" does no harm: regex_match needs the whole text, so on
    // "t11_xlt_o_1024" the "xl" branch fails at the "t" and the match goes on to "xlt".
    static const std::regex grammar(R"(t([1-5])([1-9])_(xl|st|xlt|lcm|sd3)_(o|8|6|4|45)_(1024|896|768|512))");
    std::smatch match;
    if (!std::regex_match(m.tier, match, grammar))
        return {};
    // Group 5 can only be one of the four pixel numbers in the grammar, so stoi has no bad input
    // to throw on.
    return {match[1], match[2], match[3], match[4], std::stoi(match[5])};
}
std::string arch(const ModelInfo& m) { return tierOf(m).family; }
// 0 means that the row has no custom size. Reading the width alone is enough because SharedValues
// requires width and height to be equal.
int size(const ModelInfo& m) { return m.customSize ? static_cast<int>(m.customSize->width) : 0; }
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }
// The separator before the token is part of the search, which keeps "cn" from being found in an id
// that ends in "_nocn": there the letter before "cn" is "o". Nothing is checked after the token,
// so a longer word that begins with it matches too.
bool hasToken(const ModelInfo& m, const std::string& token)
{
    return contains(m.modelId, "_" + token) || contains(m.modelId, "-" + token);
}

using Predicate = std::function<bool(const ModelInfo&)>;
int count(const ModelList& list, const Predicate& p) { return static_cast<int>(std::count_if(list.begin(), list.end(), p)); }
// Returns copies of the matching rows in their original order, so the result can be filtered,
// counted and indexed apart from the catalogue.
ModelList where(const ModelList& list, const Predicate& p)
{
    ModelList out;
    std::copy_if(list.begin(), list.end(), std::back_inserter(out), p);
    return out;
}
// Only keys that occur in the list get an entry. A comparison with a JSON table is therefore exact
// in both directions: an unlisted key fails, and so does a listed key with the count 0.
std::map<std::string, int> countBy(const ModelList& list, const std::function<std::string(const ModelInfo&)>& key)
{
    std::map<std::string, int> counts;
    for (const ModelInfo& m : list)
        ++counts[key(m)];
    return counts;
}
// Turns a JSON object of numbers into the same map type as countBy, so that EXPECT_EQ compares the
// two whole and prints both.
std::map<std::string, int> asCounts(const Json& object)
{
    std::map<std::string, int> counts;
    for (const auto& [key, value] : object.items())
        counts[key] = value.get<int>();
    return counts;
}

// A flag by name, for the tables keyed by field name.
bool flag(const ModelInfo& m, const std::string& name)
{
    // Maps each name to a pointer to member, so one lookup serves any row. A name that isn't
    // listed makes at() throw std::out_of_range, so a misspelt key in the JSON fails the test
    // instead of counting as 0. A flag newly named in the expectations needs an entry here.
    static const std::map<std::string, bool ModelInfo::*> flags = {
        {"supportsEncoder", &ModelInfo::supportsEncoder}, {"supportsControlNet", &ModelInfo::supportsControlNet},
        {"supportsAttentionV2", &ModelInfo::supportsAttentionV2},
        {"onlySplitEinsumV2available", &ModelInfo::onlySplitEinsumV2available}, {"quantized", &ModelInfo::quantized},
        {"isXL", &ModelInfo::isXL}, {"isSD3", &ModelInfo::isSD3}, {"isSD3XL", &ModelInfo::isSD3XL},
        {"isIOSslowest", &ModelInfo::isIOSslowest}, {"hasOriginalVersionOnly", &ModelInfo::hasOriginalVersionOnly},
        {"isUserModel", &ModelInfo::isUserModel}, {"isLCM", &ModelInfo::isLCM}, {"isTurboXL", &ModelInfo::isTurboXL},
        {"isArtistic", &ModelInfo::isArtistic}, {"isRealistic", &ModelInfo::isRealistic}};
    return m.*flags.at(name);
}

// "all", "none" or a number of rows.
int expectedRows(const Json& value, int total)
{
    // With a total of 12, "all" gives 12, "none" gives 0 and the number 7 gives 7. Comparing a
    // JSON number with a string is simply false, so numbers fall through to the last line; any
    // other string makes get<int> throw.
    if (value == "all")
        return total;
    if (value == "none")
        return 0;
    return value.get<int>();
}

// Sorts a version label into one of four styles, trying the exact matches with the id first and
// leaving "free" for what remains. The returned words are the keys of the "labels" table.
std::string labelStyle(const ModelInfo& m)
{
    // One slash with text on both sides and no white space: "a/b" is a repository, while "a/b c"
    // and "a/b/c" end up as "free".
    static const std::regex repository(R"([^/\s]+/[^/\s]+)");
    // 7 is the length of "coreml-", the prefix that SharedValues requires of each id. substr
    // throws for an id shorter than that.
    if (m.modelVersion == m.modelId.substr(7))
        return "idWithoutPrefix";
    if (m.modelVersion == m.modelId)
        return "id";
    if (std::regex_match(m.modelVersion, repository))
        return "repository";
    return "free";
}

// Lightest and heaviest archive of the list. The list must not be empty: minmax_element would then
// return end iterators, and both are dereferenced here.
std::pair<double, double> weightRange(const ModelList& list)
{
    auto [low, high] = std::minmax_element(list.begin(), list.end(),
                                           [](const auto& a, const auto& b) { return a.zipWeight < b.zipWeight; });
    return {low->zipWeight, high->zipWeight};
}
std::pair<double, double> range(const Json& pair) { return {pair[0].get<double>(), pair[1].get<double>()}; }
// Both bounds are inclusive, and the list must have at least one row, as weightRange requires.
bool within(const ModelList& list, std::pair<double, double> bounds)
{
    auto [low, high] = weightRange(list);
    return low >= bounds.first && high <= bounds.second;
}
// Counts equal weights and returns the most frequent one. The map is sorted and max_element keeps
// the first of equals, so a tie goes to the lighter weight: 1.6 and 2.5 with three rows each give
// 1.6. The list must not be empty.
double mostCommonWeight(const ModelList& list)
{
    std::map<double, int> counts;
    for (const ModelInfo& m : list)
        ++counts[m.zipWeight];
    return std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
}

// The families of a list in the order their runs appear; a family in two runs stands twice.
std::vector<std::string> familyRuns(const ModelList& list)
{
    // Parents A, A, B, A give the runs A, B, A, because a parent is added only when it differs
    // from the one before it.
    std::vector<std::string> runs;
    for (const ModelInfo& m : list)
        if (runs.empty() || runs.back() != m.parentId)
            runs.push_back(m.parentId);
    return runs;
}
// Counts the families whose rows don't stand together. For parents A, A, B, A the runs are A twice
// and B once, so the result is 1.
int splitFamilies(const ModelList& list)
{
    std::map<std::string, int> runs;
    for (const auto& family : familyRuns(list))
        ++runs[family];
    return static_cast<int>(std::count_if(runs.begin(), runs.end(), [](auto& r) { return r.second > 1; }));
}
// Positions start at 1 to agree with the JSON, which leaves 0 free to mean "not in the list". The
// Lists test relies on that when it uses the result as a condition.
int position(const ModelList& list, const std::string& id)
{
    const auto found = std::find_if(list.begin(), list.end(), [&](const ModelInfo& m) { return m.modelId == id; });
    return found == list.end() ? 0 : static_cast<int>(found - list.begin()) + 1;
}

}  // namespace

// Checks what must hold for each row on its own, along with the uniqueness of ids and version
// labels. The shortest and longest id are gathered in the same loop and compared with the expected
// limits after it.
TEST(CatalogueData, SharedValues)
{
    const Json& shared = expectations()["shared"];
    ASSERT_EQ(static_cast<int>(rows().size()), shared["rows"].get<int>());
    std::set<std::string> ids, versions;
    const std::regex idForm("coreml-[A-Za-z0-9_-]+");
    // The starting values are the opposite extremes, so the first row replaces both.
    std::size_t shortest = SIZE_MAX, longest = 0;
    for (const ModelInfo& m : rows()) {
        // Adds the row's id to each failure message in this pass of the loop, since most of the
        // checks below don't print it themselves.
        SCOPED_TRACE(m.modelId);
        EXPECT_EQ(m.originalAttentionSuffix, shared["suffixes"]["originalAttentionSuffix"]);
        EXPECT_EQ(m.splitAttentionSuffix, shared["suffixes"]["splitAttentionSuffix"]);
        EXPECT_EQ(m.splitAttentionV2Suffix, shared["suffixes"]["splitAttentionV2Suffix"]);
        EXPECT_TRUE(std::regex_match(m.modelId, idForm));
        shortest = std::min(shortest, m.modelId.size());
        longest = std::max(longest, m.modelId.size());
        // insert reports false when the value is already in the set, so the failure appears at the
        // second row that carries it.
        EXPECT_TRUE(ids.insert(m.modelId).second) << "id twice";
        EXPECT_TRUE(versions.insert(m.modelVersion).second) << "version twice: " << m.modelVersion;
        for (const std::string* text : {&m.parentId, &m.modelVersion, &m.modelShortName, &m.tier})
            EXPECT_FALSE(text->empty());
        // Rounds to tenths and compares: 1.6 becomes 16 and returns as 1.6, while 1.62 becomes
        // 16.2, then 16, and returns as 1.6, which differs. The _DOUBLE_EQ form allows for the
        // tiny error of the multiplication and division.
        EXPECT_DOUBLE_EQ(std::round(m.zipWeight * 10) / 10, m.zipWeight) << "weight with more than one decimal";
        if (m.customSize) {
            EXPECT_EQ(m.customSize->width, m.customSize->height) << "size not square";
        }
        EXPECT_FALSE(m.isUserModel);
        // An old-package removal strips "-vaee": no other row may answer to the stripped id.
        if (m.modelId.ends_with("-vaee")) {
            // 5 is the length of "-vaee", so "coreml-x-vaee" is looked up as "coreml-x", and
            // entry() has to find nothing under that id.
            EXPECT_EQ(catalogue().entry(m.modelId.substr(0, m.modelId.size() - 5)), nullptr) << "-vaee twin";
        }
    }
    EXPECT_EQ(shortest, shared["idLength"][0].get<std::size_t>());
    EXPECT_EQ(longest, shared["idLength"][1].get<std::size_t>());
}

// Goes from coarse to fine: totals per flag, then totals per architecture, then rules tested on
// each row, and last the places where the flags without a simple rule are expected. Totals alone
// would miss two errors that cancel each other out.
TEST(CatalogueData, Flags)
{
    const Json& expected = expectations();
    for (const auto& [name, value] : expected["flagCounts"].items())
        EXPECT_EQ(count(rows(), [&](const ModelInfo& m) { return flag(m, name); }), value.get<int>()) << name;

    for (const auto& [code, table] : expected["architectures"].items()) {
        const ModelList rowsOf = where(rows(), [&](const ModelInfo& m) { return arch(m) == code; });
        EXPECT_EQ(static_cast<int>(rowsOf.size()), table["rows"].get<int>()) << code;
        // "rows" is the size of the group, already compared above. Each other key is taken as a
        // flag name and its value as "all", "none" or a number.
        for (const auto& [name, value] : table.items())
            if (name != "rows") {
                EXPECT_EQ(count(rowsOf, [&](const ModelInfo& m) { return flag(m, name); }),
                          expectedRows(value, static_cast<int>(rowsOf.size())))
                    << code << " " << name;
            }
    }

    // The rules that hold in every row.
    const Json& placement = expected["placement"];
    for (const ModelInfo& m : rows()) {
        SCOPED_TRACE(m.modelId);
        // An equality of two conditions works both ways: a row with weight code "6" must have the
        // flag, and a row with another code must not. The checks inside an if further down work in
        // one direction only.
        EXPECT_EQ(m.supportsAttentionV2, tierOf(m).weight == "6");
        EXPECT_EQ(m.onlySplitEinsumV2available, contains(m.modelId, placement["onlyV2Marker"].get<std::string>()));
        if (m.onlySplitEinsumV2available) {
            EXPECT_TRUE(m.supportsAttentionV2 && m.quantized);
        }
        // One direction only: ControlNet support implies "st" or "lcm", but a row of those
        // families may lack it, as the "_nocn" phone default does.
        if (m.supportsControlNet) {
            EXPECT_TRUE(arch(m) == "st" || arch(m) == "lcm");
        }
        EXPECT_EQ(m.isXL, arch(m) == "xl" || arch(m) == "xlt");
        if (m.isTurboXL) {
            EXPECT_TRUE(m.isXL);
        }
        // Each "xlt" row has to be Turbo or LCM. The name checks in the next test depend on this
        // when they treat an "xlt" row that isn't Turbo as LCM.
        if (arch(m) == "xlt") {
            EXPECT_TRUE(m.isTurboXL || m.isLCM);
        }
        if (m.isSD3XL) {
            EXPECT_TRUE(m.isSD3);
        }
        if (m.customSize) {
            EXPECT_FALSE(m.supportsAttentionV2);
        }
    }

    // Where the remaining flags fall.
    EXPECT_EQ(countBy(where(rows(), [](auto& m) { return m.supportsAttentionV2; }), arch), asCounts(placement["attentionV2Rows"]));
    EXPECT_EQ(count(rows(), [](auto& m) { return m.onlySplitEinsumV2available && m.supportsControlNet; }),
              placement["onlyV2WithControlNet"].get<int>());
    // Groups the rows that lack the encoder by architecture. An architecture whose rows all
    // support it doesn't appear in the map, so the table must leave it out too instead of listing
    // 0.
    EXPECT_EQ(countBy(where(rows(), [](auto& m) { return !m.supportsEncoder; }), arch), asCounts(placement["notSupportsEncoder"]));
    EXPECT_EQ(count(rows(), [](auto& m) { return m.isIOSslowest && arch(m) == "st" && m.supportsControlNet; }),
              placement["iosSlowest"]["stWithControlNet"].get<int>());
    // The slow rows outside "st" are tied to a single tier instead of a number. The loop passes
    // when there is no such row, so it limits where the flag may fall but doesn't prove that it
    // occurs.
    for (const ModelInfo& m : where(rows(), [](auto& m) { return m.isIOSslowest && arch(m) != "st"; }))
        EXPECT_EQ(m.tier, placement["iosSlowest"]["xlTier"]) << m.modelId;
    for (const ModelInfo& m : where(rows(), [](auto& m) { return m.isSD3XL; }))
        EXPECT_EQ(m.tier, placement["isSD3XLTier"]);
    // XL rows are expected to have only the original version, apart from those of one tier. Any XL
    // row without the flag must therefore be in that tier.
    for (const ModelInfo& m : where(rows(), [](auto& m) { return m.isXL && !m.hasOriginalVersionOnly; }))
        EXPECT_EQ(m.tier, placement["hasOriginalVersionOnlyXLException"]) << m.modelId;

    const auto& neitherFamilies = placement["neitherArtisticNorRealisticFamilies"];
    // Looks the row's parent up in the JSON array of families that are marked neither artistic nor
    // realistic.
    const auto inNeitherFamily = [&](const ModelInfo& m) {
        return std::find(neitherFamilies.begin(), neitherFamilies.end(), m.parentId) != neitherFamilies.end();
    };
    EXPECT_EQ(count(rows(), [](auto& m) { return !m.isArtistic && !m.isRealistic; }),
              placement["neitherArtisticNorRealisticRows"].get<int>());
    // The line before counts the rows with neither flag wherever they are; this one makes sure
    // that no row of the listed families has either of them.
    EXPECT_EQ(count(rows(), [&](auto& m) { return inNeitherFamily(m) && (m.isArtistic || m.isRealistic); }), 0);
    EXPECT_EQ(count(rows(), [](auto& m) { return m.isSD3 && m.isArtistic && m.isRealistic; }), placement["sd3BothFlags"].get<int>());
    // What remains after the listed families and the SD3 rows are set apart. The three counts
    // below don't overlap, and a row here with neither flag is in none of them but does raise the
    // total of such rows checked above.
    const ModelList others = where(rows(), [&](auto& m) { return !inNeitherFamily(m) && !m.isSD3; });
    EXPECT_EQ(count(others, [](auto& m) { return m.isArtistic && m.isRealistic; }), placement["otherRows"]["both"].get<int>());
    EXPECT_EQ(count(others, [](auto& m) { return m.isArtistic && !m.isRealistic; }), placement["otherRows"]["artisticOnly"].get<int>());
    EXPECT_EQ(count(others, [](auto& m) { return !m.isArtistic && m.isRealistic; }), placement["otherRows"]["realisticOnly"].get<int>());
}

// Compares what the ids and names say with what the fields hold. Each token is checked from the id
// to the field, and the "converse" numbers cover rows whose field has the value though the id
// lacks the token.
TEST(CatalogueData, TokensLabelsNamesSizesAndWeights)
{
    const Json& expected = expectations();
    const Json& tokens = expected["tokens"];
    EXPECT_EQ(count(rows(), [](auto& m) { return contains(m.modelId, "-palettized"); }), tokens["-palettized"]["rows"].get<int>());
    const ModelList sixBit = where(rows(), [](auto& m) { return hasToken(m, "6bit"); });
    EXPECT_EQ(static_cast<int>(sixBit.size()), tokens["6bit"]["rows"].get<int>());
    // The expected number is the same as on the line before, so every row with the token must be
    // quantized and have weight code "6".
    EXPECT_EQ(count(sixBit, [](auto& m) { return m.quantized && tierOf(m).weight == "6"; }), tokens["6bit"]["rows"].get<int>());
    const ModelList eightBit = where(rows(), [](auto& m) { return hasToken(m, "8bit"); });
    EXPECT_EQ(static_cast<int>(eightBit.size()), tokens["8bit"]["rows"].get<int>());
    // The 8-bit token doesn't settle the fields as the 6-bit one does, so its rows are split into
    // three separate groups: quantized with code "8", not quantized, and quantized with code "o".
    EXPECT_EQ(count(eightBit, [](auto& m) { return m.quantized && tierOf(m).weight == "8"; }), tokens["8bit"]["quantizedWithCode8"].get<int>());
    EXPECT_EQ(count(eightBit, [](auto& m) { return !m.quantized; }), tokens["8bit"]["notQuantized"].get<int>());
    EXPECT_EQ(count(eightBit, [](auto& m) { return m.quantized && tierOf(m).weight == "o"; }), tokens["8bit"]["quantizedWithCodeO"].get<int>());
    for (const char* token : {"nocn", "cn"}) {
        const ModelList marked = where(rows(), [&](auto& m) { return hasToken(m, token); });
        EXPECT_EQ(static_cast<int>(marked.size()), tokens[token]["rows"].get<int>()) << token;
        EXPECT_EQ(count(marked, [](auto& m) { return m.supportsControlNet; }),
                  expectedRows(tokens[token]["supportsControlNet"], static_cast<int>(marked.size())))
            << token;
    }
    // These tokens are searched for anywhere in the id, not just after a separator. Each row found
    // must have exactly that custom size.
    for (const char* token : {"768", "896"}) {
        const ModelList marked = where(rows(), [&](auto& m) { return contains(m.modelId, token); });
        EXPECT_EQ(static_cast<int>(marked.size()), tokens[token]["rows"].get<int>()) << token;
        EXPECT_EQ(count(marked, [&](auto& m) { return size(m) == tokens[token]["customSize"].get<int>(); }), static_cast<int>(marked.size())) << token;
    }
    const ModelList marked512 = where(rows(), [](auto& m) { return contains(m.modelId, "512"); });
    EXPECT_EQ(static_cast<int>(marked512.size()), tokens["512"]["rows"].get<int>());
    // For 512 the meaning depends on the architecture: XL rows are counted with a custom size of
    // 512, the others without a custom size, which size() reports as 0.
    EXPECT_EQ(count(marked512, [](auto& m) { return m.isXL && size(m) == 512; }), tokens["512"]["xlWithSize512"].get<int>());
    EXPECT_EQ(count(marked512, [](auto& m) { return !m.isXL && size(m) == 0; }), tokens["512"]["otherWithoutSize"].get<int>());
    const ModelList marked1024 = where(rows(), [](auto& m) { return contains(m.modelId, "1024"); });
    EXPECT_EQ(static_cast<int>(marked1024.size()), tokens["1024"]["rows"].get<int>());
    EXPECT_EQ(count(marked1024, [](auto& m) { return m.customSize.has_value(); }), 0);
    const ModelList vaee = where(rows(), [](auto& m) { return contains(m.modelId, "-vaee"); });
    EXPECT_EQ(static_cast<int>(vaee.size()), tokens["-vaee"]["rows"].get<int>());
    EXPECT_EQ(count(vaee, [&](auto& m) { return m.tier == tokens["-vaee"]["tier"] && !m.supportsControlNet; }), static_cast<int>(vaee.size()));
    // The reverse direction: rows that have the size or the weight code while their id doesn't
    // mention it.
    const Json& converse = tokens["converse"];
    EXPECT_EQ(count(rows(), [](auto& m) { return size(m) == 768 && !contains(m.modelId, "768"); }), converse["size768WithoutToken"].get<int>());
    EXPECT_EQ(count(rows(), [](auto& m) { return tierOf(m).weight == "8" && !hasToken(m, "8bit"); }), converse["code8WithoutToken"].get<int>());
    EXPECT_EQ(count(rows(), [](auto& m) { return size(m) == 896 && !contains(m.modelId, "896"); }), converse["size896WithoutToken"].get<int>());

    EXPECT_EQ(countBy(rows(), labelStyle), asCounts(expected["labels"]));

    // Display names.
    const Json& names = expected["names"];
    std::map<std::string, ModelList> byName;
    for (const ModelInfo& m : rows()) {
        SCOPED_TRACE(m.modelShortName);
        // Measures code points, not bytes. A letter that takes two bytes in UTF-8 would count
        // twice with size() on the std::string.
        EXPECT_LE(static_cast<int>(QString::fromStdString(m.modelShortName).toUcs4().size()),
                  expected["shared"]["nameLengthMax"].get<int>());
        byName[m.modelShortName].push_back(m);
        const bool bracketed = std::any_of(names["quantizedBrackets"].begin(), names["quantizedBrackets"].end(),
                                           [&](const Json& b) { return m.modelShortName.ends_with(b.get<std::string>()); });
        // Equality in both directions: a quantized row must end in one of the listed brackets, and
        // a row that isn't quantized must not.
        EXPECT_EQ(bracketed, m.quantized);
        if (arch(m) == "lcm" || (arch(m) == "xlt" && !m.isTurboXL)) {
            EXPECT_TRUE(m.modelShortName.starts_with(names["lcmPrefix"].get<std::string>()));
        }
        if (arch(m) == "xlt" && m.isTurboXL) {
            EXPECT_TRUE(m.modelShortName.starts_with(names["turboPrefixes"][0].get<std::string>())
                        || m.modelShortName.starts_with(names["turboPrefixes"][1].get<std::string>()));
        }
        if (m.customSize) {
            // The table is keyed by the size as text, such as "768", and needs an entry for each
            // custom size in the catalogue. One of the listed words in the name is enough.
            const auto& words = names["sizeWords"][std::to_string(size(m))];
            EXPECT_TRUE(std::any_of(words.begin(), words.end(), [&](const Json& w) { return contains(m.modelShortName, w.get<std::string>()); }));
        }
    }
    int sharedPairs = 0;
    for (const auto& [name, list] : byName) {
        if (list.size() == 1)
            continue;
        ++sharedPairs;
        // Stops the test for groups of three or more, and so makes list[0] and list[1] valid in
        // the check that follows.
        ASSERT_EQ(list.size(), 2u) << name;
        // Only the 6-bit builds of one model with and without ControlNet share a name.
        EXPECT_TRUE(tierOf(list[0]).weight == "6" && tierOf(list[1]).weight == "6"
                    && list[0].supportsControlNet != list[1].supportsControlNet) << name;
    }
    EXPECT_EQ(sharedPairs, names["sharedPairs"].get<int>());

    // Sizes and the tier-size rule with its exceptions.
    EXPECT_EQ(countBy(rows(), [](auto& m) { return m.customSize ? std::to_string(size(m)) : std::string("none"); }),
              asCounts(expected["sizes"]));
    const Json& rule = expected["tierSizeRule"];
    std::map<std::string, int> exceptions;
    for (const ModelInfo& m : rows()) {
        const Tier t = tierOf(m);
        // A tier whose pixels equal its family's default should have no custom size, and any other
        // should have its pixels as custom size. If the default were 512, a tier of 512 would give
        // 0 and a tier of 768 would give 768.
        const int byRule = t.pixels == rule["defaultPixels"][t.family].get<int>() ? 0 : t.pixels;
        // Rows that break the rule are grouped under tier pixels, family and actual size: a "768
        // st" tier without a custom size is counted under "768 st 0".
        if (size(m) != byRule)
            ++exceptions[std::to_string(t.pixels) + " " + t.family + " " + std::to_string(size(m))];
    }
    std::map<std::string, int> expectedExceptions;
    // Builds the same keys from the JSON. A null customSize becomes 0, because size() returns 0
    // for a row without one; otherwise the two maps could not match.
    for (const Json& e : rule["exceptions"]) {
        expectedExceptions[std::to_string(e["tierPixels"].get<int>()) + " " + e["architecture"].get<std::string>() + " "
                           + std::to_string(e["customSize"].is_null() ? 0 : e["customSize"].get<int>())] = e["rows"].get<int>();
        // Only the presence of the key matters here, not its value. It asks that the rows with
        // this size and these tier pixels that support ControlNet be as many as the exception
        // lists.
        if (e.contains("supportsControlNet")) {
            EXPECT_EQ(count(rows(), [&](auto& m) { return size(m) == e["customSize"] && tierOf(m).pixels == e["tierPixels"] && m.supportsControlNet; }),
                      e["rows"].get<int>());
        }
    }
    // Comparing whole maps catches both a new exception in the data and a listed one that no
    // longer occurs.
    EXPECT_EQ(exceptions, expectedExceptions);

    // Archive weights by class.
    const Json& weights = expected["weights"];
    EXPECT_EQ(weightRange(rows()), range(weights["range"]));
    const ModelList sixNoCN = where(rows(), [](auto& m) { return tierOf(m).weight == "6" && !m.supportsControlNet; });
    EXPECT_EQ(static_cast<int>(sixNoCN.size()), weights["sixBitWithoutControlNet"]["rows"].get<int>());
    EXPECT_EQ(count(sixNoCN, [](auto& m) { return m.zipWeight == 0.9; }), weights["sixBitWithoutControlNet"]["at0.9"].get<int>());
    EXPECT_TRUE(within(sixNoCN, range(weights["sixBitWithoutControlNet"]["range"])));
    const ModelList sixCN = where(rows(), [](auto& m) { return tierOf(m).weight == "6" && m.supportsControlNet; });
    EXPECT_TRUE(within(sixCN, range(weights["sixBitWithControlNet"]["range"])));
    // Doubling the count tests for a strict majority without integer division: 5 of 9 passes since
    // 10 > 9, and 4 of 8 fails since 8 is not greater than 8.
    EXPECT_EQ(count(sixCN, [&](auto& m) { return m.zipWeight == 1.6 || m.zipWeight == 2.5; }) * 2 > static_cast<int>(sixCN.size()), true);
    // Full precision is decided by the quantized flag, not by the weight code, so an unquantized
    // row with code "8" belongs here too.
    const ModelList fullSD = where(rows(), [](auto& m) { return (arch(m) == "st" || arch(m) == "lcm") && !m.quantized; });
    EXPECT_TRUE(within(fullSD, range(weights["fullPrecisionSDAndLCM"]["range"])));
    EXPECT_EQ(mostCommonWeight(fullSD), weights["fullPrecisionSDAndLCM"]["mostly"][0].get<double>());
    const ModelList quantXL = where(rows(), [](auto& m) { return m.isXL && m.quantized; });
    EXPECT_TRUE(within(quantXL, range(weights["quantizedXL"]["range"])));
    EXPECT_EQ(mostCommonWeight(quantXL), weights["quantizedXL"]["mostly"][0].get<double>());
    const double refiner = weights["fullPrecisionXL"]["withRefiner"].get<double>();
    // The row with the refiner would stretch the range of its class, so rows of that weight are
    // left out here. The check on sdxl below makes sure that exactly one row of that family has
    // this weight.
    const ModelList fullXL = where(rows(), [&](auto& m) { return m.isXL && !m.quantized && m.zipWeight != refiner; });
    EXPECT_TRUE(within(fullXL, range(weights["fullPrecisionXL"]["range"])));
    EXPECT_EQ(mostCommonWeight(fullXL), weights["fullPrecisionXL"]["mostly"][0].get<double>());
    EXPECT_EQ(count(rows(), [&](auto& m) { return m.zipWeight == refiner && m.parentId == "sdxl"; }), 1);
    for (const auto& [tier, weight] : weights["sd3"].items())
        for (const ModelInfo& m : where(rows(), [&](auto& m) { return m.tier == tier; }))
            EXPECT_EQ(m.zipWeight, weight.get<double>()) << tier;
}

// Checks the tier codes themselves: that they parse, that digit and family agree, that the index
// follows the order of size and precision, and that the weight code fits the quantized flag apart
// from counted exceptions.
TEST(CatalogueData, Tiers)
{
    const Json& expected = expectations();
    EXPECT_EQ(countBy(rows(), [](auto& m) { return m.tier; }), asCounts(expected["tiers"]));
    const Json& digits = expected["tierGrammar"]["familyDigits"];
    for (const ModelInfo& m : rows()) {
        const Tier t = tierOf(m);
        // Has to stop the test: the loops below pass the weight code to stoi, which throws on the
        // empty text of a tier that didn't parse.
        ASSERT_FALSE(t.family.empty()) << m.modelId << " has tier " << m.tier;
        EXPECT_EQ(digits[t.familyDigit], t.family) << m.tier;
    }
    // The index orders each family's (weight, pixels) pairs: larger pictures first, then higher precision.
    std::map<std::string, std::map<std::string, std::pair<int, int>>> byFamily;
    // Gives the weight codes an order by number. "o" ranks highest with 32, and "45" is placed at
    // 5, between "6" and "4"; read as a plain number it would come above "o".
    const auto precision = [](const std::string& w) { return w == "o" ? 32 : w == "45" ? 5 : std::stoi(w); };
    for (const ModelInfo& m : rows()) {
        const Tier t = tierOf(m);
        // Rows of the same tier store the same pair again, so the map holds one entry per index.
        // Indexes are single digits, so sorting them as text is sorting them by number.
        byFamily[t.family][t.index] = {t.pixels, precision(t.weight)};
    }
    for (const auto& [family, indexes] : byFamily) {
        // The first index of a family has nothing before it, and these values let it pass.
        std::pair<int, int> previous{INT_MAX, INT_MAX};
        for (const auto& [index, key] : indexes) {
            // The pairs must fall strictly: (1024, 8), (1024, 6), (768, 32) passes, since fewer
            // pixels allow the precision to rise again. (768, 6) followed by (768, 8) fails, and
            // so does a repeated pair.
            EXPECT_TRUE(key.first < previous.first || (key.first == previous.first && key.second < previous.second))
                << family << " index " << index;
            previous = key;
        }
    }
    EXPECT_EQ(count(rows(), [](auto& m) { return tierOf(m).weight == "o" && m.quantized; }),
              expected["weightCodeExceptions"]["codeOQuantized"].get<int>());
    EXPECT_EQ(count(rows(), [](auto& m) { return tierOf(m).weight == "8" && !m.quantized; }),
              expected["weightCodeExceptions"]["code8NotQuantized"].get<int>());
    // The codes other than "o" and "8" have no exceptions: such rows must be quantized.
    EXPECT_EQ(count(rows(), [](auto& m) { return tierOf(m).weight != "o" && tierOf(m).weight != "8" && !m.quantized; }), 0);
}

// Groups the rows by parent and compares each group with its entry in ModelsLibrary, then checks
// how many families, architectures and rows per family there are.
TEST(CatalogueData, Families)
{
    const Json& expected = expectations()["families"];
    std::map<std::string, ModelList> byFamily;
    for (const ModelInfo& m : rows()) {
        // Stops at an unknown parent, which keeps the dereference of the same lookup in the loop
        // below valid.
        ASSERT_NE(Kavro::ModelsLibrary::item(m.parentId), nullptr) << m.modelId << " names " << m.parentId;
        byFamily[m.parentId].push_back(m);
    }
    EXPECT_EQ(static_cast<int>(byFamily.size()), expected["used"].get<int>());
    std::vector<std::string> unused;
    // Families for imported models have no bundled rows, so they aren't reported as unused. The
    // rest are collected in library order, and the comparison below needs the JSON list in that
    // same order.
    for (const auto& family : Kavro::ModelsLibrary::allItems())
        if (!byFamily.count(family.id) && !family.id.starts_with("userImported"))
            unused.push_back(family.id);
    EXPECT_EQ(unused, expected["unused"].get<std::vector<std::string>>());

    std::map<std::string, int> architectures;
    // Maps a number of rows to the number of families that have it. The keys are sorted, so the
    // first and last give the smallest and largest family.
    std::map<int, int> sizes;
    int differing = 0;
    const Json& tierFamily = expected["tierFamilyForFlags"];
    for (const auto& [id, list] : byFamily) {
        SCOPED_TRACE(id);
        const auto& family = *Kavro::ModelsLibrary::item(id);
        ++sizes[static_cast<int>(list.size())];
        std::set<std::string> archs;
        for (const ModelInfo& m : list) {
            archs.insert(arch(m));
            // A row counts once, however many of the four flags differ from those of its family.
            if (m.isXL != family.isXL || m.isSD3 != family.isSD3 || m.isLCM != family.isLCM || m.isTurboXL != family.isTurboXL)
                ++differing;
        }
        ASSERT_EQ(archs.size(), 1u) << "one architecture per family";
        ++architectures[*archs.begin()];
        // Joins the family's flags with "+" in the fixed order sd3, xl, lcm, turbo: a family with
        // isXL and isLCM gives "xl+lcm", and one with no flag is looked up as "none". The keys in
        // the JSON have to follow this order.
        std::string flags;
        for (auto [set, name] : {std::pair{family.isSD3, "sd3"}, {family.isXL, "xl"}, {family.isLCM, "lcm"}, {family.isTurboXL, "turbo"}})
            if (set)
                flags += flags.empty() ? name : std::string("+") + name;
        EXPECT_EQ(*archs.begin(), tierFamily[flags.empty() ? "none" : flags]) << flags;
    }
    EXPECT_EQ(architectures, asCounts(expected["byArchitecture"]));
    EXPECT_EQ(sizes.begin()->first, expected["rowsPerFamily"][0].get<int>());
    EXPECT_EQ(sizes.rbegin()->first, expected["rowsPerFamily"][1].get<int>());
    // When two row counts are equally common, the smaller one is returned. The JSON lists several
    // accepted values, and any of them will do.
    const auto mostCommon = std::max_element(sizes.begin(), sizes.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    const auto& usual = expected["mostCommonRowCounts"];
    EXPECT_NE(std::find(usual.begin(), usual.end(), mostCommon), usual.end()) << mostCommon;
    EXPECT_EQ(differing, expected["rowsDifferingFromFamilyFlags"].get<int>());
}

// Checks the order as well as the content of the Mac and phone lists, then compares the two with
// each other and with the full catalogue.
TEST(CatalogueData, Lists)
{
    const Json& lists = expectations()["lists"];
    const ModelList& mac = catalogue().macList();
    const ModelList& phone = catalogue().phoneList();
    const auto tierCounts = [](const ModelList& list) { return countBy(list, [](auto& m) { return m.tier; }); };

    EXPECT_EQ(static_cast<int>(mac.size()), lists["mac"]["rows"].get<int>());
    EXPECT_EQ(tierCounts(mac), asCounts(lists["mac"]["tiers"]));
    for (const Json& stretch : lists["mac"]["stretches"]) {
        // "from" and "to" count from 1 and are both included. A stretch from 5 to 8 runs from
        // begin + 4 up to, but not including, begin + 8, which is four rows.
        const ModelList part(mac.begin() + stretch["from"].get<int>() - 1, mac.begin() + stretch["to"].get<int>());
        EXPECT_EQ(countBy(part, arch), asCounts(stretch["architectures"])) << stretch.dump();
    }
    for (const auto& [at, what] : lists["mac"]["positions"].items()) {
        const ModelInfo& m = mac[std::stoi(at) - 1];
        // The JSON may name either a whole tier or just an architecture at a position, so one
        // match is enough.
        EXPECT_TRUE(m.tier == what || arch(m) == what) << at << ": " << m.tier;
    }
    EXPECT_EQ(position(mac, catalogue().role("macDefault").modelId), lists["mac"]["defaultPosition"].get<int>());
    EXPECT_EQ(splitFamilies(mac), lists["mac"]["splitFamilies"].get<int>());
    const Json& macFacts = lists["mac"]["facts"];
    for (const char* name : {"supportsControlNet", "isXL", "quantized", "isIOSslowest"})
        EXPECT_EQ(count(mac, [&](auto& m) { return flag(m, name); }), macFacts[name].get<int>()) << name;
    EXPECT_EQ(countBy(mac, [](auto& m) { return m.customSize ? std::to_string(size(m)) : std::string("none"); }),
              asCounts(macFacts["sizes"]));
    EXPECT_EQ(weightRange(mac), range(macFacts["weightRange"]));

    EXPECT_EQ(static_cast<int>(phone.size()), lists["phone"]["rows"].get<int>());
    EXPECT_EQ(tierCounts(phone), asCounts(lists["phone"]["tiers"]));
    // Gathers neighbouring rows of one architecture with their number: st, st, xl becomes (st, 2),
    // (xl, 1). An architecture that returns later starts a new run, so the comparison below fixes
    // the order too.
    std::vector<std::pair<std::string, int>> runs;
    for (const ModelInfo& m : phone) {
        if (runs.empty() || runs.back().first != arch(m))
            runs.push_back({arch(m), 0});
        ++runs.back().second;
    }
    // Stops here if the numbers of runs differ, because the loop uses one index for both lists.
    ASSERT_EQ(runs.size(), lists["phone"]["runs"].size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].first, lists["phone"]["runs"][i]["architecture"]) << "run " << i;
        EXPECT_EQ(runs[i].second, lists["phone"]["runs"][i]["rows"].get<int>()) << "run " << i;
    }
    EXPECT_EQ(familyRuns(ModelList(phone.begin(), phone.begin() + 4)).size(), 2u) << "the default's family and one sibling";
    for (int i = 0; i < 4; ++i) {
        // The last four rows, first to last. They must belong to base models, which places those
        // at the end of the phone list.
        const ModelInfo& m = phone[phone.size() - 4 + i];
        EXPECT_TRUE(Kavro::ModelsLibrary::item(m.parentId)->isBaseModel) << m.modelId;
    }
    EXPECT_EQ(position(phone, catalogue().role("phoneDefault").modelId), lists["phone"]["defaultPosition"].get<int>());
    EXPECT_EQ(splitFamilies(phone), lists["phone"]["splitFamilies"].get<int>());
    const Json& phoneFacts = lists["phone"]["facts"];
    for (const char* name : {"isXL", "isSD3", "supportsControlNet", "isIOSslowest", "supportsEncoder", "quantized",
                             "supportsAttentionV2", "onlySplitEinsumV2available", "isLCM"})
        EXPECT_EQ(count(phone, [&](auto& m) { return flag(m, name); }), phoneFacts[name].get<int>()) << name;
    EXPECT_EQ(count(phone, [](auto& m) { return m.customSize.has_value(); }), phoneFacts["customSize"].get<int>());
    for (const ModelInfo& m : where(phone, [](auto& m) { return !m.quantized; }))
        EXPECT_EQ(m.tier, phoneFacts["notQuantizedTier"]);
    EXPECT_EQ(weightRange(phone), range(phoneFacts["weightRange"]));

    ModelList shared, neither;
    // position() gives 0, and so false, for a row that isn't in the phone list. The shared rows
    // keep the order of the Mac list.
    for (const ModelInfo& m : mac)
        if (position(phone, m.modelId))
            shared.push_back(m);
    for (const ModelInfo& m : rows())
        if (!position(mac, m.modelId) && !position(phone, m.modelId))
            neither.push_back(m);
    EXPECT_EQ(static_cast<int>(shared.size()), lists["shared"]["rows"].get<int>());
    EXPECT_EQ(tierCounts(shared), asCounts(lists["shared"]["tiers"]));
    EXPECT_EQ(count(shared, [](auto& m) { return m.supportsControlNet; }), lists["shared"]["supportsControlNet"].get<int>());
    ASSERT_EQ(static_cast<int>(neither.size()), lists["inNeither"]["rows"].get<int>());
    EXPECT_EQ(neither[0].tier, lists["inNeither"]["tier"]);
    EXPECT_EQ(neither[0].isIOSslowest, lists["inNeither"]["isIOSslowest"].get<bool>());
}

// Checks the rows that the catalogue picks out by role, both against the JSON and against one
// another, since several roles come in pairs that must agree.
TEST(CatalogueData, Roles)
{
    const Json& roles = expectations()["roles"];
    const ModelInfo& macDefault = catalogue().role("macDefault");
    const ModelInfo& phoneDefault = catalogue().role("phoneDefault");
    EXPECT_EQ(macDefault.parentId, roles["macDefault"]["family"]);
    EXPECT_EQ(macDefault.tier, roles["macDefault"]["tier"]);
    EXPECT_TRUE(macDefault.supportsControlNet);
    EXPECT_EQ(macDefault.zipWeight, roles["macDefault"]["zipWeight"].get<double>());
    // The phone default is the Mac default built without ControlNet, and both its id and its label
    // are the Mac ones with "_nocn" added. Changing one default means changing the other.
    EXPECT_EQ(phoneDefault.modelId, macDefault.modelId + "_nocn");
    EXPECT_EQ(phoneDefault.modelVersion, macDefault.modelVersion + "_nocn");
    EXPECT_FALSE(phoneDefault.supportsControlNet);
    EXPECT_EQ(phoneDefault.zipWeight, roles["phoneDefault"]["zipWeight"].get<double>());
    for (const ModelInfo* m : {&macDefault, &phoneDefault}) {
        SCOPED_TRACE(m->modelId);
        EXPECT_EQ(m->tier, roles["macDefault"]["tier"]);
        EXPECT_TRUE(m->quantized && m->supportsEncoder && m->supportsAttentionV2 && m->isArtistic);
        EXPECT_FALSE(m->onlySplitEinsumV2available || m->isXL || m->isSD3 || m->isSD3XL || m->isIOSslowest
                     || m->hasOriginalVersionOnly || m->isUserModel || m->isLCM || m->isTurboXL || m->isRealistic);
        EXPECT_FALSE(m->customSize);
        // The two builds differ in ControlNet support but show the same name, which is the one
        // kind of shared name that the names test allows.
        EXPECT_EQ(m->modelShortName, macDefault.modelShortName);
    }

    const ModelInfo& fallback = catalogue().role("libraryFallback");
    EXPECT_EQ(fallback.modelId, roles["libraryFallback"]["id"]);
    EXPECT_EQ(fallback.tier, roles["libraryFallback"]["tier"]);
    EXPECT_EQ(fallback.parentId, roles["libraryFallback"]["family"]);
    EXPECT_TRUE(fallback.isArtistic && !fallback.isXL && !fallback.isSD3 && !fallback.isLCM && !fallback.isTurboXL);
    EXPECT_NE(fallback.modelShortName.find("Kavro"), std::string::npos);

    const ModelInfo& small = catalogue().role("smallModel");
    EXPECT_EQ(small.modelId, roles["smallModel"]["id"]);
    EXPECT_EQ(count(rows(), [](auto& m) { return m.parentId == "ofaSmall"; }), 1);
    EXPECT_EQ(small.parentId, roles["smallModel"]["family"]);
    EXPECT_FALSE(small.supportsEncoder);

    const ModelInfo& fourBit = catalogue().role("sdxlBaseFourBit");
    // The role and its entry in the JSON have different keys, "sdxlBaseFourBit" here and
    // "sdxlBase768FourBit" there.
    EXPECT_EQ(fourBit.modelId, roles["sdxlBase768FourBit"]["id"]);
    EXPECT_EQ(fourBit.tier, roles["sdxlBase768FourBit"]["tier"]);

    // Two parallel lists: from[i] is the full model and to[i] its 6-bit build, so they must stay
    // equally long and in the same order. The two size assertions below keep the indexing in
    // range.
    const auto& from = catalogue().roleIds("sixBitFrom");
    const auto& to = catalogue().roleIds("sixBitTo");
    ASSERT_EQ(from.size(), roles["sixBitVariants"].size());
    ASSERT_EQ(to.size(), from.size());
    for (std::size_t i = 0; i < from.size(); ++i) {
        EXPECT_EQ(from[i], roles["sixBitVariants"][i][0]);
        EXPECT_EQ(to[i], roles["sixBitVariants"][i][1]);
        const ModelInfo& full = *catalogue().entry(from[i]);
        const ModelInfo& six = *catalogue().entry(to[i]);
        EXPECT_FALSE(full.quantized) << full.modelId;
        EXPECT_TRUE(six.quantized && tierOf(six).weight == "6") << six.modelId;
        EXPECT_EQ(full.parentId, six.parentId) << "the same model";
    }
}
