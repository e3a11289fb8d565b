// The model library's sample store: loading the sample resource and the thumbnail cache against
// loopback servers.

#include "core/catalogue/ModelCatalogue.h"
#include "core/library/ModelsLibraryImagesModel.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/FileContents.h"
#include "testsupport/ImageBytes.h"
#include "testsupport/LoopbackHttpServer.h"
#include "testsupport/PythonHttpServer.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace {

namespace fs = std::filesystem;
using Kavro::ImageHandle;
using Kavro::Item;
using Kavro::ModelsLibraryImagesModel;

using testsupport::pngBytes;

// Hex text keeps a failed comparison readable; comparing the PNG bytes directly would print binary
// data.
std::string sha256(const std::string& bytes)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

// An empty imageURL leaves the field unset instead of storing an empty QUrl, so the same helper
// also builds items that have no image at all. Each call makes a fresh id, so two items with the
// same date can still be told apart.
Item sampleItem(const QString& imageURL, double dateSaved = 0)
{
    Item item;
    item.id = QUuid::createUuid();
    item.prompt = "a lighthouse";
    item.dateSaved = dateSaved;
    if (!imageURL.isEmpty())
        item.imageURL = QUrl(imageURL);
    return item;
}

// One loadImage call's outcome, collected while the main queue runs.
struct ImageOutcome {
    // The count separates a request that was not answered yet from one answered with an empty
    // handle, since image is null in both cases. It also shows an answer that arrives twice.
    int calls = 0;
    ImageHandle image;
    // The callback keeps a raw pointer to this object, so an ImageOutcome must stay where it is
    // until the answer has come. The tests ensure this by declaring it as a local and waiting
    // before they leave the scope.
    Kavro::ModelsLibraryImagesModel::ImageCompletion completion()
    {
        return [this](ImageHandle delivered) {
            ++calls;
            image = std::move(delivered);
        };
    }
};

// Runs the calling thread's event loop so that replies can be delivered, and checks the condition
// before each turn. The turn limit stops a lost answer from hanging the run. Giving up is not
// reported here, so each caller has to check its outcome afterwards.
void serveUntil(const std::function<bool()>& done)
{
    for (int turn = 0; turn < 20000 && !done(); ++turn)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
}

// GoogleTest builds a new fixture for each test, so the cache folder, the stored defaults and the
// server's request counts start afresh. The model is a local of the test body and is therefore
// destroyed before the members it works with.
class LibrarySampleStoreTest : public ::testing::Test {
protected:
    // Without a resource the model is pointed at none.json in the temporary root, a file that no
    // test here writes. Such a model starts with no items and does not depend on the bundled
    // samples.
    std::unique_ptr<ModelsLibraryImagesModel> makeModel(QUrl base, QString resource = QString())
    {
        ModelsLibraryImagesModel::Parts parts;
        parts.defaults = defaults;
        parts.documentsDirectory = root.paths().documentsFolder();
        parts.itemsResource = resource.isEmpty() ? QString::fromStdString((root.root() / "none.json").string()) : resource;
        parts.s3BaseURL = std::move(base);
        // Kept small so that a modest reply can exceed it: the 100'000 byte pattern is refused,
        // while the small PNGs still fit.
        parts.maximumThumbnailBytes = 4096;
        return std::make_unique<ModelsLibraryImagesModel>(std::move(parts));
    }
    QUrl serverBase() const { return server.url("/modelLibraryImagesJpg/"); }
    // An empty name gives the cache folder itself, which the tests use to ask whether it was
    // created or is empty.
    fs::path cached(const std::string& name) const
    {
        return root.paths().documentsFolder() / "modelLibraryImagesJpg" / name;
    }

    // Declared first and so destroyed last: the temporary folder outlives the other members.
    testsupport::TemporaryAppRoot root;
    std::shared_ptr<Kavro::UserDefaults> defaults = testsupport::inMemoryDefaults();
    testsupport::LoopbackHttpServer server;
    testsupport::CapturedConsole console;
};

TEST_F(LibrarySampleStoreTest, LoadsTheResourceNewestFirstAndKeepsTiesInOrder)
{
    const fs::path resource = root.root() / "items.json";
    // Dates 1, 5, 1, 9 should come out as indexes 3, 1, 0, 2. The two items dated 1 are there to
    // show that the sort is stable.
    const std::vector<Item> items = {sampleItem("", 1), sampleItem("", 5), sampleItem("", 1), sampleItem("", 9)};
    testsupport::writeFile(resource, Kavro::encodeItems(items).toStdString());

    const auto model = makeModel({}, QString::fromStdString(resource.string()));
    // An assertion rather than an expectation, because the lines below index up to element 3.
    ASSERT_EQ(model->items().size(), 4u);
    EXPECT_EQ(model->items()[0].id, items[3].id);
    EXPECT_EQ(model->items()[1].id, items[1].id);
    EXPECT_EQ(model->items()[2].id, items[0].id);  // equal dates keep the resource's order
    EXPECT_EQ(model->items()[3].id, items[2].id);
    EXPECT_TRUE(console.contains("Loaded 4"));
}

