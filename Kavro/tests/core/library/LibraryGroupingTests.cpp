// The model library's item selection: filters, search, family representatives, the strip, the
// family-kind lists, and stale refreshes. The catalogue is crafted here; the families are the
// bundled ones.

#include "core/library/LibraryGrouping.h"
#include "core/library/LibraryRefresher.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/CatalogueFixture.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <set>

namespace {

using Kavro::FilterNSFW;
using Kavro::Item;
using Kavro::LibrarySnapshot;
using Kavro::ModelInfo;
using Kavro::ModelList;

// Every flag defaults to false, so a model built without flags counts as a standard one. Call
// sites name just the flags they set, and C++ requires those names in declaration order, as in
// {.sd3 = true, .turbo = true}; reordering the fields can stop such calls from compiling.
struct Flags {
    bool xl = false, sd3 = false, lcm = false, turbo = false, user = false;
};

// Starts from the shared sample entry and overwrites the family, the short name and the five
// flags, so the cases here don't depend on the sample's own values for them. An empty parent gives
// a model that names no family. The turbo flag goes to isTurboXL even when the model is an SD3
// one.
ModelInfo model(const std::string& id, const std::string& parent, const std::string& shortName, Flags flags = {})
{
    ModelInfo entry = testsupport::sampleModel(id);
    entry.parentId = parent;
    entry.modelShortName = shortName;
    entry.isXL = flags.xl;
    entry.isSD3 = flags.sd3;
    entry.isLCM = flags.lcm;
    entry.isTurboXL = flags.turbo;
    entry.isUserModel = flags.user;
    return entry;
}

// Real family ids (the bundled families), crafted entries.
ModelList craftedCatalogue()
{
    // The order carries meaning. The first entry of a family supplies its placeholder, so the 6bit
    // entry must stay ahead of the other v15Base one. Another test picks kavroArtist and sdxl by
    // the indexes 0 and 6, so insert new entries at the end or adjust those indexes.
    return {
        model("coreml-kavro_artist_v1_6bit_nocn", "kavroArtist", "🄺 Kavro Artist v1 [6bit]"),
        model("coreml-kavro_artist_v1_768", "kavroArtist", "🄺 Kavro Artist v1 768px"),
        model("coreml-stable-diffusion-v1-5_6bit_nocn", "v15Base", "Stable Diffusion v1.5 [6bit]"),
        model("coreml-stable-diffusion-v1-5-palettized", "v15Base", "Stable Diffusion v1.5 palettized"),
        model("coreml-sd3", "sd3", "Stable Diffusion 3", {.sd3 = true}),
        model("coreml-sd3-turbo", "sd3", "SD3 Turbo", {.sd3 = true, .turbo = true}),
        model("coreml-sdxl", "sdxl", "Stable Diffusion XL", {.xl = true}),
        model("coreml-sdxl-lcm", "sdxl", "SDXL LCM", {.xl = true, .lcm = true}),
        model("coreml-sdxl-turbo", "sdxl_turbo", "SDXL-Turbo", {.xl = true, .turbo = true}),
        model("coreml-lcm-kavro", "lcm_kavro", "LCM Kavro", {.lcm = true}),
        model("coreml-my-import", "", "My import", {.user = true}),
        model("coreml-v14-only", "v14Base", "Stable Diffusion v1.4"),
    };
}

// The tag is stored as the prompt, which is how tags() later tells the samples apart. Placeholders
// made by the grouping come out with an empty tag, which explains the "" entries in the expected
// lists.
Item item(const std::string& modelID, double dateSaved, const std::string& tag = {})
{
    Item sample;
    sample.id = QUuid::createUuid();
    sample.prompt = QString::fromStdString(tag);
    sample.dateSaved = dateSaved;
    // An empty argument leaves modelID unset instead of storing an empty string, giving an item
    // with no model at all.
    if (!modelID.empty())
        sample.modelID = QString::fromStdString(modelID);
    sample.imageURL = QUrl("https://x.invalid/" + QString::fromStdString(tag.empty() ? modelID : tag) + ".jpg");
    return sample;
}

// Keeps the order of the items, so comparing the returned vector checks the sorting as well as the
// selection.
std::vector<std::string> tags(const std::vector<Item>& items)
{
    std::vector<std::string> result;
    for (const Item& sample : items)
        result.push_back(sample.prompt.toStdString());
    return result;
}

// GoogleTest builds a new fixture object for each test, so a test may append to its catalogue
// without affecting the others.
class LibraryGroupingTest : public ::testing::Test {
protected:
    // The viewing argument picks the mode. The default, a present but empty string, asks for the
    // whole library with its sections and family map; std::nullopt or a family id such as
    // "kavroArtist" asks for the strip of one model.
    LibrarySnapshot snapshot(std::vector<Item> items, std::optional<QString> viewing = QString())
    {
        LibrarySnapshot result;
        result.items = std::make_shared<const std::vector<Item>>(std::move(items));
        // Copies the catalogue as it stands at this call. A test that adds a model has to do so
        // before it takes the snapshot, or allModels lacks the new entry.
        result.allModels = std::make_shared<const ModelList>(catalogue);
        result.fallbackModel = model("coreml-kavro_artist_v1_768", "kavroArtist", "🄺 Kavro Artist v1 768px");
        result.viewingdModelID = std::move(viewing);
        return result;
    }
    // Passes the full catalogue as the filtered models too, so no family drops out through model
    // filtering. The test for that case calls groupLibraryItems itself with a shorter list.
    Kavro::LibraryGroupingResult group(const LibrarySnapshot& from) { return groupLibraryItems(from, catalogue); }

