/*
 * Checks how ModelCatalogue joins the user's own models with the built-in list for each kind of
 * device, how it loads and prunes the user list, and that a reader's snapshot outlives a
 * replacement. CatalogueApp prepares stored defaults and packages on disk first, since its first
 * catalogue() call builds the services that read them. A revalidation tests the disk on the
 * calling thread, replaces the lists in a main-queue step and saves on the global pool. Tests
 * therefore wait for these three in that order before they look at the stored value.
 */
#include "core/shell/AppServices.h"
#include "core/catalogue/ModelCatalogue.h"
#include "platform/FileSystem.h"
#include "platform/MainPoster.h"

#include "testsupport/AppFixtures.h"
#include "testsupport/CatalogueFixture.h"
#include "tsan/CatalogueRace.h"

#include <gtest/gtest.h>

using namespace Kavro;

namespace {

// Keeps order and duplicates, so comparing the result with an expected list checks the position of
// each model and prints readable ids when it fails.
std::vector<std::string> idsOf(const ModelList& models)
{
    std::vector<std::string> ids;
    for (const ModelInfo& model : models)
        ids.push_back(model.modelId);
    return ids;
}

std::vector<std::string> fixtureIds(std::initializer_list<int> numbers)
{
    std::vector<std::string> ids;
    for (int n : numbers)
        ids.push_back("coreml-fixture-" + std::to_string(n));
    return ids;
}

// The family is cleared so that the load has to fill it in; with the other family flags off it
// becomes "userImported".
ModelInfo userModel(const std::string& id)
{
    ModelInfo model = testsupport::sampleModel(id);
    model.parentId.clear();
    model.isUserModel = true;
    return model;
}

// An app with the fixture catalogue, its defaults prepared before the catalogue first reads them.
class CatalogueApp {
public:
    // The built-in catalogue is replaced while only the parts exist, because the services take it
    // from there when they are built.
    explicit CatalogueApp(DeviceIdiom idiom = DeviceIdiom::desktop) : parts_(testsupport::appParts(root_, testsupport::fixedProfile(idiom)))
    {
        parts_.builtInCatalogue = testsupport::fixtureCatalogue();
    }

    // With installed left true, each model also gets a split-einsum V2 package on disk, without
    // which the load would drop the entry. Passing false leaves the choice of packages to the
    // test.
    void storeUserModels(const ModelList& models, bool installed = true)
    {
        parts_.defaults->set(ModelCatalogue::userModelsKey, QByteArray::fromStdString(ModelInfo::encodeList(models)));
        if (installed)
            for (const ModelInfo& model : models)
                install(model);
    }
    void install(const ModelInfo& model, AttentionVariant variant = AttentionVariant::splitEinsumV2)
    {
        testsupport::installPackage(root_.paths().sdModelsFolder(), model, variant);
    }
    // Removes all three variants, because one package left over in either the original or the V2
    // form is enough for the model to count as installed.
    void uninstall(const ModelInfo& model)
    {
        for (auto variant : {AttentionVariant::original, AttentionVariant::splitEinsum, AttentionVariant::splitEinsumV2})
            removeItemIfExists(root_.paths().sdModelsFolder() / model.packageName(variant));
    }
    UserDefaults& defaults() { return *parts_.defaults; }
    std::optional<QByteArray> stored() { return defaults().dataForKey(ModelCatalogue::userModelsKey); }

    // Builds the services on first use, so defaults and packages prepared earlier are what the
    // first load sees. parts_ is passed without a move, since defaults() goes on using it. The
    // check on services_ has no lock: tests that revalidate call this on their own thread first,
    // or the worker would build the services.
    ModelCatalogue& catalogue()
    {
        if (!services_)
            services_ = std::make_unique<AppServices>(parts_);
        return services_->catalogue();
    }

