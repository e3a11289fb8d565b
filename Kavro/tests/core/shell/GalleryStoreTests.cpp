#include "core/shell/GalleryStore.h"
#include "core/shell/ReviewPromptCounter.h"

#include "testsupport/AppFixtures.h"
#include "testsupport/DiskFull.h"
#include "testsupport/FileContents.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <sys/stat.h>

using namespace Kavro;
namespace fs = std::filesystem;

namespace {

Item makeItem(int index, double dateSaved = 0, std::optional<fs::path> image = std::nullopt)
{
    Item item;
    item.id = QUuid::createUuidV5(QUuid(), QString::number(index));
    item.prompt = QStringLiteral("prompt %1").arg(index);
    item.stylePrompt = "style";
    item.negativePrompt = "";
    item.stepCount = 25;
    item.seed = std::uint32_t(index);
    item.guidanceScale = 7.5f;
    item.dateSaved = dateSaved;
    if (image)
        item.imageURL = QUrl::fromLocalFile(QString::fromStdString(image->string()));
    return item;
}

std::vector<std::string> keysOf(const OrderedJson& object)
{
    std::vector<std::string> keys;
    for (const auto& entry : object.items())
        keys.push_back(entry.key());
    return keys;
}

std::string failingPath(const std::string& json)
{
    try {
        decodeItems(QByteArray::fromStdString(json));
    } catch (const JsonCodingError& error) {
        return error.path().empty() ? "<document>" : error.path();
    }
    return "";
}

const std::string required =
    R"("prompt":"p","stylePrompt":"s","negativePrompt":"n","stepCount":25,"guidanceScale":7.5,"dateSaved":1)";

std::string itemJson(const std::string& fields)
{
    return R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e",)" + required + (fields.empty() ? "" : "," + fields) + "}";
}

void waitForLoad(const ItemViewModel& store)
{
    const QDeadlineTimer deadline(60'000);
    while (!store.didLoadItems() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    ASSERT_TRUE(store.didLoadItems());
}

std::vector<int> seedsOf(const std::vector<Item>& items)
{
    std::vector<int> seeds;
    for (const Item& item : items)
        seeds.push_back(int(item.seed));
    return seeds;
}

std::string runPython(const QStringList& arguments)
{
    QProcess python;
    python.start("/usr/bin/python3", arguments);
    python.waitForFinished(60'000);
    return (python.readAllStandardOutput() + python.readAllStandardError()).trimmed().toStdString();
}

}  // namespace

TEST(GalleryItemJson, WritesTheRequiredKeysAndOnlyPresentOptionals)
{
    Item item = makeItem(1, 12.5);
    item.guidanceScale = 0.1f;
    EXPECT_EQ(keysOf(item.toJson()), (std::vector<std::string>{"id", "prompt", "stylePrompt", "negativePrompt", "stepCount",
                                                               "seed", "guidanceScale", "dateSaved"}));
    const std::string text = encodeItems({item}).toStdString();
    EXPECT_NE(text.find("\"guidanceScale\":0.1,"), std::string::npos) << text;
    EXPECT_EQ(text.find(' '), text.find("prompt 1") + 6) << "compact: the only blank is inside the prompt";

    item.imageURL = QUrl::fromLocalFile("/tmp/a b.png");
    item.isFavorite = false;
    item.videoFramesQty = 12;
    const auto back = decodeItems(encodeItems({item}));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_TRUE(sameItemContents(back[0], item));
    EXPECT_EQ(back[0].guidanceScale, 0.1f);
    EXPECT_EQ(item.toJson()["imageURL"], "file:///tmp/a%20b.png");

    item.frameRate = std::nan("");
    EXPECT_THROW(encodeItems({makeItem(0), item}), JsonCodingError) << "a non-finite float fails the write";
}

TEST(GalleryItemJson, ReadTable)
{
    struct Row {
        std::string json;
        std::string failingKey;  // "" when it reads
        const char* why;
    };
    const Row rows[] = {
        {"[" + itemJson(R"("seed":0,"imageURL":null,"modelID":null,"isNSFW":null,"frameRate":null,"album":null)") + "]", "",
         "null optionals read like missing ones"},
        {"[" + itemJson(R"("seed":4294967295)") + "]", "", "largest seed"},
        {"[" + itemJson(R"("seed":4294967296)") + "]", "[0].seed", "seed beyond 32 bits"},
        {"[" + itemJson(R"("seed":-1)") + "]", "[0].seed", "negative seed"},
        {"[" + itemJson(R"("seed":1)") + "," + itemJson("") + "]", "[1].seed", "one item without seed fails the array"},
        {"[" + itemJson(R"("seed":1,"colour":"red")") + "]", "", "an unknown key is ignored"},
        {"[" + itemJson(R"("seed":1.0,"videoFramesQty":25.0)") + "]", "", "whole reals are integers"},
        {"[" + itemJson(R"("seed":1.5)") + "]", "[0].seed", "a fraction is not an integer"},
        {"[" + itemJson(R"("seed":1,"isNSFW":1)") + "]", "[0].isNSFW", "1 is not a Boolean"},
        {"[" + itemJson(R"("seed":1,"imageURL":"")") + "]", "[0].imageURL", "an empty URL"},
        {"[" + itemJson(R"("seed":1,"guidanceScale":1e39)") + "]", "[0].guidanceScale", "beyond a 32-bit float"},
        {R"([{"id":"{0f8fad5b-d9cb-469f-a165-70867728950e}","seed":1,)" + required + "}]", "[0].id", "braces"},
        {"{}", "<document>", "an object instead of an array"},
        {"[" + itemJson(R"("seed":1)"), "<document>", "truncated"},
        {"[\"\xff\"]", "<document>", "not UTF-8"},
        {std::string(100'000, '['), "<document>", "deeply nested"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(failingPath(row.json), row.failingKey) << row.why;

    const auto items = decodeItems(QByteArray::fromStdString("[" + itemJson(R"("seed":1)") + "]"));
    EXPECT_EQ(items[0].toJson()["id"], "0F8FAD5B-D9CB-469F-A165-70867728950E");
}

// An independent reader and writer: Debian's python3 with json, uuid and numpy.float32.
TEST(GalleryItemJson, AgreesWithPythonBothWays)
{
    testsupport::TemporaryDirectory dir;
    Item full = makeItem(7, 3.25, fs::path("/tmp/x.png"));
    full.guidanceScale = 0.1f;
    full.album = "a/b";
    testsupport::writeFile(dir / "ours.json", encodeItems({makeItem(1), full}).toStdString());

    const std::string checkOurs = R"(
import json, sys, uuid, numpy
items = json.load(open(sys.argv[1]))
required = {'id','prompt','stylePrompt','negativePrompt','stepCount','seed','guidanceScale','dateSaved'}
assert set(items[0]) == required, items[0]
assert set(items[1]) == required | {'imageURL', 'album'}, items[1]
for item in items:
    assert str(uuid.UUID(item['id'])).upper() == item['id']
assert numpy.float32(items[1]['guidanceScale']) == numpy.float32(0.1)
assert items[1]['imageURL'] == 'file:///tmp/x.png' and items[1]['album'] == 'a/b'
print('ok')
)";
    EXPECT_EQ(runPython({"-c", QString::fromStdString(checkOurs), QString::fromStdString((dir / "ours.json").string())}), "ok");

    const std::string writeTheirs = R"(
import json, sys, uuid
def item(**extra):
    base = dict(id=str(uuid.uuid4()), prompt='p', stylePrompt='', negativePrompt='', stepCount=20, seed=0,
                guidanceScale=7.5, dateSaved=1.5)
    base.update(extra)
    return base
folder = sys.argv[1]
json.dump([item(seed=4294967295, imageURL=None, isNSFW=None), item(seed=0, album=None)], open(folder + '/nulls.json', 'w'))
json.dump([item(), item(seed=4294967296)], open(folder + '/toolarge.json', 'w'))
bad = item(); del bad['prompt']
json.dump([item(), bad, item()], open(folder + '/onebad.json', 'w'))
)";
    runPython({"-c", QString::fromStdString(writeTheirs), QString::fromStdString(dir.path().string())});
    const auto nulls = decodeItems(QByteArray::fromStdString(testsupport::readFile(dir / "nulls.json")));
    ASSERT_EQ(nulls.size(), 2u);
    EXPECT_EQ(nulls[0].seed, 4294967295u);
    EXPECT_FALSE(nulls[0].imageURL || nulls[0].isNSFW || nulls[1].album);
    EXPECT_EQ(failingPath(testsupport::readFile(dir / "toolarge.json")), "[1].seed");
    EXPECT_EQ(failingPath(testsupport::readFile(dir / "onebad.json")), "[1].prompt");
}

class GalleryStoreTest : public ::testing::Test {
protected:
    fs::path galleryFile() const { return root.paths().applicationSupport() / "GalleryData" / "gallery_items.json"; }
    fs::path imageFile(int index) const { return root.root() / ("image" + std::to_string(index) + ".png"); }

    std::vector<Item> itemsWithImages(int count)
    {
        std::vector<Item> items;
        for (int i = 0; i < count; ++i) {
            testsupport::writeFile(imageFile(i), "png");
            items.push_back(makeItem(i, double(i % 3), imageFile(i)));
        }
        return items;
    }
    void storeLegacy(const std::vector<Item>& items) { defaults->set(ItemViewModel::itemsKey, encodeItems(items)); }
    void writeGallery(const std::vector<Item>& items)
    {
        fs::create_directories(galleryFile().parent_path());
        testsupport::writeFile(galleryFile(), encodeItems(items).toStdString());
    }
    std::unique_ptr<ItemViewModel> makeStore()
    {
        return std::make_unique<ItemViewModel>(defaults, root.paths().applicationSupport());
    }

    testsupport::TemporaryAppRoot root;
    std::shared_ptr<UserDefaults> defaults = testsupport::inMemoryDefaults();
    testsupport::CapturedConsole console;
};

TEST_F(GalleryStoreTest, NothingStored)
{
    auto store = makeStore();
    waitForLoad(*store);
    EXPECT_TRUE(store->items().empty());
    EXPECT_EQ(store->missingItemsCount(), 0);
    EXPECT_TRUE(console.lines().empty());
}

TEST_F(GalleryStoreTest, LegacyDataMovesIntoTheFileAndLoadsNewestFirst)
{
    auto legacy = itemsWithImages(3);  // dateSaved 0, 1, 2
    storeLegacy(legacy);
    auto store = makeStore();
    EXPECT_EQ(seedsOf(store->items()), (std::vector<int>{0, 1, 2})) << "at once, in stored order";
    EXPECT_FALSE(defaults->dataForKey(ItemViewModel::itemsKey));
    EXPECT_EQ(seedsOf(decodeItems(QByteArray::fromStdString(testsupport::readFile(galleryFile())))), (std::vector<int>{0, 1, 2}));
    waitForLoad(*store);
    EXPECT_EQ(seedsOf(store->items()), (std::vector<int>{2, 1, 0}));
    EXPECT_TRUE(console.contains("gallery loaded 3, missing items count: 0"));
}

TEST_F(GalleryStoreTest, MigrationKeepsTheItemsAlreadyInTheFile)
{
    auto items = itemsWithImages(4);
    writeGallery({items[0], items[1]});
    storeLegacy({items[1], items[2], items[3]});
    auto store = makeStore();
    waitForLoad(*store);
    EXPECT_EQ(seedsOf(store->items()), (std::vector<int>{2, 1, 0, 3})) << "the union, newest first, file order on ties";
    EXPECT_FALSE(defaults->dataForKey(ItemViewModel::itemsKey));
}

TEST_F(GalleryStoreTest, AnUnreadableFileIsSetAsideBeforeTheMigrationWrites)
{
    fs::create_directories(galleryFile().parent_path());
    testsupport::writeFile(galleryFile(), "[{\"truncated");
    storeLegacy(itemsWithImages(2));
    auto store = makeStore();
    waitForLoad(*store);
    EXPECT_EQ(store->items().size(), 2u);
    int asides = 0;
    for (const auto& entry : fs::directory_iterator(galleryFile().parent_path()))
        if (entry.path().filename().string().starts_with("gallery_items.json.corrupt-")) {
            ++asides;
            EXPECT_EQ(testsupport::readFile(entry.path()), "[{\"truncated");
        }
    EXPECT_EQ(asides, 1);
}

TEST_F(GalleryStoreTest, LegacyDataStaysWhenItCannotBeMoved)
{
    // Unreadable legacy data stays, and so does the gallery file.
    writeGallery(itemsWithImages(1));
    defaults->set(ItemViewModel::itemsKey, QByteArray("[{\"id\": 1}]"));
    {
        auto store = makeStore();
        waitForLoad(*store);
        EXPECT_EQ(store->items().size(), 1u);
    }
    EXPECT_EQ(defaults->dataForKey(ItemViewModel::itemsKey), QByteArray("[{\"id\": 1}]"));

    // A directory where the file should be: the write fails (even as root) and the key stays.
    fs::remove(galleryFile());
    fs::create_directories(galleryFile());
    storeLegacy(itemsWithImages(2));
    auto store = makeStore();
    waitForLoad(*store);
    EXPECT_TRUE(defaults->dataForKey(ItemViewModel::itemsKey));
    EXPECT_TRUE(fs::is_directory(galleryFile()));
}

// On a full disk the gallery file stays as it was, and the migration leaves the legacy items
// where they are rather than counting on a file that never got written.
TEST_F(GalleryStoreTest, AFullDiskLeavesTheFileAndTheLegacyItemsAsTheyWere)
{
    auto items = itemsWithImages(40);
    writeGallery({items[0]});
    const std::string before = testsupport::readFile(galleryFile());
    storeLegacy(items);
    {
        testsupport::DiskFillsAt disk(before.size() + 100);
        EXPECT_THROW(writeGalleryFile(galleryFile(), items), std::runtime_error);
        EXPECT_EQ(testsupport::readFile(galleryFile()), before);

        auto store = makeStore();
        waitForLoad(*store);
    }
    EXPECT_EQ(testsupport::readFile(galleryFile()), before);
    EXPECT_TRUE(defaults->dataForKey(ItemViewModel::itemsKey)) << "the legacy items stay for the next start";
    EXPECT_TRUE(console.contains("File too large"));
    EXPECT_EQ(std::distance(fs::directory_iterator(galleryFile().parent_path()), fs::directory_iterator()), 1);

    auto store = makeStore();
    waitForLoad(*store);
    EXPECT_EQ(store->items().size(), 40u) << "moved once there is room";
    EXPECT_FALSE(defaults->dataForKey(ItemViewModel::itemsKey));
}

TEST_F(GalleryStoreTest, MissingFilesAreCountedOrHidden)
{
    auto items = itemsWithImages(5);
    items[4].videoURL = QUrl::fromLocalFile(QString::fromStdString((root.root() / "gone.mov").string()));
    fs::remove(imageFile(0));
    writeGallery(items);
    {
        auto store = makeStore();
        waitForLoad(*store);
        EXPECT_EQ(store->items().size(), 5u);
        EXPECT_EQ(store->missingItemsCount(), 2) << "a missing image, and an image whose video is gone";
        EXPECT_TRUE(console.contains("gallery loaded 5, missing items count: 2"));
    }
    defaults->set("hideMissingItems", true);
    auto store = makeStore();
    waitForLoad(*store);
    EXPECT_EQ(seedsOf(store->items()), (std::vector<int>{2, 1, 3}));
    EXPECT_TRUE(console.contains("gallery (clean) loaded 3, missing items count: 2"));

    store->setHideMissingItems(false);
    EXPECT_EQ(defaults->boolForKey("hideMissingItems"), false);
}

TEST_F(GalleryStoreTest, OneBadItemIsSkippedAndTheRestLoads)
{
    auto items = itemsWithImages(4);
    OrderedJson array = OrderedJson::parse(encodeItems(items).toStdString());
    array[2]["guidanceScale"] = "high";
    array[3].erase("seed");
    fs::create_directories(galleryFile().parent_path());
    const std::string stored = array.dump();
    testsupport::writeFile(galleryFile(), stored);
    auto store = makeStore();
    waitForLoad(*store);
    EXPECT_EQ(seedsOf(store->items()), (std::vector<int>{1, 0}));
    EXPECT_TRUE(console.contains("Gallery item 2 could not be read: \"[2].guidanceScale\""));
    EXPECT_TRUE(console.contains("Gallery item 3 could not be read: \"[3].seed\""));
    EXPECT_EQ(store->unreadableItemsNotice(), "2 items could not be read");
    EXPECT_EQ(testsupport::readFile(galleryFile()), stored) << "the file keeps every item";
    store->dismissUnreadableItemsNotice();
    EXPECT_EQ(store->unreadableItemsNotice(), "");
}

TEST_F(GalleryStoreTest, AFileThatCannotBeReadIsSetAsideAndTheUserTold)
{
    struct Row {
        const char* why;
        std::optional<std::string> text;  // none: a special file made by `make`
        std::function<void(const fs::path&)> make = {};
    };
    const std::vector<Row> rows = {
        {"garbage", "\xff\xfe"},
        {"truncated", "[{\"id\": \"A"},
        {"empty", ""},
        {"not a list", "{}"},
        {"nested past the limit", std::string(257, '[') + std::string(257, ']')},
        {"a FIFO", std::nullopt, [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a link to a device", std::nullopt, [](const fs::path& file) { fs::create_symlink("/dev/zero", file); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        fs::remove_all(galleryFile().parent_path());
        fs::create_directories(galleryFile().parent_path());
        if (row.text)
            testsupport::writeFile(galleryFile(), *row.text);
        else
            row.make(galleryFile());
        auto store = makeStore();
        waitForLoad(*store);
        EXPECT_TRUE(store->items().empty());
        EXPECT_EQ(store->unreadableItemsNotice(), "The saved gallery could not be read.");
        EXPECT_FALSE(fs::exists(fs::symlink_status(galleryFile())));
        std::vector<fs::path> asides;
        for (const auto& entry : fs::directory_iterator(galleryFile().parent_path()))
            if (entry.path().filename().string().starts_with("gallery_items.json.corrupt-"))
                asides.push_back(entry.path());
        ASSERT_EQ(asides.size(), 1u);
        if (row.text) {
            EXPECT_EQ(testsupport::readFile(asides[0]), *row.text);
        }
        EXPECT_TRUE(console.contains("Gallery file " + galleryFile().string() + " could not be read"));
    }
}

// A gallery file the user keeps elsewhere and links to is read and rewritten through the link.
TEST_F(GalleryStoreTest, ALinkedFileIsReadAndWrittenThroughTheLink)
{
    testsupport::TemporaryDirectory elsewhere;
    const fs::path target = elsewhere / "gallery.json";
    auto items = itemsWithImages(3);
    testsupport::writeFile(target, encodeItems({items[0], items[1]}).toStdString());
    fs::create_directories(galleryFile().parent_path());
    fs::create_symlink(target, galleryFile());
    storeLegacy({items[2]});
    auto store = makeStore();
    waitForLoad(*store);
    EXPECT_EQ(seedsOf(store->items()), (std::vector<int>{2, 1, 0}));
    EXPECT_EQ(store->unreadableItemsNotice(), "");
    EXPECT_TRUE(fs::is_symlink(galleryFile())) << "the link stays a link";
    EXPECT_EQ(seedsOf(decodeItems(QByteArray::fromStdString(testsupport::readFile(target)))), (std::vector<int>{0, 1, 2}))
        << "the migration wrote to the linked file";
    for (const auto& entry : fs::directory_iterator(galleryFile().parent_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("gallery_items.json.corrupt-")) << entry.path();
}

// The gallery folder moved to another disk, a link left in its place: the migration writes into
// it and the load reads from it.
TEST_F(GalleryStoreTest, ALinkedGalleryFolderIsUsedAsTheFolder)
{
    testsupport::TemporaryDirectory elsewhere;
    fs::create_directories(root.paths().applicationSupport());
    fs::create_directory_symlink(elsewhere.path(), galleryFile().parent_path());
    storeLegacy(itemsWithImages(2));
    auto store = makeStore();
    waitForLoad(*store);
    EXPECT_EQ(seedsOf(store->items()), (std::vector<int>{1, 0}));
    EXPECT_FALSE(defaults->dataForKey(ItemViewModel::itemsKey));
    EXPECT_TRUE(fs::is_symlink(galleryFile().parent_path()));
    EXPECT_TRUE(fs::is_regular_file(elsewhere / ItemViewModel::itemsFilename));
}

// A writer killed at random moments leaves the old list or the new one, never a broken file. The
// writer is this test binary again, running the child test below until it is killed.
namespace {

std::vector<Item> crashTestList(int offset)
{
    std::vector<Item> items;
    for (int i = 0; i < 2000; ++i)
        items.push_back(makeItem(i + offset, i));
    return items;
}

}  // namespace

TEST(GalleryFileCrashSafety, AKilledWriterLeavesAWholeFile)
{
    testsupport::TemporaryDirectory dir;
    const fs::path file = dir / "gallery_items.json";
    writeGalleryFile(file, crashTestList(0));
    std::mt19937 random(7);
    for (int round = 0; round < 4; ++round) {
        QProcess writer;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("KAVRO_GALLERY_WRITER_FILE", QString::fromStdString(file.string()));
        // The child runs its one test whichever share of the tests this process runs.
        environment.remove("GTEST_TOTAL_SHARDS");
        environment.remove("GTEST_SHARD_INDEX");
        writer.setProcessEnvironment(environment);
        writer.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=GalleryFileCrashSafetyChild.*"});
        ASSERT_TRUE(writer.waitForStarted(60'000));
        // Wait for a random number of finished writes, then kill somewhere inside the next one.
        const int writes = 1 + int(random() % 4);
        QByteArray output;
        const QDeadlineTimer deadline(120'000);
        while (output.count('!') < writes && !deadline.hasExpired() && writer.state() == QProcess::Running) {
            writer.waitForReadyRead(1000);
            output += writer.readAllStandardOutput();
        }
        ASSERT_GE(output.count('!'), writes);
        volatile unsigned sink = 0;
        for (unsigned spin = random() % 3'000'000; spin > 0; --spin)
            sink = spin;
        (void)sink;
        writer.kill();
        writer.waitForFinished(60'000);
        const auto items = decodeItems(QByteArray::fromStdString(testsupport::readFile(file)));
        ASSERT_EQ(items.size(), 2000u);
        EXPECT_TRUE(items[0].seed == 0 || items[0].seed == 100'000);
    }
}

TEST(GalleryFileCrashSafetyChild, RewritesTheGalleryUntilKilled)
{
    const char* file = std::getenv("KAVRO_GALLERY_WRITER_FILE");
    if (!file)
        GTEST_SKIP() << "only runs as the writer of GalleryFileCrashSafety";
    const auto listA = crashTestList(0);
    const auto listB = crashTestList(100'000);
    for (std::uint64_t i = 1;; ++i) {
        writeGalleryFile(file, i % 2 ? listB : listA);
        std::fputc('!', stdout);
        std::fflush(stdout);
    }
}

TEST(ReviewPromptCounter, CountsRunsAndResetsAfterAReview)
{
    auto defaults = testsupport::inMemoryDefaults();
    testsupport::CapturedConsole console;
    incrementRunCount(*defaults);
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"total runs 0", "runCount: 1"}));
    EXPECT_EQ(defaults->integerForKey("numberOfRuns"), 1);
    EXPECT_EQ(defaults->integerForKey("numberOfRunsTotal"), 1);

    defaults->set("numberOfRuns", std::int64_t(100));
    requestReviewIfNeeded(*defaults);
    EXPECT_EQ(runCount(*defaults), 100) << "100 is not enough";
    defaults->set("numberOfRuns", std::int64_t(101));
    requestReviewIfNeeded(*defaults);
    EXPECT_TRUE(console.contains("Review Requested"));
    EXPECT_EQ(runCount(*defaults), 0);
    EXPECT_EQ(defaults->integerForKey("numberOfRunsTotal"), 1) << "the total is never reset";
    incrementRunCount(*defaults);
    EXPECT_EQ(runCount(*defaults), 1);

    defaults->set("numberOfRuns", QStringLiteral("12"));
    EXPECT_EQ(runCount(*defaults), 0) << "a value that is not an integer counts as absent";
}
