// The model library browser's rules: the refresh chain, paging, the sections and their badges,
// and the grid cell's states, hover and tap.

#include "core/library/ModelsLibraryImagesModel.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/CatalogueFixture.h"
#include "testsupport/FileContents.h"
#include "testsupport/ImageBytes.h"
#include "testsupport/LoopbackHttpServer.h"
#include "ui/library/LibraryBrowserFactory.h"
#include "ui/library/LibraryBrowserRules.h"
#include "ui/library/ModelsGalleryViewModel.h"
#include "ui/library/ModelsGridItemViewModel.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace Kavro;

// Each row gives one device and the values expected for it: columns, then the cell's side in the
// library, then in the strip. The device that differs changes with the column: the tablet has the
// larger library cell, 200 against 152, while the desktop has the smaller strip cell, 128 against
// 184. The sides are compared with EXPECT_EQ, so they must be exact.
TEST(LibraryBrowserRulesTest, ColumnsAndCellSidesPerProfile)
{
    struct Row {
        DeviceIdiom idiom;
        int columns;
        double librarySide;
        double stripSide;
    };
    for (const Row& row : {Row{DeviceIdiom::phone, 2, 152, 184}, Row{DeviceIdiom::tablet, 3, 200, 184},
                           Row{DeviceIdiom::desktop, 3, 152, 128}}) {
        EXPECT_EQ(sectionColumnCount(row.idiom), row.columns);
        EXPECT_EQ(cellSide(row.idiom, true), row.librarySide);
        EXPECT_EQ(cellSide(row.idiom, false), row.stripSide);
    }
    // The strip has a column for each sample up to a cap of 20: 25 samples give 20 columns, 3 give
    // 3.
    EXPECT_EQ(stripColumnCount(25), 20);
    EXPECT_EQ(stripColumnCount(3), 3);

    // The library is as high as the main screen less 64, on every device; the strip is fixed.
    EXPECT_EQ(browserHeight(DeviceIdiom::phone, true, 844), 780);
    EXPECT_EQ(browserHeight(DeviceIdiom::desktop, true, 800), 736);
    // The screen height has no part in the strip's height: the tablet's 1180 and the phone's 844
    // both end at 222. The desktop's is lower, 182, in step with its smaller cell.
    EXPECT_EQ(browserHeight(DeviceIdiom::desktop, false, 800), 182);
    EXPECT_EQ(browserHeight(DeviceIdiom::tablet, false, 1180), 222);
    // A desktop family strip that found nothing is as high as its one line; phones keep theirs.
    EXPECT_EQ(browserHeight(DeviceIdiom::desktop, false, 800, true), 0);
    EXPECT_EQ(browserHeight(DeviceIdiom::phone, false, 844, true), 222);
    // The last argument says that nothing was found. It must leave the library alone, so the
    // result is still 800 - 64 = 736.
    EXPECT_EQ(browserHeight(DeviceIdiom::desktop, true, 800, true), 736) << "the library keeps the window's height";
}

// Which fact decides the badge depends on the mode. In artist mode it is availability, and a
// family that is not listed still gets the network badge, only not a positive one; otherwise it is
// installation, and a family that is not installed gets no badge. An imported family comes before
// both: its row sets all three flags and still expects nothing.
TEST(LibraryBrowserRulesTest, ModelHeaderBadges)
{
    using Kind = ModelHeaderBadge::Kind;
    // The fields up to installed are the inputs and those from kind to copy the expected badge;
    // why labels a failing row.
    struct Row {
        std::string family;
        LibrarySection section;
        bool artistMode, available, installed;
        Kind kind;
        bool positive;
        QString help;
        bool copy;
        const char* why;
    };
    const QString onDevice = "Versions of this model are installed on-device";
    const std::vector<Row> rows = {
        {"userImported_sdxl", LibrarySection::xl, true, true, true, Kind::none, false, "", false, "user import: nothing"},
        {"sdxl", LibrarySection::xl, true, true, false, Kind::network, true, "Model available in Nemba", true, "listed"},
        {"sdxl", LibrarySection::xl, true, false, true, Kind::network, false,
         "Model currently not supported by any of the available Nemba Workers.", true, "not listed"},
        {"sdxl", LibrarySection::xl, false, false, true, Kind::onDevice, false, onDevice, true, "installed"},
        {"sdxl", LibrarySection::xl, false, true, false, Kind::none, false, "", false, "not installed"},
        {"lcm_kavro", LibrarySection::lcm, false, false, true, Kind::onDevice, false, "", true, "LCM: no help"},
    };
    for (const Row& row : rows) {
        // Every row runs as a phone, since the device changes only what the two checks after the
        // loop look at, the symbol.
        const auto badge = modelHeaderBadge(row.family, row.section, DeviceIdiom::phone, row.artistMode, row.available,
                                            row.installed);
        EXPECT_EQ(badge.kind, row.kind) << row.why;
        EXPECT_EQ(badge.positive, row.positive) << row.why;
        EXPECT_EQ(badge.helpText, row.help) << row.why;
        // In these rows the balancing copy goes with the badge: it is wanted whenever a badge is
        // shown, even without help text as for LCM, and not when the kind is none.
        EXPECT_EQ(badge.balancingCopy, row.copy) << row.why;
    }
    // These are the inputs of the "installed" row with another device, so any difference in the
    // symbol comes from the device alone.
    EXPECT_EQ(modelHeaderBadge("sdxl", LibrarySection::xl, DeviceIdiom::tablet, false, false, true).symbol, "ipad");
    EXPECT_EQ(modelHeaderBadge("sdxl", LibrarySection::xl, DeviceIdiom::desktop, false, false, true).symbol,
              "externaldrive");
}