    // A revalidation as the filtered catalogue runs it: off the main thread, then the main
    // queue's step, then any save it queued.
    void revalidate()
    {
        // Each wait depends on the one before it: the worker queues the main-thread step, and that
        // step may queue the save. Waiting for the pool before running the main queue could miss
        // the save.
        std::thread worker([this] { catalogue().revalidateUserModels(); });
        worker.join();
        testsupport::runMainQueueUntilIdle();
        globalPool().waitForDone();
    }

private:
    // Declaration order matters: parts_ is built from root_, and services_, being last, is
    // destroyed while the folder and the parts still exist.
    testsupport::TemporaryAppRoot root_;
    AppServices::Parts parts_;
    std::unique_ptr<AppServices> services_;
};

}  // namespace

TEST(CatalogueByPlatform, EachProfileOffersItsListInItsOrder)
{
    {
        CatalogueApp desktop;
        EXPECT_EQ(idsOf(*desktop.catalogue().allModels()), fixtureIds({1, 2, 3, 4, 5, 6, 7}));
    }
    {
        CatalogueApp desktop;
        const ModelList users = {userModel("coreml-user-c"), userModel("coreml-user-a"), userModel("coreml-user-b")};
        desktop.storeUserModels(users);
        // The stored order c, a, b is not alphabetical, so this shows that user models keep their
        // stored order and stand before the built-in ones.
        std::vector<std::string> expected = {"coreml-user-c", "coreml-user-a", "coreml-user-b"};
        for (const auto& id : fixtureIds({1, 2, 3, 4, 5, 6, 7}))
            expected.push_back(id);
        EXPECT_EQ(idsOf(*desktop.catalogue().allModels()), expected);
    }
    // Phone and tablet share one list, and its order 8, 0, 3, 2 shows that it is neither sorted
    // nor a part of the desktop order.
    for (DeviceIdiom idiom : {DeviceIdiom::phone, DeviceIdiom::tablet}) {
        CatalogueApp device(idiom);
        device.storeUserModels({userModel("coreml-user-a")});
        EXPECT_EQ(idsOf(*device.catalogue().allModels()), fixtureIds({8, 0, 3, 2}));
        // Loaded all the same, never offered.
        EXPECT_EQ(device.catalogue().userModels()->size(), 1u);
    }
}

TEST(CatalogueByPlatform, LookupsFindTheFirstEntryAndNeverTheUnlistedOne)
{
    CatalogueApp desktop;
    // This user model takes the id of a built-in entry. Both stay in the joined list, and because
    // user models come first, the lookup returns the one named "My own copy".
    ModelInfo shadow = userModel("coreml-fixture-4");
    shadow.modelShortName = "My own copy";
    desktop.storeUserModels({shadow});
    const auto all = desktop.catalogue().allModels();
    // Equality looks at the id alone, so the count finds the user's entry and the built-in one
    // although their names differ.
    EXPECT_EQ(std::count(all->begin(), all->end(), shadow), 2);
    ASSERT_TRUE(desktop.catalogue().model("coreml-fixture-4"));
    EXPECT_EQ(desktop.catalogue().model("coreml-fixture-4")->modelShortName, "My own copy");

    EXPECT_FALSE(desktop.catalogue().model("coreml-fixture-9"));
    // Entry 9 exists in the built-in data but stands in no list offered here, so only the direct
    // lookup by entry finds it.
    EXPECT_NE(desktop.catalogue().builtIns().entry("coreml-fixture-9"), nullptr);
    EXPECT_EQ(desktop.catalogue().builtIns().role("macDefault").modelId, "coreml-fixture-5");
}

TEST(CatalogueByPlatform, ARebuildThatDropsNothingIsEqualAndReadersKeepTheirCopy)
{
    CatalogueApp desktop;
    desktop.storeUserModels({userModel("coreml-user-a"), userModel("coreml-user-b")});
    // Holding this snapshot keeps the old list alive through the rebuild, so the new list cannot
    // land at the same address and look unchanged.
    const ModelListSnapshot before = desktop.catalogue().allModels();
    desktop.revalidate();
    const ModelListSnapshot after = desktop.catalogue().allModels();
    // Snapshots compare as pointers. The lists behind them are then compared entry by entry as
    // JSON, since comparing ModelInfo values would look at the ids alone.
    EXPECT_NE(before, after);  // rebuilt all the same
    ASSERT_EQ(before->size(), after->size());
    for (std::size_t i = 0; i < before->size(); ++i)
        EXPECT_EQ((*before)[i].toJson(), (*after)[i].toJson());
}

