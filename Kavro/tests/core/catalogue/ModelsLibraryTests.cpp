/*
 * Checks the built-in table of model families and the styled text used for its help entries. The
 * tests treat the table as a whole: totals per base, flag set and source, unique ids and names, a
 * few fixed positions, base lookups, and naming and help rules for the families outside the import
 * groups. Because the totals and id lists are exact, adding, removing or reflagging a family means
 * updating the figures here too. The last test feeds small strings straight to StyledText, without
 * the table.
 */
#include "core/catalogue/ModelsLibrary.h"
#include "core/common/StyledText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

using Kavro::ModelsLibraryItem;
using Kavro::ModelTendency;
using Kavro::StyledRun;
using Kavro::StyledText;
namespace ModelsLibrary = Kavro::ModelsLibrary;

namespace {

// Turns a missing id into an exception, which GoogleTest reports as a failure of the running test,
// so callers can use the result without a null check. It hands back a reference to the library's
// own entry, which lets the base lookup test compare addresses.
const ModelsLibraryItem& family(std::string_view id)
{
    const ModelsLibraryItem* found = ModelsLibrary::item(id);
    if (!found)
        throw std::runtime_error("no family " + std::string(id));
    return *found;
}

// Joins the names of the set flags with "+" in the fixed order sd3, xl, lcm, turbo, so each
// combination has one spelling that can serve as a map key. XL, LCM and turbo together give
// "xl+lcm+turbo".
std::string flagsOf(const ModelsLibraryItem& f)
{
    std::string flags;
    for (auto [set, name] : {std::pair{f.isSD3, "sd3"}, {f.isXL, "xl"}, {f.isLCM, "lcm"}, {f.isTurboXL, "turbo"}})
        if (set)
            flags += flags.empty() ? name : std::string("+") + name;
    return flags.empty() ? "none" : flags;
}

// Key has to be spelled out at the call, as in countBy<std::string>, because it cannot be deduced
// from a lambda or function passed as std::function. A key appears only if some family has it, so
// comparing whole maps also catches unexpected keys.
template <class Key>
std::map<Key, int> countBy(const std::function<Key(const ModelsLibraryItem&)>& key)
{
    std::map<Key, int> counts;
    for (const ModelsLibraryItem& f : ModelsLibrary::allItems())
        ++counts[key(f)];
    return counts;
}

// Passing position 0 to rfind makes it test the start of the text alone instead of searching all
// of it.
bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

TEST(ModelsLibrary, CountsAndUniquenessOfTheFamilies)
{
    const auto& items = ModelsLibrary::allItems();
    // The three count maps below each add up to this 119, for example 50 + 42 + 18 + 1 + 1 + 7 by
    // base, so a new family changes this figure and one entry in each map.
    ASSERT_EQ(items.size(), 119u);

    std::set<std::string> ids, names;
    for (const ModelsLibraryItem& f : items) {
        EXPECT_TRUE(ids.insert(f.id).second) << "id twice: " << f.id;
        EXPECT_TRUE(names.insert(f.modelShortName).second) << "name twice: " << f.modelShortName;
        EXPECT_EQ(f.primaryTendency, ModelTendency::allAround) << f.id;
        EXPECT_TRUE(f.otherTendecies.empty()) << f.id;
        EXPECT_FALSE(f.isUserModel) << f.id;
        // Base families carry an empty base id, and item("") finds nothing, so only a named base
        // can be required to exist.
        if (!f.baseModelId.empty()) {
            EXPECT_NE(ModelsLibrary::item(f.baseModelId), nullptr) << f.id << " names base " << f.baseModelId;
        }
        // The flag and the empty base id state the same fact twice and have to change together.
        EXPECT_EQ(f.isBaseModel, f.baseModelId.empty()) << f.id;
    }

    EXPECT_EQ(countBy<std::string>([](const auto& f) { return f.baseModelId; }),
              (std::map<std::string, int>{{"v15Base", 50}, {"sdxl", 42}, {"sdxl_turbo", 18}, {"sd3", 1},
                                          {"playground", 1}, {"", 7}}));
    EXPECT_EQ(countBy<std::string>(flagsOf),
              (std::map<std::string, int>{{"none", 44}, {"xl", 41}, {"xl+lcm+turbo", 12}, {"xl+turbo", 8},
                                          {"lcm", 11}, {"xl+lcm", 1}, {"sd3", 2}}));
    // Sources are compared as exact text, so spellings that differ in a capital or a space are
    // counted apart.
    EXPECT_EQ(countBy<std::string>([](const auto& f) { return f.source; }),
              (std::map<std::string, int>{{"CivitAI", 88}, {"Kavro", 5}, {"HuggingFace", 5}, {"Stability AI", 4},
                                          {"civitAI", 4}, {"Imported by user", 4}, {"StabilityAI", 2},
                                          {"Segmind", 2}, {"OFA", 1}, {"CompVis", 1}, {"RunwayML", 1},
                                          {"PromptHero", 1}, {"Playground", 1}}));
    std::set<std::string> baseFamilies;
    for (const ModelsLibraryItem& f : items)
        if (f.isBaseModel)
            baseFamilies.insert(f.id);
    EXPECT_EQ(baseFamilies, (std::set<std::string>{"ofaSmall", "v14Base", "v15Base", "v2Base", "v21Base", "sdxl", "sd3"}));
}

TEST(ModelsLibrary, OrderAndBaseLookups)
{
    const auto& items = ModelsLibrary::allItems();
    EXPECT_EQ(items[0].id, "userImported");
    EXPECT_EQ(items[1].id, "userImported_sdxl");
    EXPECT_EQ(items[21].id, "deliberate");  // position 22, an SD 1.5 family among the SDXL ones
    EXPECT_EQ(items[118].id, "lcm_umami");

    // Addresses are compared, so baseOf must return the library's own entry and not an equal copy.
    // This family is its own base, yet it is absent from the base families listed in the first
    // test; a loop that climbs baseOf until null would never finish here.
    EXPECT_EQ(ModelsLibrary::baseOf(family("playground")), &family("playground"));
    EXPECT_EQ(ModelsLibrary::baseOf(family("v15Base")), nullptr);
    // The result is the direct base, not the root: sdxl_turbo is itself missing from the base
    // families, so it names a further base.
    const ModelsLibraryItem* turboBase = ModelsLibrary::baseOf(family("kavroXLturbo"));
    ASSERT_NE(turboBase, nullptr);
    EXPECT_EQ(turboBase->id, "sdxl_turbo");
    EXPECT_EQ(turboBase->modelShortName, "SDXL-Turbo");
    EXPECT_EQ(ModelsLibrary::item(""), nullptr);

    // The copy differs in name and flag yet still equals the original, so equality ignores both
    // fields and cannot show that two entries have the same contents.
    ModelsLibraryItem renamed = family("sdxl");
    renamed.modelShortName = "Something else";
    renamed.isXL = false;
    EXPECT_EQ(renamed, family("sdxl"));
    EXPECT_FALSE(family("sdxl") == family("sd3"));
}

TEST(ModelsLibrary, ShortNamesFollowTheirFamilyKind)
{
    // Of the families based on sdxl_turbo, exactly these lack isLCM and use the Lightning prefix;
    // a new one of that kind must be added here.
    const std::set<std::string> lightning = {"turboXL_realDream",  "turboXL_juggernaut", "turboXL_epicrealism",
                                             "turboXL_fenris",     "turboXL_forRealXL",  "turboXL_realvisxl",
                                             "turboXL_wildcardx",  "turboXL_yiffyMix"};
    const std::set<std::string> lora = {"animeLineart_anything", "kLabyrinth", "kidIllustration_Lyriel",
                                        "fairyTaleAI_ReVAnimated"};
    const std::string loraNote = "Note: Can require more RAM than other SD1.5 variant models.";
    for (const ModelsLibraryItem& f : ModelsLibrary::allItems()) {
        SCOPED_TRACE(f.id);
        const std::string help = f.help.plainText();
        // The import groups are exempt from every rule below, the one about steps included.
        if (startsWith(f.id, "userImported"))
            continue;
        if (f.baseModelId == "sdxl_turbo") {
            // Comparing two booleans checks both directions: a listed id must have isLCM off and
            // an unlisted one must have it on. turboXL_fenris is listed, so it needs isLCM false
            // and a name starting with "SDXL-Lightning - ".
            EXPECT_EQ(lightning.count(f.id) == 1, !f.isLCM);
            EXPECT_TRUE(startsWith(f.modelShortName, lightning.count(f.id) ? "SDXL-Lightning - " : "SDXL-Turbo - "))
                << f.modelShortName;
        }
        if (startsWith(f.id, "lcm_")) {
            EXPECT_TRUE(startsWith(f.modelShortName, "LCM - ")) << f.modelShortName;
        }
        EXPECT_EQ(lora.count(f.id) == 1, f.modelShortName.find(" LoRA + ") != std::string::npos) << f.modelShortName;
        // The size test has to come first: a help text can be as short as 20 characters, and
        // subtracting the longer note's length would wrap round to a huge unsigned offset, for
        // which compare throws.
        EXPECT_EQ(lora.count(f.id) == 1, help.size() >= loraNote.size()
                                             && help.compare(help.size() - loraNote.size(), loraNote.size(), loraNote) == 0);
        // The few-step families say how few steps to take.
        if ((f.isLCM || f.isTurboXL) && !f.isBaseModel) {
            EXPECT_NE(help.find(" steps"), std::string::npos) << help;
        }
    }
    EXPECT_EQ(family("kavroArtist").help.plainText().rfind("The default model,", 0), 0u);
    EXPECT_EQ(family("guofeng").modelShortName, "国风 GuoFeng");
}

TEST(ModelsLibrary, HelpTextsLengthsSharingAndStyle)
{
    std::map<std::string, std::vector<std::string>> byText;
    std::size_t shortest = SIZE_MAX, longest = 0;
    for (const ModelsLibraryItem& f : ModelsLibrary::allItems()) {
        // Lengths are taken on a QString, in UTF-16 units, because std::string would count UTF-8
        // bytes; 国 is one unit but three bytes.
        const QString plain = QString::fromStdString(f.help.plainText());
        shortest = std::min<std::size_t>(shortest, plain.size());
        longest = std::max<std::size_t>(longest, plain.size());
        // Ids are appended in library order, so each expected group below lists them in that
        // order, while the order of the groups themselves does not matter.
        byText[f.help.plainText()].push_back(f.id);
    }
    EXPECT_EQ(shortest, 20u);
    EXPECT_EQ(longest, 894u);
    std::set<std::vector<std::string>> shared;
    for (const auto& [text, ids] : byText)
        if (ids.size() > 1)
            shared.insert(ids);
    EXPECT_EQ(shared, (std::set<std::vector<std::string>>{
                          {"dreamShaperXL", "dreamShaper"},
                          {"tovarinsHelloworldXL", "tovarins"},
                          {"artUniverse", "artUniverseXL"},
                          {"sxzLuma", "sxzLumaXL"},
                          {"stoiqoNewReality", "stoiqoNewRealityXL"},
                          {"lcm_dreamShaper", "lcm_magicMix_realisticVision"},
                      }));

    // Parsed rows: the first line bold italic, paragraph breaks kept.
    const auto& sd3Group = family("userImported_sd3").help.runs();
    ASSERT_GE(sd3Group.size(), 2u);
    EXPECT_EQ(sd3Group[0], (StyledRun{"My imported SD3 models.", true, true}));
    // The blank line after the heading belongs to the start of the following run, not to the
    // styled one.
    EXPECT_EQ(sd3Group[1].text.rfind("\n\n", 0), 0u);
    const std::string sdxl = family("sdxl").help.plainText();
    EXPECT_EQ(std::count(sdxl.begin(), sdxl.end(), '\n'), 4);
    EXPECT_NE(sdxl.find("\n\nSDXL generates images at 1024x1024 pixels by default"), std::string::npos);
    EXPECT_NE(family("sdxl").help.html().indexOf(QStringLiteral("<br><br>")), -1);
    const auto sd3Runs = family("sd3").help.runs();
    EXPECT_TRUE(std::any_of(sd3Runs.begin(), sd3Runs.end(),
                            [](const StyledRun& r) { return r == StyledRun{"base model", true, true}; }));

    // Literal rows show their asterisks.
    for (const char* id : {"epicrealismXL", "epiCRealism"}) {
        EXPECT_NE(family(id).help.plainText().find("**Tip:**"), std::string::npos) << id;
        EXPECT_EQ(family(id).help.runs().size(), 1u) << id;
    }
}

TEST(StyledText, InlineEmphasisAndWhatStaysLiteral)
{
    // Each expected run is text, bold, italic, in that order.
    struct Case {
        const char* markdown;
        std::vector<StyledRun> runs;
    };
    // Closed pairs of one, two or three asterisks set italic, bold or both and vanish from the
    // text. Spaced, unclosed or fourfold asterisks stay as typed, as do block marks such as # and
    // -, and line feeds and indentation survive.
    const Case cases[] = {
        {"***both*** rest", {{"both", true, true}, {" rest", false, false}}},
        {"a **bold** b", {{"a ", false, false}, {"bold", true, false}, {" b", false, false}}},
        {"an *italic* word", {{"an ", false, false}, {"italic", false, true}, {" word", false, false}}},
        {"line one\n\n  line two\n", {{"line one\n\n  line two\n", false, false}}},
        {"2 * 3 * 4", {{"2 * 3 * 4", false, false}}},
        {"**unclosed", {{"**unclosed", false, false}}},
        {"****four****", {{"****four****", false, false}}},
        {"# not a heading\n- not a list", {{"# not a heading\n- not a list", false, false}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StyledText::fromInlineMarkdown(c.markdown).runs(), c.runs) << c.markdown;
    EXPECT_EQ(StyledText::literal("**Tip:** x").plainText(), "**Tip:** x");
    // The text's own <, > and & are escaped, so the only tags in the output come from emphasis and
    // line feeds.
    EXPECT_EQ(StyledText::fromInlineMarkdown("a <b> & **c**\nd").html(),
              QStringLiteral("a &lt;b&gt; &amp; <b>c</b><br>d"));
}