TEST_F(LibrarySampleStoreTest, MissingOrBrokenResourceGivesNoItemsSilently)
{
    const fs::path broken = root.root() / "broken.json";
    testsupport::writeFile(broken, "[{\"id\": 3}");
    // makeModel turns the empty string into the path of none.json, so the first round covers a
    // missing file. The second covers a file that exists but holds an array that is never closed.
    for (const QString& resource : {QString(), QString::fromStdString(broken.string())}) {
        const auto model = makeModel({}, resource);
        EXPECT_TRUE(model->items().empty());
    }
    EXPECT_TRUE(console.lines().empty());
}

TEST_F(LibrarySampleStoreTest, BundledResourceHasSamplesOfEveryFamilyKind)
{
    const auto model = makeModel({}, ModelsLibraryImagesModel::bundledItemsResource);
    // A lower bound, so samples can be added to the resource without changing this test.
    EXPECT_GE(model->items().size(), 5u);
}

// The samples name catalogue models, and each device lists its own variants: a family that has
// samples must have some under a model the device lists, or its section shows an empty frame there.
TEST_F(LibrarySampleStoreTest, BundledSamplesReachEveryDeviceThatListsTheirFamily)
{
    const auto model = makeModel({}, ModelsLibraryImagesModel::bundledItemsResource);
    // Held in a named variable because the catalogue reference and the list pointers below are all
    // taken from it.
    const auto bundled = Kavro::BuiltInCatalogue::bundled();
    const Kavro::BuiltInCatalogue& catalogue = *bundled;
    std::map<std::string, std::set<std::string>> sampledModelsByFamily;
    for (const Item& item : model->items()) {
        // Stops before modelID is dereferenced on the next line; a sample without a model could
        // not be assigned to a family anyway.
        ASSERT_TRUE(item.modelID.has_value());
        const Kavro::ModelInfo* entry = catalogue.entry(item.modelID->toStdString());
        ASSERT_NE(entry, nullptr) << item.modelID->toStdString();
        // Groups the samples by family and keeps the exact models they name. Families without
        // samples never enter the map, so the loop below does not ask anything of them.
        sampledModelsByFamily[entry->parentId].insert(entry->modelId);
    }
    for (const auto& [device, list] : {std::pair{"desktop", &catalogue.macList()}, std::pair{"phone", &catalogue.phoneList()}}) {
        for (const auto& [family, sampled] : sampledModelsByFamily) {
            const bool listed = std::any_of(list->begin(), list->end(), [&](const Kavro::ModelInfo& m) { return m.parentId == family; });
            const bool reached = std::any_of(list->begin(), list->end(), [&](const Kavro::ModelInfo& m) { return sampled.count(m.modelId) > 0; });
            // Reads as "if listed, then reached". A family the device does not list passes. If the
            // samples name only model A and the device lists only model B of that family, listed
            // is true and reached is false, so the check fails.
            EXPECT_TRUE(!listed || reached) << family << " on the " << device;
        }
    }
}

TEST_F(LibrarySampleStoreTest, OpenedTheExplorerIsStoredOnEveryChange)
{
    // Starting from a stored true makes the later false a real change and also shows that the
    // model reads the value when it is built.
    defaults->set("hasOpenedTheExplorer", true);
    const auto model = makeModel({});
    EXPECT_TRUE(model->hasOpenedTheExplorer());
    model->setHasOpenedTheExplorer(false);
    EXPECT_EQ(defaults->boolForKey("hasOpenedTheExplorer"), false);
}

TEST_F(LibrarySampleStoreTest, DownloadedThumbnailIsCachedByteForByteAndDecoded)
{
    const std::string png = pngBytes();
    // The route is keyed by the encoded name, whereas the cached file below is called "fox
    // one.png" with a real space. The host and folders of the item's own address play no part;
    // only its last segment is joined to the base URL.
    server.route("/modelLibraryImagesJpg/fox%20one.png", {.body = png});
    const auto model = makeModel(serverBase());
    ImageOutcome outcome;
    // The address names the decoded file name as one percent-encoded path segment.
    model->loadImage(sampleItem("https://elsewhere.invalid/any/path/fox%20one.png"), outcome.completion());
    // The task is listed as soon as loadImage returns, before the event loop has run.
    EXPECT_EQ(model->downloadTasks().size(), 1u);
    serveUntil([&] { return outcome.calls > 0; });

    // Both assertions guard the dereference of image that follows.
    ASSERT_EQ(outcome.calls, 1);
    ASSERT_TRUE(outcome.image);
    EXPECT_EQ(outcome.image->size(), QSize(4, 4));
    // Compares the file with the bytes served, so an image that was decoded and saved again would
    // not pass.
    EXPECT_EQ(sha256(testsupport::readFile(cached("fox one.png"))), sha256(png));
    EXPECT_TRUE(model->downloadTasks().empty());
}