    ModelList catalogue = craftedCatalogue();
};

// Strip presentation over one active model id that is not in the catalogue, so that every item
// of that id reaches the filters.
TEST_F(LibraryGroupingTest, SafetyFavouritesAndNSFWFilters)
{
    std::vector<Item> items;
    // The optionals separate an absent flag from an explicit false: "plain" has neither flag set,
    // while "safe" has both set to false.
    for (auto [tag, nsfw, favourite] : std::vector<std::tuple<std::string, std::optional<bool>, std::optional<bool>>>{
             {"nsfw", true, true}, {"safe", false, false}, {"plain", std::nullopt, std::nullopt}, {"fav", false, true}}) {
        Item sample = item("m", 0, tag);
        sample.isNSFW = nsfw;
        sample.isFavorite = favourite;
        items.push_back(sample);
    }
    struct Row {
        bool disableSafety;
        bool favourites;
        FilterNSFW filter;
        std::set<std::string> expected;
        const char* why;
    };
    const std::vector<Row> rows = {
        {false, false, FilterNSFW::none, {"safe", "plain", "fav"}, "safety on drops flagged items"},
        {false, false, FilterNSFW::nsfw, {"safe", "plain", "fav"}, "the NSFW filter has no effect with safety on"},
        {true, false, FilterNSFW::none, {"nsfw", "safe", "plain", "fav"}, "safety off keeps everything"},
        {true, false, FilterNSFW::nsfw, {"nsfw"}, "only flagged items"},
        {true, false, FilterNSFW::safe, {"safe", "plain", "fav"}, "an absent flag counts as not flagged"},
        {true, true, FilterNSFW::none, {"nsfw", "fav"}, "an absent favourite flag is dropped"},
    };
    for (const Row& row : rows) {
        // std::nullopt selects the strip, and "m" is in no catalogue entry, so items are matched
        // by their exact id and none is lost before the filters run.
        LibrarySnapshot from = snapshot(items, std::nullopt);
        from.activeModelID = "m";
        from.disableSafety = row.disableSafety;
        from.filterFavorites = row.favourites;
        from.filterNSFW = row.filter;
        const auto result = group(from);
        const auto got = tags(result.filteredItems);
        // Compared as a set because all four items share date 0 and this test is about which items
        // pass, not their order.
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), row.expected) << row.why;
        EXPECT_FALSE(result.sections) << "the strip never touches the sections";
        EXPECT_FALSE(result.parentToModelMap) << "the strip never touches the map";
    }
}