// The rewrite drops the "SDXL-" prefix and turns the " - " separator into a colon. The last check
// passes the first name again with the plain XL section, where it must come back unchanged.
TEST(LibraryBrowserRulesTest, TurboAndLightningNamesAreRewrittenOnlyInTheirSection)
{
    EXPECT_EQ(sectionFamilyName("SDXL-Turbo - Dream", LibrarySection::xlTurbo), "Turbo: Dream");
    EXPECT_EQ(sectionFamilyName("SDXL-Lightning - Juggernaut", LibrarySection::xlTurbo), "Lightning: Juggernaut");
    EXPECT_EQ(sectionFamilyName("SDXL-Turbo - Dream", LibrarySection::xl), "SDXL-Turbo - Dream");
}

// Starts from the shared sample model and sets what ties it to a family: parentId is the family's
// id. The short name is set to the model's own id, so it differs from entry to entry.
ModelInfo entry(const std::string& id, const std::string& parent, bool user = false)
{
    ModelInfo model = testsupport::sampleModel(id);
    model.parentId = parent;
    model.modelShortName = id;
    model.isUserModel = user;
    return model;
}

// The isSD3 flag is what moves this model to a section of its own; entries made without such a
// flag end up under Standard.
ModelInfo sd3Entry()
{
    ModelInfo model = entry("coreml-sd3", "sd3");
    model.isSD3 = true;
    return model;
}

// The date also goes into the file name, so samples of one model with different dates have
// different addresses: "coreml-sdxl" with date 1 ends in coreml-sdxl1.png. The .invalid domain is
// reserved and does not resolve, so a picture can come only from the loopback server or the cache.
// Without an image, imageURL stays unset, which is how the tests recognise a placeholder.
Item sample(const std::string& modelID, double date, bool withImage = true)
{
    Item item;
    item.id = QUuid::createUuid();
    item.dateSaved = date;
    item.modelID = QString::fromStdString(modelID);
    if (withImage)
        item.imageURL = QUrl("https://x.invalid/" + QString::fromStdString(modelID) + QString::number(date) + ".png");
    return item;
}