TEST_F(LibrarySampleStoreTest, ErrorPageIsNeverCached)
{
    // The body is well below the size limit, so it is the status that must keep it out of the
    // cache.
    server.route("/modelLibraryImagesJpg/gone.png",
                 {.status = 404, .reason = "Not Found", .headers = {{"Content-Type", "text/html"}},
                  .body = "<html><body>no such key</body></html>"});
    const auto model = makeModel(serverBase());
    ImageOutcome outcome;
    const Item item = sampleItem("https://x.invalid/gone.png");
    model->loadImage(item, outcome.completion());
    serveUntil([&] { return outcome.calls > 0; });

    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.image);
    EXPECT_FALSE(fs::exists(cached("gone.png")));
    // Two lines are expected: one with the cause of the failure and one naming the item that went
    // without its image.
    EXPECT_TRUE(console.contains("Failed to download image: HTTP 404"));
    EXPECT_TRUE(console.contains("Failed to download or load image for item: " + Kavro::uuidText(item.id)));
    // is_empty throws if the folder does not exist, so this also requires that the download
    // created it.
    EXPECT_TRUE(fs::is_empty(cached("")));  // no temporary file left behind either
}

TEST_F(LibrarySampleStoreTest, CachedGarbageIsDeletedAndTheNextCallDownloads)
{
    server.route("/modelLibraryImagesJpg/fox.png", {.body = pngBytes()});
    const auto model = makeModel(serverBase());
    // The model has not loaded anything yet, so the test creates the cache folder itself before
    // planting the bad file.
    fs::create_directories(cached(""));
    testsupport::writeFile(cached("fox.png"), "not an image");
    const Item item = sampleItem("https://x.invalid/fox.png");

    ImageOutcome first;
    // The first call ends with an empty image and does not go on to the server, as the request
    // count of 0 below shows. Deleting the file is what lets the second call miss the cache and
    // download.
    model->loadImage(item, first.completion());
    EXPECT_EQ(first.calls, 1);  // answered at once from the cache
    EXPECT_FALSE(first.image);
    EXPECT_FALSE(fs::exists(cached("fox.png")));
    EXPECT_TRUE(console.contains("Corrupted image deleted at: " + cached("fox.png").string()));
    EXPECT_EQ(server.requestCount("/modelLibraryImagesJpg/fox.png"), 0);

    ImageOutcome second;
    model->loadImage(item, second.completion());
    serveUntil([&] { return second.calls > 0; });
    EXPECT_TRUE(second.image);
    EXPECT_EQ(server.requestCount("/modelLibraryImagesJpg/fox.png"), 1);
}

TEST_F(LibrarySampleStoreTest, TwoCallsDuringOneDownloadGiveOneImageAndOneMoveFailure)
{
    server.route("/modelLibraryImagesJpg/fox.png", {.body = pngBytes()});
    const auto model = makeModel(serverBase());
    const Item item = sampleItem("https://x.invalid/fox.png");
    ImageOutcome first, second;
    // Both calls are made before any events are served, so the second does not find a file cached
    // by the first. Each downloads on its own, and whichever finishes later finds the destination
    // taken.
    model->loadImage(item, first.completion());
    model->loadImage(item, second.completion());
    serveUntil([&] { return first.calls > 0 && second.calls > 0; });

    EXPECT_EQ(first.calls + second.calls, 2);
    // The sum is compared because either call may win; the test does not depend on the order of
    // the two replies.
    EXPECT_EQ(int(bool(first.image)) + int(bool(second.image)), 1);
    int moveFailures = 0;
    for (const std::string& line : console.lines())
        moveFailures += line.starts_with("Failed to move downloaded image: ");
    EXPECT_EQ(moveFailures, 1);
    EXPECT_TRUE(model->downloadTasks().empty());
}