TEST_F(LibraryGroupingTest, LibraryShowsOneRepresentativePerFamilyInNameOrder)
{
    // The stray and the id-less item have later dates (10 and 11) than any valid image, so their
    // absence from the result can't be put down to age. Within kavroArtist, date 9 beats date 5
    // and "artist-new" is the representative.
    std::vector<Item> items = {
        item("coreml-kavro_artist_v1_6bit_nocn", 5, "artist-old"),
        item("coreml-kavro_artist_v1_768", 9, "artist-new"),
        item("coreml-sdxl", 3, "sdxl"),
        item("not-in-catalogue", 10, "stray"),
        item("", 11, "no-model"),
    };
    // This is the sole sd3 sample and the newest item of all. Since videos don't count, sd3 has no
    // usable sample and gets a placeholder.
    Item video = item("coreml-sd3", 12, "video");
    video.videoURL = QUrl("https://x.invalid/v.mp4");
    items.push_back(video);
    // The album is set just so that the check further down can see it cleared on the
    // representative.
    Item withAlbum = item("coreml-lcm-kavro", 1, "lcm");
    withAlbum.album = "trips";
    items.push_back(withAlbum);

    const auto result = group(snapshot(items));
    // The newest sample represents its family; families without samples get a placeholder built
    // from their first catalogue model; the video, the stray id and the id-less item are never
    // shown. Sorted by lower-cased family name, then the product's own models first.
    std::vector<std::string> models;
    for (const Item& shown : result.filteredItems)
        models.push_back(shown.modelID.value_or("").toStdString());
    // Families by lower-cased name: "lcm - 🄺 kavro", "sdxl-turbo", "stable diffusion 3",
    // "... v1.4", "... v1.5", "... xl", "🄺 kavro artist"; then the product's own models first.
    EXPECT_EQ(tags(result.filteredItems), (std::vector<std::string>{"lcm", "artist-new", "", "", "", "", "sdxl"}));
    // Seven families give seven entries. "🄺 kavro artist" sorts last by name but moves up to
    // second place, behind the LCM family, because the product's own models go ahead of the rest;
    // inside each of the two groups the name order holds.
    EXPECT_EQ(models, (std::vector<std::string>{"coreml-lcm-kavro", "coreml-kavro_artist_v1_768", "coreml-sdxl-turbo",
                                                "coreml-sd3", "coreml-v14-only",
                                                "coreml-stable-diffusion-v1-5_6bit_nocn", "coreml-sdxl"}));
    EXPECT_FALSE(result.filteredItems[0].album) << "a representative's album is cleared";

    // Index 3 is the sd3 family, whose single sample was the video.
    const Item& placeholder = result.filteredItems[3];
    EXPECT_FALSE(placeholder.imageURL);
    EXPECT_EQ(placeholder.processing, QString());
    // The flag must be present and false; an unset optional would not compare equal to false.
    EXPECT_EQ(placeholder.isNSFW, false);
    EXPECT_EQ(placeholder.videoFramesQty, 0);

    // The map holds the listed families only; the user-import group of the imported model is not
    // listed, since no model names it as its family.
    ASSERT_TRUE(result.parentToModelMap);
    // The ids of a family appear in catalogue order.
    EXPECT_EQ(result.parentToModelMap->at("sd3"), (std::vector<std::string>{"coreml-sd3", "coreml-sd3-turbo"}));
    EXPECT_FALSE(result.parentToModelMap->count("userImported"));
    EXPECT_EQ(result.parentToModelMap->size(), result.filteredItems.size());
}

TEST_F(LibraryGroupingTest, FamilyWithoutFilteredModelsIsNotListed)
{
    LibrarySnapshot from = snapshot({item("coreml-sdxl", 3, "sdxl")});
    // The snapshot still carries the full catalogue in allModels, so this shows that the separate
    // filtered list decides which families appear: two here instead of seven.
    ModelList filtered = {catalogue[0], catalogue[6]};  // kavroArtist and sdxl only
    const auto result = groupLibraryItems(from, filtered);
    ASSERT_EQ(result.filteredItems.size(), 2u);
    // kavroArtist has no sample in this snapshot, so its entry carries the id of its first model,
    // the 6bit one.
    EXPECT_EQ(result.filteredItems[0].modelID, "coreml-kavro_artist_v1_6bit_nocn");  // placeholder
    EXPECT_EQ(tags(result.filteredItems)[1], "sdxl");
}