TEST(CatalogueByPlatform, BuiltInDataIsCheckedWhenRead)
{
    // Goes through text, which gives a plain nlohmann::json to edit whatever JSON type toJson
    // returns.
    const auto entry = [](const std::string& id) {
        return nlohmann::json::parse(testsupport::sampleModel(id).toJson().dump());
    };
    // The smallest document these cases need. A role may hold a single id, like macDefault, or a
    // list of ids, like pairs, which roleIds returns in order.
    const nlohmann::json good = {{"entries", {entry("coreml-a"), entry("coreml-b")}},
                                 {"macList", {"coreml-a", "coreml-b"}},
                                 {"phoneList", {"coreml-b"}},
                                 {"roles", {{"macDefault", "coreml-a"}, {"pairs", {"coreml-a", "coreml-b"}}}}};
    EXPECT_EQ(BuiltInCatalogue::fromJson(good).roleIds("pairs"), (std::vector<std::string>{"coreml-a", "coreml-b"}));

    struct Case {
        const char* why;
        std::function<void(nlohmann::json&)> change;
        const char* message;
    };
    // Messages count entries from 1: a repeat appended to two entries is reported as entry 3, and
    // spoiling entries[1] is reported as entry 2. The bad entry also shows that the key named by
    // the entry's own decoder is passed on in the message.
    const Case cases[] = {
        {"unknown id in a list", [](auto& d) { d["phoneList"].push_back("coreml-c"); }, "phoneList: unknown model id \"coreml-c\""},
        {"repeated id in a list", [](auto& d) { d["macList"].push_back("coreml-a"); }, "macList: \"coreml-a\" stands twice"},
        {"repeated entry", [&](auto& d) { d["entries"].push_back(entry("coreml-a")); }, "entry 3: \"coreml-a\" stands twice"},
        {"bad entry", [](auto& d) { d["entries"][1].erase("tier"); }, "entry 2: \"tier\": missing"},
        {"role of an unknown id", [](auto& d) { d["roles"]["macDefault"] = "coreml-z"; }, "role macDefault: unknown model id"},
        {"no lists", [](auto& d) { d.erase("phoneList"); }, "\"phoneList\": missing"},
    };
    for (const Case& c : cases) {
        // Each change works on a copy, so the faults do not add up and each message has a single
        // cause.
        nlohmann::json document = good;
        c.change(document);
        try {
            BuiltInCatalogue::fromJson(document);
            ADD_FAILURE() << c.why;
        } catch (const CatalogueError& error) {
            // Looks for the message inside the full text, so wording around it may change without
            // breaking the test.
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.why << ": " << error.what();
        }
    }
}

TEST(CatalogueByPlatform, BackgroundReadersSeeWholeListsAcrossReplacements)
{
    CatalogueApp desktop;
    EXPECT_EQ(runCatalogueRace(desktop.catalogue(), {userModel("coreml-user-a"), userModel("coreml-user-b")}, 10'000), 0);
}

TEST(UserModelList, LoadKeepsInstalledEntriesAndSaysWhichItDropped)
{
    CatalogueApp desktop;
    const ModelList stored = {userModel("coreml-user-a"), userModel("coreml-user-b"), userModel("coreml-user-c")};
    // Stored without packages; the next two lines install a in the original form and c in the V2
    // form. Model b has none, so it is the only entry to be dropped.
    desktop.storeUserModels(stored, false);
    desktop.install(stored[0], AttentionVariant::original);
    desktop.install(stored[2], AttentionVariant::splitEinsumV2);  // only the V2 package counts as well
    const QByteArray before = *desktop.stored();

    // Captures before the first catalogue() call, because the drop is reported during the load.
    // The message ends with a slash and the name of the original package, whichever variants were
    // looked for.
    testsupport::CapturedConsole console;
    EXPECT_EQ(idsOf(*desktop.catalogue().userModels()), (std::vector<std::string>{"coreml-user-a", "coreml-user-c"}));
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"removed model from list: Fixture coreml-user-b [6bit]: "
                                                         "/coreml-user-b_original_compiled"}));
    EXPECT_EQ(desktop.stored(), before);  // the load never writes back
}