// Sets up a library over a temporary folder and a loopback server, and galleries over that
// library. A gallery's refreshes do not run by themselves: the executor puts them in tasks, and a
// test runs them when it wants, so it can look at the state between the start of a refresh and its
// result. Call makeLibrary before makeGallery, because the gallery takes a raw pointer to the
// library.
class LibraryBrowserTest : public ::testing::Test {
protected:
    // Writes the samples as JSON and builds the library on that file. A second call overwrites the
    // file and destroys the previous library, so a gallery made on the old one must be gone by
    // then; tests that call this more than once keep each gallery in an inner scope.
    void makeLibrary(const std::vector<Item>& items)
    {
        const fs::path resource = root.root() / "items.json";
        testsupport::writeFile(resource, encodeItems(items).toStdString());
        ModelsLibraryImagesModel::Parts parts;
        parts.defaults = testsupport::inMemoryDefaults();
        parts.documentsDirectory = root.paths().documentsFolder();
        parts.itemsResource = QString::fromStdString(resource.string());
        // Thumbnails are asked for under /img/ on the loopback server, so a route is "/img/" plus
        // the file name of the sample's address.
        parts.s3BaseURL = server.url("/img/");
        library = std::make_unique<ModelsLibraryImagesModel>(std::move(parts));
    }
    // The viewing id chooses the presentation. The default, an optional that holds an empty
    // string, is the library; std::nullopt or the id of a model gives the strip. The two empty
    // cases are therefore not interchangeable.
    std::unique_ptr<ModelsGalleryViewModel> makeGallery(std::optional<QString> viewing = QString(),
                                                        DeviceIdiom idiom = DeviceIdiom::phone)
    {
        ModelsGalleryViewModel::Parts parts;
        parts.library = library.get();
        parts.idiom = idiom;
        // Reads the fixture's catalogue at the time of the call, so a test can change the
        // catalogue after the gallery is made and see the change in the next refresh.
        parts.filteredModels = [this] { return catalogue; };
        parts.updateModels = [this] { ++updateModelsCalls; };
        parts.allModels = [this] { return std::make_shared<const ModelList>(catalogue); };
        // front() needs a catalogue that is not empty, so a test that wants an empty one must
        // clear it after making the gallery.
        parts.fallbackModel = catalogue.front();
        parts.disableSafety = [] { return false; };
        // With artist mode off, the badges in these galleries depend on the installed set and not
        // on the empty list of available models below.
        parts.isRemoteGenArtistMode = [] { return false; };
        parts.availableModelsInNemba = [] { return QStringList(); };
        parts.isModelDownloaded = [this](const ModelInfo& model) { return installed.count(model.modelId) > 0; };
        parts.activeModelID = "coreml-sdxl";
        // Only stores the task. isFetchingFilteredItems can then be seen as true, and two
        // refreshes can be made to overlap on purpose.
        parts.executor = [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
        auto gallery = std::make_unique<ModelsGalleryViewModel>(std::move(parts));
        gallery->setViewingdModelID(std::move(viewing));
        return gallery;
    }
    // Runs every queued refresh, in order, and delivers its result.
    void runRefreshes()
    {
        // Repeats until nothing is queued, because delivering one result can start another
        // refresh, as a change of the item count does.
        while (!tasks.empty()) {
            // The batch is moved out before it runs, so a task that queues another does not grow
            // the vector being walked. The clear() is needed because a moved-from vector is valid
            // but its contents are not specified.
            auto pending = std::move(tasks);
            tasks.clear();
            for (auto& task : pending)
                task();
            // Results come back through the main queue. Without this step the loop would test
            // tasks before a follow-up refresh had been queued.
            testsupport::runMainQueueUntilIdle();
        }
    }

    // Members are destroyed in reverse order, so the library goes before the server and the
    // temporary folder it uses. Keep root and server above it.
    testsupport::TemporaryAppRoot root;
    testsupport::LoopbackHttpServer server;
    // Four models in four families, so a full refresh gives one item per family. The last model
    // counts as imported through its parent's "userImported_" prefix, not through isUserModel,
    // which stays at the default passed by entry().
    ModelList catalogue = {entry("coreml-kavro", "kavroArtist"), entry("coreml-sdxl", "sdxl"), sd3Entry(),
                           entry("coreml-mine", "userImported_sdxl")};
    std::set<std::string> installed;
    std::unique_ptr<ModelsLibraryImagesModel> library;
    std::vector<std::function<void()>> tasks;
    int updateModelsCalls = 0;
};

// Follows one gallery through its whole life: the first appearance, a search, clearing the search,
// and a change of filter. The queue length is checked at each stage, because an extra or a lost
// refresh shows there first.
TEST_F(LibraryBrowserTest, RefreshChain)
{
    // Two samples for four families: the list must still come to four items, the rest being
    // placeholders.
    makeLibrary({sample("coreml-sdxl", 1), sample("coreml-kavro", 2)});
    const auto gallery = makeGallery();

    gallery->appear();
    EXPECT_TRUE(gallery->isFetchingFilteredItems());
    runRefreshes();
    // Appear stores the list, the state and the page size; its count change is swallowed.
    EXPECT_EQ(gallery->filteredItems().size(), 4u);  // kavroArtist, sd3 (placeholder), sdxl, userImported_sdxl
    EXPECT_EQ(gallery->filteredItemsState().size(), 4u);
    EXPECT_EQ(gallery->pageSize(), 4);
    EXPECT_FALSE(gallery->justLoaded());
    // The count has just gone from 0 to 4. An empty queue shows that this first change did not
    // start a second refresh.
    EXPECT_TRUE(tasks.empty());
    EXPECT_FALSE(gallery->isFetchingFilteredItems());

    // A search refreshes without the sections; the count change then refreshes them.
    const auto sectionsBefore = gallery->sectionLists().standard.size();
    gallery->setSearchText("Stable Diffusion XL");  // the SDXL family's name and help text
    EXPECT_EQ(gallery->searchTextActive(), "Stable Diffusion XL");
    ASSERT_EQ(tasks.size(), 1u);
    // Run by hand, because runRefreshes would go straight on to the follow-up and hide the moment
    // when the items are new and the sections still old.
    tasks.front()();
    // The finished task is removed before the result is delivered, so the size of 1 expected below
    // counts only the follow-up.
    tasks.erase(tasks.begin());
    testsupport::runMainQueueUntilIdle();
    EXPECT_EQ(gallery->filteredItems().size(), 1u);
    EXPECT_EQ(gallery->sectionLists().standard.size(), sectionsBefore) << "sections wait for the count change";
    ASSERT_EQ(tasks.size(), 1u) << "the count change refreshes the sections";
    runRefreshes();
    EXPECT_EQ(gallery->filteredItemsState().size(), 1u);
    EXPECT_EQ(gallery->pageSize(), 1);

    // Clearing an empty field starts nothing; a filter change updates the models, then refreshes.
    gallery->clearSearch();
    // Here the search text was set, so clearing it brings the other families back and has
    // refreshes to run. The second clearSearch finds the field empty and must queue nothing.
    runRefreshes();
    gallery->clearSearch();
    EXPECT_TRUE(tasks.empty());
    gallery->filterOptionChanged();
    // The models are updated inside the call itself, while the refresh is still waiting in the
    // queue; the refresh therefore works on the updated list.
    EXPECT_EQ(updateModelsCalls, 1);
    EXPECT_EQ(tasks.size(), 1u);
    runRefreshes();
}

// Only the latest refresh publishes; a refresh that overtakes a section-building one must build
// the sections in its place, or they stay behind (or never appear).
TEST_F(LibraryBrowserTest, OverlappingRefreshesKeepTheSectionsWithTheItems)
{
    const auto sectionIds = [](const std::vector<Item>& items) {
        std::vector<QString> ids;
        for (const Item& item : items)
            ids.push_back(item.modelID.value_or(QString()));
        return ids;
    };
    {
        SCOPED_TRACE("a keystroke before the first refresh returns");
        makeLibrary({sample("coreml-sdxl", 1), sample("coreml-kavro", 2)});
        const auto gallery = makeGallery();
        gallery->appear();
        // Two refreshes are now queued and neither has run. The first was to build the sections,
        // but its result is out of date by the time it arrives, so the search has to build them.
        gallery->setSearchText("Stable Diffusion XL");
        runRefreshes();
        EXPECT_EQ(gallery->filteredItems().size(), 1u);
        EXPECT_EQ(sectionIds(gallery->sectionLists().standard), std::vector<QString>{"coreml-sdxl"});
        EXPECT_EQ(gallery->filteredItemsState().size(), 1u);
        EXPECT_EQ(gallery->pageSize(), 1);
        EXPECT_EQ(gallery->sections().size(), 1);
    }
    {
        SCOPED_TRACE("a keystroke that keeps the count while the sections refresh");
        makeLibrary({sample("coreml-sdxl", 1), sample("coreml-kavro", 2)});
        const auto gallery = makeGallery();
        gallery->appear();
        runRefreshes();
        // Makes sure the old sections held more than the one match, so that finding only
        // coreml-sdxl at the end proves they were rebuilt.
        ASSERT_GT(gallery->sectionLists().standard.size(), 1u);
        gallery->setSearchText("Stable Diffusion XL");
        ASSERT_EQ(tasks.size(), 1u);
        tasks.front()();
        tasks.erase(tasks.begin());
        testsupport::runMainQueueUntilIdle();
        ASSERT_EQ(tasks.size(), 1u) << "the count change asks for the sections";
        // The match count stays at 1, so this search brings no count change that would ask for the
        // sections again. It overtakes the queued section refresh and must take over its work, or
        // the sections would keep the families from before the search.
        gallery->setSearchText("Stable Diffusion X");  // same single match
        runRefreshes();
        EXPECT_EQ(gallery->filteredItems().size(), 1u);
        EXPECT_EQ(sectionIds(gallery->sectionLists().standard), std::vector<QString>{"coreml-sdxl"});
        EXPECT_EQ(gallery->filteredItemsState().size(), 1u);
        EXPECT_FALSE(gallery->isFetchingFilteredItems());
    }
}

// A placeholder keeps its id from one refresh to the next, so a cell kept for it stays its cell.
TEST_F(LibraryBrowserTest, PlaceholderIdsAreStableAcrossRefreshes)
{
    makeLibrary({sample("coreml-sdxl", 1)});
    const auto gallery = makeGallery();
    gallery->appear();
    runRefreshes();
    // Maps the model id of each item without an image to the item's own id. Comparing two such
    // maps checks both that the same placeholders exist and that each kept its id.
    const auto placeholderIds = [&] {
        std::map<QString, QUuid> ids;
        for (const Item& item : gallery->filteredItems())
            if (!item.imageURL)
                ids[item.modelID.value_or(QString())] = item.id;
        return ids;
    };
    const auto first = placeholderIds();
    // Two empty maps would be equal too, so without this check the test could pass with no
    // placeholder at all.
    ASSERT_FALSE(first.empty());
    // Forces a second refresh over an unchanged catalogue, so any new id could only come from the
    // refresh itself.
    gallery->filterOptionChanged();
    runRefreshes();
    EXPECT_EQ(placeholderIds(), first);
}

// A count of 0 fits both "still loading" and "nothing found"; the fetching flag tells them apart,
// so it has to drop even when the result is empty.
TEST_F(LibraryBrowserTest, EmptyFilterResultShowsNoItemsRatherThanTheSpinner)
{
    makeLibrary({sample("coreml-sdxl", 1)});
    const auto gallery = makeGallery();
    gallery->appear();
    runRefreshes();
    catalogue.clear();  // the filter lets nothing through
    gallery->filterOptionChanged();
    runRefreshes();
    EXPECT_EQ(gallery->filteredItemsCount(), 0);
    EXPECT_FALSE(gallery->isFetchingFilteredItems());
}

// The executor would have kept any refresh that was started, so an empty queue after appear()
// shows that none was.
TEST_F(LibraryBrowserTest, EmptyLibraryStartsNoRefresh)
{
    makeLibrary({});
    const auto gallery = makeGallery();
    EXPECT_FALSE(gallery->hasLibraryItems());
    gallery->appear();
    EXPECT_TRUE(tasks.empty());
}

// Takes the strip above and below its cap. With 25 samples it shows 20 items in 20 columns with a
// page size of 20; with 3 all three values are 3.
TEST_F(LibraryBrowserTest, StripWindowAndColumns)
{
    for (auto [count, columns] : {std::pair{25, 20}, std::pair{3, 3}}) {
        std::vector<Item> items;
        for (int i = 0; i < count; ++i)
            items.push_back(sample("coreml-sdxl", i));
        makeLibrary(items);
        const auto gallery = makeGallery(std::nullopt);
        // The group names a variant with a suffix while the samples carry the bare "coreml-sdxl".
        // The strip fills only if the two are matched as the same model.
        gallery->setGroupModelIds({"coreml-sdxl_6bit_nocn"});
        gallery->appear();
        runRefreshes();
        EXPECT_EQ(gallery->stripColumns(), columns);
        EXPECT_EQ(gallery->stripItems().size(), columns);
        EXPECT_EQ(gallery->pageSize(), std::min(count, 20));
    }
}

// The sections come in an order of their own: SD3 is first although its model stands after two
// Standard ones in the catalogue, and it is shown although no sample belongs to it.
TEST_F(LibraryBrowserTest, SectionsAndOnDeviceBadge)
{
    makeLibrary({sample("coreml-sdxl", 1), sample("coreml-mine", 2)});
    installed = {"coreml-sdxl"};
    const auto gallery = makeGallery();
    gallery->appear();
    runRefreshes();
    const QVariantList sections = gallery->sections();
    ASSERT_EQ(sections.size(), 2) << "empty sections are hidden: SD3 with its placeholder and Standard";
    EXPECT_EQ(sections[0].toMap()["title"], "SD3:");
    EXPECT_EQ(sections[1].toMap()["title"], "Standard:");
    // The SDXL sample is standard here (the crafted entries carry no XL flag); its family is
    // installed, so it shows the device badge and its invisible copy.
    bool sawInstalled = false;
    // The items are looked up by family and not by position. sawInstalled makes the test fail if
    // the family is absent, since the checks inside the loop would then not run at all.
    for (const QVariant& value : sections[1].toMap()["items"].toList()) {
        const QVariantMap item = value.toMap();
        if (item["familyId"] == "sdxl") {
            sawInstalled = true;
            EXPECT_EQ(item["badgeKind"].toInt(), int(ModelHeaderBadge::Kind::onDevice));
            EXPECT_TRUE(item["balancingCopy"].toBool());
        }
        if (item["familyId"] == "kavroArtist") {
            // This family is not in the installed set and artist mode is off, so it gets no badge.
            EXPECT_EQ(item["badgeKind"].toInt(), int(ModelHeaderBadge::Kind::none));
        }
    }
    EXPECT_TRUE(sawInstalled);
}

using testsupport::pngBytes;

TEST_F(LibraryBrowserTest, CellStatesFollowTheThumbnailAndTheNetwork)
{
    const Item withImage = sample("coreml-sdxl", 1);
    const Item placeholder = sample("coreml-mine", 2, false);
    makeLibrary({withImage});
    const auto gallery = makeGallery(std::nullopt);

    // No imageURL: the family placeholder in any network state, and no load.
    ModelsGridItemViewModel family;
    family.setGallery(gallery.get());
    family.setItem(placeholder);
    family.appeared();
    family.setIsConnected(true);
    EXPECT_EQ(family.state(), ModelsGridItemViewModel::State::family);
    EXPECT_TRUE(family.showImportIcon());
    EXPECT_EQ(family.placeholderName(), "") << "the import family shows its icon";
    // The library keeps its files under the documents folder. That the folder does not exist yet
    // shows that the placeholder cell caused nothing to be stored.
    EXPECT_TRUE(fs::exists(root.paths().documentsFolder()) == false);

    // Offline → loading when the network returns, which reloads; an image then stays when the
    // network goes again.
    const std::string path = "/img/" + withImage.imageURL->fileName().toStdString();
    // The route has to be in place before the cell is connected, because connecting is what starts
    // the load.
    server.route(path, {.body = pngBytes()});
    ModelsGridItemViewModel cell;
    cell.setGallery(gallery.get());
    cell.setItem(withImage);
    cell.appeared();
    EXPECT_EQ(cell.state(), ModelsGridItemViewModel::State::offline);
    cell.setIsConnected(true);
    EXPECT_EQ(cell.state(), ModelsGridItemViewModel::State::loading);
    // The download finishes through the event loop, which the test has to turn itself. The limit
    // on turns bounds the wait; if no picture comes, the state check that follows fails.
    for (int turn = 0; turn < 20000 && !cell.loadedImage(); ++turn)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    EXPECT_EQ(cell.state(), ModelsGridItemViewModel::State::thumbnail);
    cell.setIsConnected(false);
    EXPECT_EQ(cell.state(), ModelsGridItemViewModel::State::thumbnail);
}

// A thumbnail is drawn in its own aspect inside its square cell, with its size; nothing is said
// of a size before the picture is there.
TEST_F(LibraryBrowserTest, AThumbnailKeepsItsAspectAndShowsItsSize)
{
    struct Row {
        int width, height;
        const char* sizeText;
        double widthShare, heightShare;  // of the cell's side
    };
    // The longer side fills the cell and the shorter one is scaled by the same factor: 640 × 512
    // takes the full width and 512 / 640 = 0.8 of the height, 512 × 768 the full height and 512 /
    // 768 = 2/3 of the width.
    const Row rows[] = {
        {512, 512, "512 × 512", 1, 1},
        {640, 512, "640 × 512", 1, 0.8},
        {512, 768, "512 × 768", 2.0 / 3, 1},
    };
    for (const Row& row : rows) {
        // The sum of the sides serves as the date, and it is 1024, 1152 and 1280 for the three
        // rows. Each row so has its own address and cache file and cannot pick up the picture of
        // an earlier row.
        const Item item = sample("coreml-sdxl", row.width + row.height);
        makeLibrary({item});
        const auto gallery = makeGallery(std::nullopt);
        // The picture is put straight into the cache under the name the library derives from the
        // address. No route is set on the server, so the cell can get it only from there.
        fs::create_directories(library->cacheDirectory());
        QImage picture(row.width, row.height, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        const auto name = ModelsLibraryImagesModel::thumbnailFileName(*item.imageURL);
        ASSERT_TRUE(name);
        ASSERT_TRUE(picture.save(QString::fromStdString((library->cacheDirectory() / name->toStdString()).string()), "PNG"));

        ModelsGridItemViewModel cell;
        cell.setGallery(gallery.get());
        cell.setItem(item);
        EXPECT_EQ(cell.sizeText(), QString()) << "not loaded yet";
        cell.setIsConnected(true);
        cell.appeared();
        for (int turn = 0; turn < 2000 && !cell.loadedImage(); ++turn)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        // Stops the test here if there is no picture, since the size and shares below mean nothing
        // without one.
        ASSERT_EQ(cell.state(), ModelsGridItemViewModel::State::thumbnail) << row.sizeText;
        EXPECT_EQ(cell.sizeText(), QString::fromUtf8(row.sizeText));
        // Compared with a tolerance for rounding, which a share such as 2/3 needs.
        EXPECT_DOUBLE_EQ(cell.pictureWidth(), cell.cellSide() * row.widthShare) << row.sizeText;
        EXPECT_DOUBLE_EQ(cell.pictureHeight(), cell.cellSide() * row.heightShare) << row.sizeText;
    }
}

// A sample without a thumbnail address: the desktop names its family on a plain placeholder; the
// phone keeps the empty family cell; a sample with an address is a thumbnail and names nothing.
TEST_F(LibraryBrowserTest, TheDesktopNamesTheFamilyOfASampleWithoutAThumbnail)
{
    // No samples are needed: the name comes from the family's entry in ModelsLibrary, found
    // through the model in the catalogue. Both galleries share this library and differ only in the
    // device.
    makeLibrary({});
    const auto desktop = makeGallery(std::nullopt, DeviceIdiom::desktop);
    const auto phone = makeGallery(std::nullopt, DeviceIdiom::phone);
    const ModelsLibraryItem* sdxl = ModelsLibrary::item("sdxl");
    ASSERT_NE(sdxl, nullptr);
    struct Row {
        const char* why;
        ModelsGalleryViewModel* gallery;
        Item item;
        QString expected;
    };
    // Only the first row expects a name, and each other row changes one condition: the device, an
    // import family, an address, or a model that is not in the catalogue and so leads to no
    // family.
    const Row rows[] = {
        {"desktop, no address", desktop.get(), sample("coreml-sdxl", 1, false), QString::fromStdString(sdxl->modelShortName)},
        {"phone, no address", phone.get(), sample("coreml-sdxl", 2, false), ""},
        {"desktop, an import family", desktop.get(), sample("coreml-mine", 3, false), ""},
        {"desktop, a thumbnail address", desktop.get(), sample("coreml-sdxl", 4), ""},
        {"desktop, a model not listed", desktop.get(), sample("coreml-gone", 5, false), ""},
    };
    for (const Row& row : rows) {
        ModelsGridItemViewModel cell;
        cell.setGallery(row.gallery);
        cell.setItem(row.item);
        EXPECT_EQ(cell.placeholderName(), row.expected) << row.why;
    }
    // If the family's name were empty, the first row would expect the same as the others and prove
    // nothing.
    EXPECT_FALSE(QString::fromStdString(sdxl->modelShortName).isEmpty());
}

// A thumbnail that cannot be had while connected (the server has none) gives way to the family's
// placeholder instead of loading for ever; offline, the offline placeholder stays.
TEST_F(LibraryBrowserTest, AThumbnailThatCannotBeHadShowsTheFamilyPlaceholder)
{
    const Item item = sample("coreml-sdxl", 1);
    makeLibrary({item});
    server.route("/img/" + item.imageURL->fileName().toStdString(), {.status = 404});
    const auto gallery = makeGallery(std::nullopt, DeviceIdiom::desktop);
    ModelsGridItemViewModel cell;
    cell.setGallery(gallery.get());
    cell.setItem(item);
    cell.appeared();
    cell.setIsConnected(true);
    // Waits for the state to leave loading and not for an image, as none will come from a 404
    // reply.
    for (int turn = 0; turn < 20000 && cell.state() == ModelsGridItemViewModel::State::loading; ++turn)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    EXPECT_EQ(cell.state(), ModelsGridItemViewModel::State::family);
    EXPECT_EQ(cell.placeholderName(), QString::fromStdString(ModelsLibrary::item("sdxl")->modelShortName));
    // Being offline comes before the failed load: the cell shows the offline placeholder again
    // although the failure is already known.
    cell.setIsConnected(false);
    EXPECT_EQ(cell.state(), ModelsGridItemViewModel::State::offline);
}

TEST_F(LibraryBrowserTest, LeavingTheLoadingPlaceholderCancelsTheDownload)
{
    const Item item = sample("coreml-sdxl", 1);
    makeLibrary({item});
    // The drip option holds the reply back, so the download is still under way when the cell
    // leaves. A reply sent at once could be finished before there was anything to cancel.
    server.route("/img/" + item.imageURL->fileName().toStdString(), {.body = pngBytes(), .drip = true});
    const auto gallery = makeGallery(std::nullopt);
    ModelsGridItemViewModel cell;
    cell.setGallery(gallery.get());
    cell.setItem(item);
    cell.disappeared();  // no entry: nothing happens
    cell.setIsConnected(true);
    cell.appeared();
    EXPECT_EQ(library->downloadTasks().size(), 1u);
    cell.disappeared();
    EXPECT_TRUE(library->downloadTasks().empty());
    // Lets the held reply go after the cancel and empties the main queue while the cell, gallery
    // and library still exist, so that anything arriving late runs within the test.
    server.release(1 << 20);
    testsupport::runMainQueueUntilIdle();
}

// One cell is used in both presentations: its tap on a sample with a model id takes the gallery
// from the library to the strip, and from then on the same tap and hover act differently.
TEST_F(LibraryBrowserTest, TapAndHoverPerPresentation)
{
    makeLibrary({sample("coreml-sdxl", 1)});
    const auto gallery = makeGallery();
    ModelsGridItemViewModel cell;
    cell.setGallery(gallery.get());

    Item noModel = sample("", 1);
    // The optional holds a value, but an empty one. Storing it as the viewing id leaves the
    // gallery in the library, where an unset optional would not.
    noModel.modelID = QString();
    cell.setItem(noModel);
    cell.handleTap();
    EXPECT_EQ(gallery->viewingdModelID(), QString()) << "an empty id keeps the library";

    cell.thumbnailHoverChanged(true);
    EXPECT_TRUE(cell.isHovering()) << "library: hover colours the frame";
    EXPECT_EQ(cell.imageOpacity(), 1.0);

    cell.setItem(sample("coreml-sdxl", 1));
    cell.handleTap();
    EXPECT_EQ(gallery->viewingdModelID(), QString("coreml-sdxl"));

    // Now in the strip: the tap toggles the sheet, hover fades the image unless selecting.
    cell.handleTap();
    EXPECT_TRUE(cell.showItemSettingRestorePopup());
    cell.handleTap();
    EXPECT_FALSE(cell.showItemSettingRestorePopup());
    cell.thumbnailHoverChanged(true);
    EXPECT_EQ(cell.imageOpacity(), 0.5);
    // The hover is ended before selecting begins and then started anew, so the full opacity below
    // is measured with the pointer on the cell and comes from selecting alone.
    cell.thumbnailHoverChanged(false);
    cell.setIsSelecting(true);
    cell.thumbnailHoverChanged(true);
    EXPECT_EQ(cell.imageOpacity(), 1.0);
}

}  // namespace

// Without a download address the library lists only what is on this computer: installed models
// and imported ones; with one, every model.
TEST(LibraryBrowserRules, WithoutADownloadAddressOnlyModelsOnThisComputerAreListed)
{
    // One model for each reason to be listed or left out: the first is downloaded, the second is
    // neither downloaded nor imported, and the third is imported but not reported as downloaded,
    // so only its isUserModel flag can keep it.
    ModelInfo installed = testsupport::sampleModel("coreml-installed");
    ModelInfo elsewhere = testsupport::sampleModel("coreml-elsewhere");
    ModelInfo imported = testsupport::sampleModel("user-imported");
    imported.isUserModel = true;
    const ModelList all{installed, elsewhere, imported};
    const auto isDownloaded = [](const ModelInfo& model) { return model.modelId == "coreml-installed"; };
    // Reduces a list to its ids in order, so the comparisons also check that the filter keeps the
    // order of its input.
    const auto ids = [](const ModelList& models) {
        std::vector<std::string> out;
        for (const ModelInfo& model : models)
            out.push_back(model.modelId);
        return out;
    };
    // The second argument says that there is no download address. With false nothing is filtered,
    // and the model found elsewhere stays in the list.
    EXPECT_EQ(ids(obtainableModels(all, false, isDownloaded)), (std::vector<std::string>{"coreml-installed", "coreml-elsewhere", "user-imported"}));
    EXPECT_EQ(ids(obtainableModels(all, true, isDownloaded)), (std::vector<std::string>{"coreml-installed", "user-imported"}));
    // An empty std::function throws when called, so it has to be tested first. With no answer
    // available a model counts as not downloaded, and only the imported one remains.
    EXPECT_EQ(ids(obtainableModels(all, true, {})), (std::vector<std::string>{"user-imported"})) << "nothing can say it is installed";
}