TEST_F(LibraryGroupingTest, SearchMatchesShortNamesAndHelpTexts)
{
    const std::vector<Item> items = {item("coreml-kavro_artist_v1_768", 9, "artist"), item("coreml-sdxl-turbo", 8, "turbo"),
                                     item("coreml-sdxl", 7, "sdxl")};
    struct Row {
        QString search;
        std::vector<std::string> expectedTags;
        std::vector<std::string> expectedModels;
        const char* why;
    };
    // Each row gives tags and model ids in display order. A "" tag means that a family matched
    // without having a sample; the model id then shows which entry its placeholder was built from.
    // In the last row the palettized model matches, yet the placeholder still carries the family's
    // first model.
    const std::vector<Row> rows = {
        {"KAVRO ARTIST", {"", "artist"}, {"coreml-lcm-kavro", "coreml-kavro_artist_v1_768"},
         "a short name in other case; the LCM family's help names it too"},
        {"distilled version of SDXL", {"turbo"}, {"coreml-sdxl-turbo"}, "the family's help text"},
        {"Stable Diffusion v1.4", {""}, {"coreml-v14-only"}, "a family name without samples: its placeholder"},
        {"no such words", {}, {}, "nothing matches"},
        {"dreamy", {""}, {"user-dreamy"}, "an imported model by the name the user gave it"},
        {"Stable Diffusion v1.5 palettized", {""}, {"coreml-stable-diffusion-v1-5_6bit_nocn"},
         "a family by the name of a model other than its first"},
    };
    // Naming "userImported" as its family makes this model listable, unlike "coreml-my-import",
    // whose family is empty. It is added before the loop because snapshot() copies the catalogue.
    catalogue.push_back(model("user-dreamy", "userImported", "Dreamy", {.user = true}));
    for (const Row& row : rows) {
        LibrarySnapshot from = snapshot(items);
        from.searchTextActive = row.search;
        const auto result = group(from);
        std::vector<std::string> models;
        for (const Item& shown : result.filteredItems)
            models.push_back(shown.modelID.value_or("").toStdString());
        EXPECT_EQ(tags(result.filteredItems), row.expectedTags) << row.why;
        EXPECT_EQ(models, row.expectedModels) << row.why;
    }
}

// The user's imports head the library, before the product's own models.
TEST_F(LibraryGroupingTest, ImportedModelsComeFirst)
{
    catalogue.push_back(model("user-dreamy", "userImported", "Dreamy", {.user = true}));
    LibrarySnapshot from = snapshot({item("coreml-kavro_artist_v1_768", 9, "artist")});
    from.refreshSections = true;
    const auto result = group(from);
    // ASSERT leaves the test at once on failure, which keeps the indexing below from reading an
    // empty list.
    ASSERT_FALSE(result.filteredItems.empty());
    EXPECT_EQ(result.filteredItems[0].modelID, "user-dreamy");
    EXPECT_EQ(result.filteredItems[1].modelID, "coreml-lcm-kavro");
    ASSERT_TRUE(result.sections);
    ASSERT_FALSE(result.sections->standard.empty());
    // The import has no XL, SD3, LCM or turbo flag, so it falls in the standard list, and it leads
    // there as well.
    EXPECT_EQ(result.sections->standard[0].modelID, "user-dreamy");
}

// Without sections, a1 and b1 open their albums and stay, a2 repeats album "a" and goes, and the
// item with no album stays. With sections on, all four remain. An active album then narrows the
// list to its own items, a1 and a2. All dates are 0, so the exact vectors also require ties to
// keep their input order.
TEST_F(LibraryGroupingTest, AlbumRuleKeepsTheFirstOfEachAlbumOnlyWithoutSections)
{
    std::vector<Item> items;
    for (auto [tag, album] : std::vector<std::pair<std::string, std::optional<QString>>>{
             {"a1", "a"}, {"b1", "b"}, {"a2", "a"}, {"none", std::nullopt}}) {
        Item sample = item("m", 0, tag);
        sample.album = album;
        items.push_back(sample);
    }
    LibrarySnapshot from = snapshot(items, std::nullopt);
    from.activeModelID = "m";
    from.refreshSections = false;
    EXPECT_EQ(tags(group(from).filteredItems), (std::vector<std::string>{"a1", "b1", "none"}));
    from.refreshSections = true;
    EXPECT_EQ(tags(group(from).filteredItems).size(), 4u);
    from.activeAlbum = "a";
    EXPECT_EQ(tags(group(from).filteredItems), (std::vector<std::string>{"a1", "a2"}));
}