TEST(UserModelList, EmptyFamiliesAreFilledByTheModelsFlags)
{
    struct Case {
        bool isUserModel, isTurboXL, isXL, isLCM, isSD3;
        std::string parentId, expected;
    };
    // Turbo is decided first and wins over XL and LCM. XL counts only without LCM, and LCM only
    // without XL, so the pair ends in the plain group. A family that is already filled stays, and
    // an entry not marked as a user model keeps its empty one.
    const Case cases[] = {
        {true, true, true, true, false, "", "userImported_sdxl_turbo"},
        {true, true, false, false, false, "", "userImported_sdxl_turbo"},
        {true, false, true, false, false, "", "userImported_sdxl"},
        {true, false, true, true, false, "", "userImported"},  // XL + LCM joins the standard group
        {true, false, false, true, false, "", "userImported_lcm"},
        {true, false, false, false, false, "", "userImported"},
        {true, false, false, false, true, "", "userImported"},  // SD3 is not consulted
        {true, false, true, false, false, "kept", "kept"},
        {false, false, true, false, false, "", ""},
    };
    CatalogueApp desktop;
    ModelList stored;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // A separate id for each case gives each its own package, so a single load can cover the
        // whole table.
        ModelInfo model = userModel("coreml-user-" + std::to_string(i));
        model.isUserModel = cases[i].isUserModel;
        model.isTurboXL = cases[i].isTurboXL;
        model.isXL = cases[i].isXL;
        model.isLCM = cases[i].isLCM;
        model.isSD3 = cases[i].isSD3;
        model.parentId = cases[i].parentId;
        stored.push_back(model);
    }
    desktop.storeUserModels(stored);
    const auto loaded = desktop.catalogue().userModels();
    // The loop below indexes both arrays together, so a dropped entry must stop the test here.
    ASSERT_EQ(loaded->size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ((*loaded)[i].parentId, cases[i].expected) << "case " << i;
}