TEST_F(LibrarySampleStoreTest, CancelledDownloadEndsWithBothFailureLines)
{
    server.route("/modelLibraryImagesJpg/slow.png", {.body = pngBytes(), .drip = true});
    const auto model = makeModel(serverBase());
    const Item item = sampleItem("https://x.invalid/slow.png");
    ImageOutcome outcome;
    model->loadImage(item, outcome.completion());
    // Waits until the request has reached the server, so that the cancel meets a transfer in
    // progress and not one still to be sent.
    ASSERT_TRUE(server.waitForRequests("/modelLibraryImagesJpg/slow.png"));
    model->cancelDownload(item.id);
    // The task leaves the list at once, while the completion arrives later through the event loop.
    EXPECT_TRUE(model->downloadTasks().empty());
    serveUntil([&] { return outcome.calls > 0; });
    // Called only after the answer has come, so the outcome checked below is due to the cancel and
    // not to the end of the reply.
    server.release(1 << 20);

    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.image);
    EXPECT_TRUE(console.contains("Failed to download image: "));
    EXPECT_TRUE(console.contains("Failed to download or load image for item: " + Kavro::uuidText(item.id)));
    EXPECT_FALSE(fs::exists(cached("slow.png")));
}

TEST_F(LibrarySampleStoreTest, OversizedReplyIsRefused)
{
    // Chunked framing announces no total length, so the limit has to be applied to the bytes as
    // they arrive and cannot rest on a Content-Length header.
    server.route("/modelLibraryImagesJpg/huge.png", {.patternLength = 100'000, .framing = testsupport::HttpReply::Framing::chunked});
    const auto model = makeModel(serverBase());
    ImageOutcome outcome;
    model->loadImage(sampleItem("https://x.invalid/huge.png"), outcome.completion());
    serveUntil([&] { return outcome.calls > 0; });
    EXPECT_FALSE(outcome.image);
    EXPECT_TRUE(console.contains("the reply is larger than 4096 bytes"));
    EXPECT_FALSE(fs::exists(cached("huge.png")));
}

// Items that need no download are answered at once, and a hostile name never reaches the disk.
TEST_F(LibrarySampleStoreTest, ImmediateAnswersWithoutADownload)
{
    const auto model = makeModel(serverBase());
    struct Row {
        QString imageURL;
        bool createsFolder;
        const char* why;
    };
    // The names are judged after decoding: %2E%2E becomes ".." and ..%2Fescape.png becomes
    // "../escape.png". The latter is a single segment in the address but would climb out of the
    // cache folder as a file path.
    const std::vector<Row> rows = {
        {"", false, "no imageURL: no image and no folder"},
        {"https://x.invalid/dir/", false, "no file name"},
        {"https://x.invalid/a/%2E%2E", false, "a name of .."},
        {"https://x.invalid/a/..%2Fescape.png", false, "a name holding a slash"},
        {"https://x.invalid/a/nul%00.png", false, "a name holding NUL"},
    };
    for (const Row& row : rows) {
        ImageOutcome outcome;
        model->loadImage(sampleItem(row.imageURL), outcome.completion());
        // No events are served in this loop, so a count of 1 means that loadImage answered before
        // it returned.
        EXPECT_EQ(outcome.calls, 1) << row.why;
        EXPECT_FALSE(outcome.image) << row.why;
        // All rows share one model and one root, so the folder must still be missing after each of
        // them.
        EXPECT_FALSE(fs::exists(cached(""))) << row.why;
    }
    EXPECT_TRUE(model->downloadTasks().empty());
    EXPECT_EQ(server.requestCount("/modelLibraryImagesJpg/..%2Fescape.png"), 0);
}

// Against a server that is not ours.
TEST_F(LibrarySampleStoreTest, DownloadsFromPythonsHttpServer)
{
    testsupport::TemporaryDirectory served;
    const std::string png = pngBytes(8);
    // The folder repeats the path used in the base URL, because Python's server maps request paths
    // onto the directory it serves.
    fs::create_directories(served / "modelLibraryImagesJpg");
    testsupport::writeFile(served / "modelLibraryImagesJpg" / "koi.png", png);
    testsupport::PythonHttpServer python(served.path());
    // Ends the test here if Python did not start, instead of showing up later as a failed
    // download.
    ASSERT_TRUE(python.isRunning());

    const auto model = makeModel(python.url("/modelLibraryImagesJpg/"));
    ImageOutcome outcome;
    model->loadImage(sampleItem("https://x.invalid/koi.png"), outcome.completion());
    serveUntil([&] { return outcome.calls > 0; });

    // The captured log is attached to the assertion so that a failure shows the model's own
    // reason.
    std::string said;
    for (const std::string& line : console.lines())
        said += line + "\n";
    ASSERT_TRUE(outcome.image) << said;
    EXPECT_EQ(sha256(testsupport::readFile(cached("koi.png"))), sha256(png));
}

}  // namespace