// Of the dates 0 to 44, the thirty newest are 15 to 44. Ten of them are the product's own (42, 39,
// down to 15) and come first; the other twenty follow (44, 43, 41, down to 16). The cut has to
// precede the reordering: done the other way round, all fifteen own items would survive, including
// 0 to 12, and push out newer ones.
TEST_F(LibraryGroupingTest, StripKeepsTheThirtyNewestThenOwnModelsFirst)
{
    std::vector<Item> items;
    for (int i = 0; i < 45; ++i) {
        // Every third item is of the product's own model; the rest of another model in the group.
        const std::string id = i % 3 == 0 ? "coreml-kavro_artist_v1_6bit_nocn" : "coreml-stable-diffusion-v1-5_6bit_nocn";
        items.push_back(item(id, double(i), std::to_string(i)));
    }
    // A family id as the viewing value still yields the strip; only the empty string used
    // elsewhere asks for the library.
    LibrarySnapshot from = snapshot(items, QString("kavroArtist"));
    from.activeModelID = "coreml-kavro_artist_v1_6bit_nocn";
    // Both ids already have the form that normalisation produces, so the samples match the group
    // unchanged.
    from.groupModelIds = {"coreml-kavro_artist_v1_6bit_nocn", "coreml-stable-diffusion-v1-5_6bit_nocn"};
    const auto shown = tags(group(from).filteredItems);

    std::vector<std::string> expected;
    for (int i = 44; i >= 15; --i)
        if (i % 3 == 0)
            expected.push_back(std::to_string(i));
    for (int i = 44; i >= 15; --i)
        if (i % 3 != 0)
            expected.push_back(std::to_string(i));
    EXPECT_EQ(shown, expected);
}