TEST(UserModelList, UnreadableStoredValuesGiveAnEmptyListAndStayAsTheyAre)
{
    ModelInfo badId = userModel("coreml-user-a");
    // The list is encoded with a good id and altered afterwards as JSON, so the text is well
    // formed and the id is the sole reason for refusing it.
    nlohmann::json withBadId = nlohmann::json::parse(ModelInfo::encodeList({userModel("coreml-user-b")}));
    withBadId[0]["modelId"] = "../../outside";
    struct Case {
        const char* why;
        UserDefaults::Value value;
    };
    const Case cases[] = {
        {"a string", QStringLiteral("[]")},
        {"a flag", true},
        {"broken JSON", QByteArray("[{\"modelId\": ")},
        {"an object, not a list", QByteArray("{}")},
        {"an id that leaves the folder", QByteArray::fromStdString(withBadId.dump())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        CatalogueApp desktop;
        desktop.defaults().set(ModelCatalogue::userModelsKey, c.value);
        // An unreadable value is not the same as a dropped model: no line is printed for it,
        // neither by the load nor by the revalidation.
        testsupport::CapturedConsole console;
        EXPECT_TRUE(desktop.catalogue().userModels()->empty());
        EXPECT_EQ(idsOf(*desktop.catalogue().allModels()), fixtureIds({1, 2, 3, 4, 5, 6, 7}));
        desktop.revalidate();
        EXPECT_TRUE(console.lines().empty());
        // Still exactly what was there: nothing dropped from an empty list, so nothing saved.
        if (std::holds_alternative<QByteArray>(c.value))
            EXPECT_EQ(desktop.stored(), std::get<QByteArray>(c.value));
        else if (std::holds_alternative<bool>(c.value))
            EXPECT_EQ(desktop.defaults().boolForKey(ModelCatalogue::userModelsKey), true);
        else
            EXPECT_EQ(desktop.defaults().stringForKey(ModelCatalogue::userModelsKey), QStringLiteral("[]"));
    }
}

TEST(UserModelList, RevalidationWithEverythingPresentRebuildsButDoesNotSave)
{
    CatalogueApp desktop;
    desktop.storeUserModels({userModel("coreml-user-a")});
    // Written by hand with spaces: any save would rewrite it compactly.
    const QByteArray handWritten = " " + *desktop.stored() + " ";
    // Written before the first catalogue() call, so the load reads the spaced text. JSON allows
    // blanks around the list, so the entry still loads.
    desktop.defaults().set(ModelCatalogue::userModelsKey, handWritten);
    const auto before = desktop.catalogue().allModels();
    desktop.revalidate();
    EXPECT_NE(desktop.catalogue().allModels(), before);
    EXPECT_EQ(desktop.stored(), handWritten);
}

TEST(UserModelList, RevalidationDropsEveryEntryOfAGoneModelRebuildsAndSaves)
{
    CatalogueApp desktop;
    // The twin shares its id, and so its package, with the second entry. Removing that one package
    // must therefore take both entries away.
    ModelInfo twin = userModel("coreml-user-b");
    twin.modelShortName = "Twin";
    const ModelList stored = {userModel("coreml-user-a"), userModel("coreml-user-b"), twin, userModel("coreml-user-c")};
    desktop.storeUserModels(stored);
    ASSERT_EQ(desktop.catalogue().userModels()->size(), 4u);

    desktop.uninstall(stored[1]);
    testsupport::CapturedConsole console;
    // Does the steps of revalidate() by hand, so the test can look at the catalogue between the
    // worker's end and the main-queue step.
    std::thread worker([&] { desktop.catalogue().revalidateUserModels(); });
    worker.join();
    // The main-queue step has not run yet: readers still see the old catalogue.
    EXPECT_EQ(desktop.catalogue().allModels()->size(), 11u);
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(idsOf(*desktop.catalogue().userModels()), (std::vector<std::string>{"coreml-user-a", "coreml-user-c"}));
    // Before the step there were 4 user and 7 built-in entries, 11 in all; with both b entries
    // gone, 2 and 7 make 9.
    EXPECT_EQ(desktop.catalogue().allModels()->size(), 9u);
    // The save runs on the pool, so the stored value may be read only after this wait.
    globalPool().waitForDone();

    // One line for each missing entry; the two that share the id both report.
    EXPECT_EQ(console.lines(), (std::vector<std::string>{
                                   "removed model from list: Fixture coreml-user-b [6bit]: /coreml-user-b_original_compiled",
                                   "removed model from list: Twin: /coreml-user-b_original_compiled"}));
    const ModelList saved = ModelInfo::decodeList(desktop.stored()->toStdString());
    EXPECT_EQ(idsOf(saved), (std::vector<std::string>{"coreml-user-a", "coreml-user-c"}));
    EXPECT_EQ(saved[0].parentId, "userImported");  // the filled-in family travels with the save
}

// On a phone the user list is still loaded, checked and saved. It is only left out of allModels(),
// which holds the four phone entries before and after the pruning.
TEST(UserModelList, APhoneLoadsPrunesAndSavesButNeverOffers)
{
    CatalogueApp phone(DeviceIdiom::phone);
    const ModelList stored = {userModel("coreml-user-a"), userModel("coreml-user-b")};
    phone.storeUserModels(stored);
    ASSERT_EQ(phone.catalogue().userModels()->size(), 2u);
    // One of two packages goes, so one entry must remain in memory and in the saved list, with a
    // single console line for the other.
    phone.uninstall(stored[0]);
    testsupport::CapturedConsole console;
    phone.revalidate();
    EXPECT_EQ(idsOf(*phone.catalogue().userModels()), (std::vector<std::string>{"coreml-user-b"}));
    EXPECT_EQ(idsOf(*phone.catalogue().allModels()), fixtureIds({8, 0, 3, 2}));
    EXPECT_EQ(idsOf(ModelInfo::decodeList(phone.stored()->toStdString())), (std::vector<std::string>{"coreml-user-b"}));
    EXPECT_EQ(console.lines().size(), 1u);
}