// The strip compares ids in one common form. For "coreml-foo_768_6bit" both suffixes are removed,
// in whichever order they stand, and "_6bit_nocn" is appended. Some ids must come back untouched:
// those with "palettized" in any case, those with lower-case "nocn", the listed model names that
// are exceptions, and "-6bit" written with a hyphen. A missing id is treated as empty and yields
// the bare suffix.
TEST_F(LibraryGroupingTest, StripModelIdNormalisation)
{
    struct Row {
        std::optional<QString> id;
        QString expected;
    };
    const std::vector<Row> rows = {
        {"coreml-foo", "coreml-foo_6bit_nocn"},
        {"coreml-foo_768", "coreml-foo_6bit_nocn"},
        {"coreml-foo_6bit", "coreml-foo_6bit_nocn"},
        {"coreml-foo_768_6bit", "coreml-foo_6bit_nocn"},
        {"coreml-foo_6bit_768", "coreml-foo_6bit_nocn"},
        {"coreml-foo-6bit", "coreml-foo-6bit"},
        {"coreml-sd-PaLeTTized", "coreml-sd-PaLeTTized"},
        {"coreml-rv_nocn_6bit", "coreml-rv_nocn_6bit"},
        {"coreml-rv_Nocn_6bit", "coreml-rv_Nocn_6bit_nocn"},  // test 3 is case-sensitive
        {"coreml-dreamshaper-v8_6bit", "coreml-dreamshaper-v8_6bit"},
        {"coreml-chilloutmix_6bit", "coreml-chilloutmix_6bit"},
        {"coreml-lcm_magicMix_realisticVisionV7_nocn", "coreml-lcm_magicMix_realisticVisionV7_nocn"},
        {"coreml-foo_6bit_nocn", "coreml-foo_6bit_nocn"},  // stays: already in the catalogue's form
        {std::nullopt, "_6bit_nocn"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Kavro::normalizedGroupModelId(row.id), row.expected) << row.id.value_or("<none>").toStdString();
}

TEST_F(LibraryGroupingTest, StripMatchesThroughTheNormalisedIdOrTheActiveModel)
{
    // The raw id is not in the group set below; the item passes because its normalised id is. The
    // video's id is in the set as it stands, yet the video is still left out.
    Item sample768 = item("coreml-kavro_artist_v1_768", 2, "768");  // → ..._v1_6bit_nocn
    Item noModel = item("", 1, "none");
    Item video = item("coreml-kavro_artist_v1_6bit_nocn", 3, "video");
    video.videoURL = QUrl("https://x.invalid/v.mp4");
    LibrarySnapshot from = snapshot({sample768, noModel, video}, std::nullopt);
    // This id is in the catalogue, which makes the strip match through groupModelIds instead of by
    // exact id.
    from.activeModelID = "coreml-kavro_artist_v1_768";
    from.groupModelIds = {"coreml-kavro_artist_v1_6bit_nocn"};
    EXPECT_EQ(tags(group(from).filteredItems), (std::vector<std::string>{"768"}));

    // Sample768 has the very id of the active model and still disappears, so with a catalogued
    // model there is no fallback to an exact match.
    from.groupModelIds.clear();  // an empty group shows nothing
    EXPECT_TRUE(group(from).filteredItems.empty());

    from.activeModelID = "unknown-model";  // not in the catalogue: exact id match instead
    Item exact = item("unknown-model", 0, "exact");
    // The snapshot holds a pointer to a const vector, so changing the items means replacing the
    // whole list. The group set is still empty here, which shows that the exact match does not
    // consult it.
    from.items = std::make_shared<const std::vector<Item>>(std::vector<Item>{exact, sample768});
    EXPECT_EQ(tags(group(from).filteredItems), (std::vector<std::string>{"exact"}));
}

TEST_F(LibraryGroupingTest, FamilyKindListsFollowTheModelFlags)
{
    // Stray ids use the fallback (the product's own standard model); SD3 with Turbo lands in two
    // lists; XL with LCM in none.
    const std::vector<Item> items = {item("coreml-sd3", 1, "sd3"), item("coreml-sd3-turbo", 2, "sd3turbo"),
                                     item("coreml-sdxl", 3, "xl"), item("coreml-sdxl-lcm", 4, "xllcm"),
                                     item("coreml-sdxl-turbo", 5, "turbo"), item("coreml-lcm-kavro", 6, "lcm"),
                                     item("coreml-stable-diffusion-v1-5_6bit_nocn", 7, "sd15"),
                                     item("stray", 8, "stray")};
    // One library refresh per sample, so that each sample represents its family (if any).
    std::map<std::string, std::vector<std::string>> lists;
    // Grouped together, sd3turbo (date 2) would displace sd3 (date 1) as the one representative of
    // their family, and xllcm would displace xl, so the older ones could never be checked.
    for (const Item& sample : items) {
        const LibrarySnapshot one = snapshot({sample});
        const auto result = group(one);
        ASSERT_TRUE(result.sections);
        // Compares by item id because the lists also hold placeholders of the other families,
        // which would otherwise be counted for this sample. A sample can be recorded under several
        // names, in the order of the add calls below.
        const auto add = [&](const char* name, const std::vector<Item>& list) {
            for (const Item& listed : list)
                if (listed.id == sample.id)
                    lists[sample.prompt.toStdString()].push_back(name);
        };
        add("sd3", result.sections->sd3);
        add("xl", result.sections->xl);
        add("xlTurbo", result.sections->xlTurbo);
        add("lcm", result.sections->lcm);
        add("standard", result.sections->standard);
    }
    EXPECT_EQ(lists["sd3"], (std::vector<std::string>{"sd3"}));
    // The SD3 and turbo flags are both set, so the sample is listed twice; "sd3" comes first
    // because add is called for it first.
    EXPECT_EQ(lists["sd3turbo"], (std::vector<std::string>{"sd3", "xlTurbo"}));
    EXPECT_EQ(lists["xl"], (std::vector<std::string>{"xl"}));
    // Uses count() because operator[] would insert an empty entry for a missing key.
    EXPECT_FALSE(lists.count("xllcm"));
    EXPECT_EQ(lists["turbo"], (std::vector<std::string>{"xlTurbo"}));
    EXPECT_EQ(lists["lcm"], (std::vector<std::string>{"lcm"}));
    EXPECT_EQ(lists["sd15"], (std::vector<std::string>{"standard"}));
    EXPECT_FALSE(lists.count("stray")) << "a stray id never represents a family";
}

// Expected values from Python's str.casefold().
TEST(LibrarySearchFoldingTest, MatchesPythonCasefold)
{
    // The strings are UTF-8 bytes and are decoded with fromUtf8 before folding. Full case folding
    // may lengthen a text: "Große Straße" becomes "grosse strasse", which contains "strasse",
    // whereas plain lower-casing would leave the ß and miss the match. Accents survive folding, so
    // "cafe" is not found in "Café".
    struct Row {
        const char* needle;
        const char* haystack;
        bool found;
    };
    const std::vector<Row> rows = {
        {"STRASSE", "Große Straße", true},   // "ß".casefold() == "ss"
        {"straße", "STRASSE", true},
        {"fi", "ﬁne art", true},             // "ﬁ".casefold() == "fi"
        {"ΣΟΦΟΣ", "σοφος", true},            // final sigma folds to σ
        {"cafe", "Café", false},             // accents count
        {"CAFÉ", "café", true},
        {"i̇", "İstanbul", true},            // "İ".casefold() == "i̇"
        {"", "anything", true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Kavro::FoldedSearch(QString::fromUtf8(row.needle)).foundIn(QString::fromUtf8(row.haystack)), row.found)
            << row.needle << " in " << row.haystack;
}

// A refresh for "ab" that ends after the one for "abc" publishes nothing, and the busy flag stays
// up until the latest refresh has published.
TEST_F(LibraryGroupingTest, StaleRefreshNeverPublishes)
{
    // The refresher is given an executor that merely stores each task, so the test decides when
    // and in which order the refreshes finish, with no threads or timing involved. The vector is
    // declared before the refresher and therefore outlives it.
    std::vector<std::function<void()>> tasks;
    Kavro::LibraryRefresher refresher([this] { return catalogue; },
                                      [&](std::function<void()> task) { tasks.push_back(std::move(task)); });
    std::vector<QString> published;
    for (const QString& text : {QString("ab"), QString("abc")}) {
        LibrarySnapshot from = snapshot({item("coreml-sdxl", 1, "x")});
        from.searchTextActive = text;
        // The text is captured by value because the callback runs after the loop, when the loop
        // variable no longer exists.
        refresher.refresh(from, [&published, text](const Kavro::LibraryGroupingResult&) { published.push_back(text); });
    }
    // Both refreshes must have been handed over, as starting the second doesn't remove the first;
    // the indexing below relies on it.
    ASSERT_EQ(tasks.size(), 2u);
    // Finishes the later refresh, "abc", first, so that "ab" becomes the stale one.
    tasks[1]();
    // Results are delivered through the main thread's queue, which has to be drained before the
    // published list can be checked.
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(published, std::vector<QString>{"abc"});
    // The flag is already down although the task for "ab" has not run: it follows the latest
    // refresh, not the number of tasks outstanding.
    EXPECT_FALSE(refresher.isFetching());
    tasks[0]();
    testsupport::runMainQueueUntilIdle();
    // The stale task has now run to its end, and the list still holds the single entry "abc".
    EXPECT_EQ(published, std::vector<QString>{"abc"});
    EXPECT_FALSE(refresher.isFetching());
}

TEST_F(LibraryGroupingTest, RefreshRunsOnThePoolAndPublishesOnTheMainThread)
{
    // With no executor passed, the refresher uses its default one, so this test covers the real
    // hand-over between threads that the previous test replaces.
    Kavro::LibraryRefresher refresher([this] { return catalogue; });
    bool onMain = false;
    int calls = 0;
    refresher.refresh(snapshot({item("coreml-sdxl", 1, "x")}), [&](const Kavro::LibraryGroupingResult& result) {
        ++calls;
        onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
        // The snapshot uses the default viewing value, the library, so sections must be present.
        EXPECT_TRUE(result.sections);
    });
    // Holds however quickly the worker finishes, because publishing needs the main event loop and
    // this thread has not turned it yet.
    EXPECT_TRUE(refresher.isFetching());
    // The main loop must be turned by hand for the result to arrive. The limit on turns makes a
    // refresh that never publishes fail the checks below instead of hanging the test run.
    for (int turn = 0; turn < 20000 && calls == 0; ++turn)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(onMain);
    EXPECT_FALSE(refresher.isFetching());
}

}  // namespace
