/*
 * Drives a JSON-backed settings store through real files in temporary folders, checking what it
 * answers, what it leaves on disk and what it logs. Many tests change one store and then open a
 * second on the same path, often while the first is still alive, so a change must have reached the
 * file by the time set returns. Reads give optionals, which keeps an absent value apart from a
 * stored false or zero. Console capture starts before the step whose messages matter, because
 * loading can log as well as saving.
 */
#include "platform/UserDefaults.h"

#include "testsupport/AppFixtures.h"
#include "testsupport/DiskFull.h"
#include "testsupport/FileContents.h"
#include "tsan/DefaultsRace.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sys/stat.h>

namespace fs = std::filesystem;
using Kavro::UserDefaults;

using testsupport::readFile;
using testsupport::writeFile;

namespace {

// The length is given because the text starts with a NUL: read as a C string it would be empty.
// Three raw bytes and nine characters make 12. The 0xff byte is not valid UTF-8, so the value
// cannot pass through JSON as plain text.
const QByteArray binary = QByteArray("\x00\xff\x01 not text", 12);

}  // namespace

TEST(UserDefaults, EveryKindSurvivesAReload)
{
    testsupport::TemporaryDirectory dir;
    // Nothing here creates the "defaults" folder, so the first save has to make it.
    const fs::path file = dir / "defaults/UserDefaults.json";
    {
        UserDefaults defaults(file);
        EXPECT_TRUE(defaults.set("flag", true));
        EXPECT_TRUE(defaults.set("integer", std::int64_t(-1)));
        // Needs more than 32 bits, so an integer narrowed on the way to the file or back would
        // show.
        EXPECT_TRUE(defaults.set("big", std::int64_t(9'000'000'001LL)));
        // A whole-numbered double must come back as a double. Written as a bare 2 it could reload
        // as an integer, and doubleForKey would then find nothing.
        EXPECT_TRUE(defaults.set("double", 2.0));
        EXPECT_TRUE(defaults.set("fraction", 0.1));
        EXPECT_TRUE(defaults.set("text", QStringLiteral("Grüße ✓")));
        EXPECT_TRUE(defaults.set("data", binary));
        EXPECT_TRUE(defaults.set("gone", true));
        // Removed after it was saved, so the removal itself has to reach the file.
        EXPECT_TRUE(defaults.removeObject("gone"));
    }
    // A second store on the same path shares no memory with the first, so these answers come from
    // the file.
    UserDefaults reloaded(file);
    EXPECT_EQ(reloaded.boolForKey("flag"), true);
    EXPECT_EQ(reloaded.integerForKey("integer"), -1);
    EXPECT_EQ(reloaded.integerForKey("big"), 9'000'000'001LL);
    EXPECT_EQ(reloaded.doubleForKey("double"), 2.0);
    EXPECT_EQ(reloaded.doubleForKey("fraction"), 0.1);
    EXPECT_EQ(reloaded.stringForKey("text"), QStringLiteral("Grüße ✓"));
    EXPECT_EQ(reloaded.dataForKey("data"), binary);
    // Tests that the optional is empty. A stored false would be present and fail here.
    EXPECT_FALSE(reloaded.boolForKey("gone"));
}

// A read asks for one kind and gets a value of that kind or nothing. Each key below holds a value
// that could pass for another kind, such as 1, 1.0 and "1", so a silent conversion would fill a
// cell the table expects to be empty.
TEST(UserDefaults, ReadsNeverConvertBetweenKinds)
{
    auto defaults = UserDefaults::inMemory();
    defaults->set("flag", true);
    defaults->set("integer", std::int64_t(1));
    defaults->set("double", 1.0);
    defaults->set("text", QStringLiteral("1"));
    defaults->set("data", QByteArray("1"));
    // Two keys get a registered value of another kind than the stored one. A lookup that stopped
    // at the stored value because the key exists would miss them.
    defaults->registerDefaults({{"flag", std::int64_t(7)}, {"text", false}});

    struct Case {
        const char* key;
        bool asBool, asInteger, asDouble, asString, asData;
    };
    // A key can answer to two kinds at once: "flag" gives its stored bool to boolForKey and the
    // registered 7 to integerForKey, while the other three reads stay empty.
    const Case cases[] = {
        {"flag", true, true /* registered 7 */, false, false, false},
        {"integer", false, true, false, false, false},
        {"double", false, false, true, false, false},
        {"text", true /* registered false */, false, false, true, false},
        {"data", false, false, false, false, true},
        {"missing", false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // Compares presence, not the value, so a registered false counts as an answer.
        EXPECT_EQ(defaults->boolForKey(c.key).has_value(), c.asBool);
        EXPECT_EQ(defaults->integerForKey(c.key).has_value(), c.asInteger);
        EXPECT_EQ(defaults->doubleForKey(c.key).has_value(), c.asDouble);
        EXPECT_EQ(defaults->stringForKey(c.key).has_value(), c.asString);
        EXPECT_EQ(defaults->dataForKey(c.key).has_value(), c.asData);
    }
    EXPECT_EQ(defaults->integerForKey("flag"), 7) << "a stored flag is no integer: the registered value answers";
    // An empty optional does not equal false, so the value must be both present and false.
    EXPECT_EQ(defaults->boolForKey("text"), false);
}

TEST(UserDefaults, RegisteredValuesAnswerButAreNeverWritten)
{
    testsupport::TemporaryDirectory dir;
    const fs::path file = dir / "UserDefaults.json";
    {
        UserDefaults defaults(file);
        defaults.registerDefaults({{"computeUnits", std::int64_t(-1)}, {"safetyCheckerDisclaimer", false},
                                   {"model", QStringLiteral("default-model")}});
        EXPECT_EQ(defaults.integerForKey("computeUnits"), -1);
        EXPECT_EQ(defaults.boolForKey("safetyCheckerDisclaimer"), false);
        // A stored value hides the registered one of the same kind, and removing it brings the
        // registered one back.
        EXPECT_TRUE(defaults.set("model", QStringLiteral("chosen")));
        EXPECT_EQ(defaults.stringForKey("model"), QStringLiteral("chosen"));
        EXPECT_TRUE(defaults.removeObject("model"));
        EXPECT_EQ(defaults.stringForKey("model"), QStringLiteral("default-model"));
        // Leaves one stored value, so a save happens while all three registered values are in
        // place.
        EXPECT_TRUE(defaults.set("other", true));
    }
    // Searches the raw text, since a lookup could not tell a saved value from a registered one.
    const std::string saved = readFile(file);
    EXPECT_EQ(saved.find("computeUnits"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("default-model"), std::string::npos) << saved;
    // This store registers nothing, so an answer could come from the file alone.
    EXPECT_FALSE(UserDefaults(file).integerForKey("computeUnits"));
}

TEST(UserDefaults, UnreadableFileIsSetAsideNeverOverwritten)
{
    struct Case {
        const char* why;
        std::string contents;
    };
    // Deep nesting parsed, then crashed the first save, which writes the value out recursively.
    const std::string tooDeep = "{\"model\": " + std::string(256, '[') + std::string(256, ']') + "}";
    // The object itself counts as a level: one object and 256 arrays make 257, one past the limit.
    // The last case would already be refused for not being an object; it is there to show that
    // parsing 100,000 levels does not exhaust the stack.
    for (const Case& c : {Case{"not JSON", "{\"model\": "}, Case{"not an object", "[1, 2]"},
                          Case{"nested one level past the limit", tooDeep},
                          Case{"a hundred thousand levels", std::string(100'000, '[') + std::string(100'000, ']')}}) {
        SCOPED_TRACE(c.why);
        testsupport::TemporaryDirectory dir;
        const fs::path file = dir / "UserDefaults.json";
        writeFile(file, c.contents);
        // Must exist before the store, which reports the bad file while loading.
        testsupport::CapturedConsole console;
        UserDefaults defaults(file);
        EXPECT_FALSE(defaults.stringForKey("model"));
        EXPECT_TRUE(console.contains(file.string()));
        // Succeeds because the bad file has been moved away and the path is free for a new one.
        EXPECT_TRUE(defaults.set("model", QStringLiteral("new")));

        std::vector<fs::path> setAside;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (entry.path().filename().string().starts_with("UserDefaults.json.corrupt-"))
                setAside.push_back(entry.path());
        }
        // Exactly one copy: the later save must not set anything aside again. The assertion also
        // stops the test before front() is called on an empty vector.
        ASSERT_EQ(setAside.size(), 1u);
        // The copy keeps the original bytes, so the user can still recover settings from it.
        EXPECT_EQ(readFile(setAside.front()), c.contents);
        EXPECT_EQ(UserDefaults(file).stringForKey("model"), QStringLiteral("new"));
    }
}

TEST(UserDefaults, NestingAtTheLimitLoadsAndSaves)
{
    testsupport::TemporaryDirectory dir;
    const fs::path file = dir / "UserDefaults.json";
    // With the object around them, 255 arrays make 256 levels, the deepest accepted. One more
    // bracket pair gives the refused case of the test above.
    const std::string deepest = std::string(255, '[') + std::string(255, ']');
    writeFile(file, "{\"deep\": " + deepest + "}");
    testsupport::CapturedConsole console;
    UserDefaults defaults(file);
    EXPECT_TRUE(defaults.set("model", QStringLiteral("new")));
    EXPECT_TRUE(console.lines().empty());
    // No call here reads or sets "deep". A save must carry along entries the program did not
    // touch.
    EXPECT_NE(readFile(file).find("\"deep\""), std::string::npos);
}

TEST(UserDefaults, ASpecialFileIsSetAsideNeverWaitedOn)
{
    testsupport::TemporaryDirectory dir;
    const fs::path file = dir / "UserDefaults.json";
    // Opening a FIFO for reading blocks until a writer appears, so the kind of file has to be
    // checked before a plain open.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    testsupport::CapturedConsole console;
    UserDefaults defaults(file);  // must return: nothing ever writes to the FIFO
    // Asserted, since the next line indexes the first message.
    ASSERT_EQ(console.lines().size(), 1u);
    EXPECT_NE(console.lines()[0].find("not a regular file"), std::string::npos) << console.lines()[0];
    EXPECT_TRUE(defaults.set("model", QStringLiteral("new")));
    EXPECT_EQ(UserDefaults(file).stringForKey("model"), QStringLiteral("new"));
}

// A defaults file the user keeps elsewhere and links to is read and written through the link.
TEST(UserDefaults, ALinkedFileIsReadAndWrittenThroughTheLink)
{
    testsupport::TemporaryDirectory dir;
    testsupport::TemporaryDirectory elsewhere;
    const fs::path file = dir / "UserDefaults.json";
    const fs::path target = elsewhere / "kept.json";
    writeFile(target, R"({"model": "linked"})");
    // The target comes first, then the link to create.
    fs::create_symlink(target, file);
    testsupport::CapturedConsole console;
    UserDefaults defaults(file);
    EXPECT_EQ(defaults.stringForKey("model"), QStringLiteral("linked"));
    EXPECT_TRUE(console.lines().empty());
    EXPECT_TRUE(defaults.set("other", true));
    // Renaming a new file onto this path would replace the link with a plain file and leave the
    // linked one stale.
    EXPECT_TRUE(fs::is_symlink(file)) << "the link stays a link";
    EXPECT_EQ(UserDefaults(target).boolForKey("other"), true) << "the write went to the linked file";
    EXPECT_EQ(UserDefaults(file).stringForKey("model"), QStringLiteral("linked"));
}

// Bytes are stored as an object whose single member "$data" holds base64. "bad" has invalid
// base64, "number" has a payload that is no string and "extra" has a second member, so none of
// them is data. "AAE=" decodes to the two bytes 0 and 1.
TEST(UserDefaults, MalformedDataReadsAsAbsentAndIsKept)
{
    testsupport::TemporaryDirectory dir;
    const fs::path file = dir / "UserDefaults.json";
    writeFile(file, R"({"bad": {"$data": "not base64!"}, "number": {"$data": 5}, "extra": {"$data": "", "x": 1},
                        "good": {"$data": "AAE="}})");
    UserDefaults defaults(file);
    defaults.registerDefaults({{"bad", QByteArray("registered")}});
    // A malformed stored value counts as absent, so the registered one answers.
    EXPECT_EQ(defaults.dataForKey("bad"), QByteArray("registered"));
    EXPECT_FALSE(defaults.dataForKey("number"));
    EXPECT_FALSE(defaults.dataForKey("extra"));
    // The wrapped form does not pass for a string either.
    EXPECT_FALSE(defaults.stringForKey("good"));
    EXPECT_EQ(defaults.dataForKey("good"), QByteArray("\x00\x01", 2));

    // Changing another key rewrites the file, which is when malformed entries could get lost.
    EXPECT_TRUE(defaults.set("other", true));
    const std::string saved = readFile(file);
    EXPECT_NE(saved.find("not base64!"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"number\""), std::string::npos) << saved;
}

TEST(UserDefaults, FailedWriteKeepsTheValueInMemoryAndLogsTheFile)
{
    // CI runs as root, so permissions cannot make the save fail; a folder at the file's path can.
    testsupport::TemporaryDirectory dir;
    const fs::path file = dir / "UserDefaults.json";
    UserDefaults defaults(file);
    // Made after the store has loaded: a folder found at load is set aside as a corrupt file.
    fs::create_directories(file / "inside");
    testsupport::CapturedConsole console;
    EXPECT_FALSE(defaults.set("model", QStringLiteral("new")));
    // The failed save does not undo the change: the running program keeps the new value.
    EXPECT_EQ(defaults.stringForKey("model"), QStringLiteral("new"));
    EXPECT_TRUE(console.contains(file.string()));
    // The inner folder makes the obstacle non-empty, and a save must not clear it away to get its
    // path.
    EXPECT_TRUE(fs::is_directory(file / "inside"));
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The disk filled up once lost every setting: the partial file was renamed into place and set
// aside as corrupt at the next start.
TEST(UserDefaults, AFullDiskKeepsTheOldFileAndSaysSoOnce)
{
    testsupport::TemporaryDirectory dir;
    const fs::path file = dir / "UserDefaults.json";
    {
        UserDefaults defaults(file);
        EXPECT_TRUE(defaults.set("didAcceptSDmodelDownload", true));
        // Makes the file larger than the 8 KiB allowed below, so a save breaks off partway instead
        // of failing at the start.
        EXPECT_TRUE(defaults.set("padding", QString(12 * 1024, QLatin1Char('p'))));
    }
    const std::string before = readFile(file);

    // Loaded before the disk fills, so the failures below concern saving alone.
    UserDefaults defaults(file);
    testsupport::CapturedConsole console;
    {
        testsupport::DiskFillsAt disk(8 * 1024);
        EXPECT_FALSE(defaults.set("model", QStringLiteral("changed")));
        // A second failure with the same cause returns false again but adds no second message.
        EXPECT_FALSE(defaults.set("model", QStringLiteral("changed again")));
    }
    EXPECT_EQ(readFile(file), before) << "the old file stays whole";
    ASSERT_EQ(console.lines().size(), 1u) << "said once, not at every change";
    EXPECT_TRUE(console.contains(file.string()));
    // The system's text for EFBIG, which the log must pass on as the reason.
    EXPECT_TRUE(console.contains("File too large"));
    EXPECT_EQ(defaults.stringForKey("model"), QStringLiteral("changed again")) << "kept in memory";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "nothing left beside it";

    // Room again: the next change saves everything kept meanwhile.
    EXPECT_TRUE(defaults.set("other", true));
    UserDefaults reloaded(file);
    EXPECT_EQ(reloaded.boolForKey("didAcceptSDmodelDownload"), true);
    EXPECT_EQ(reloaded.stringForKey("model"), QStringLiteral("changed again"));
    EXPECT_EQ(console.lines().size(), 1u);
}

// The file is read up to a size; the app never writes one it would refuse at the next start.
// (A smaller bound than the app's own keeps the test quick; the rule is the same.)
TEST(UserDefaults, NothingIsSavedThatWouldNotLoadAgain)
{
    testsupport::TemporaryDirectory dir;
    const fs::path file = dir / "UserDefaults.json";
    constexpr std::int64_t limit = 64 * 1024;
    // Written indented: "{\n  \"k\": \"...\"\n}" is 13 bytes besides the text.
    const std::size_t text = std::size_t(limit) - 13;
    {
        UserDefaults defaults(file, limit);
        EXPECT_TRUE(defaults.set("k", QString(qsizetype(text), QLatin1Char('x'))));
    }
    EXPECT_EQ(fs::file_size(file), std::uintmax_t(limit)) << "a save at the limit";
    {
        UserDefaults defaults(file, limit);
        EXPECT_EQ(defaults.stringForKey("k")->size(), qsizetype(text)) << "loads again";
        testsupport::CapturedConsole console;
        // 65,524 letters and 13 bytes make 65,537. The size has to be checked before the old file
        // is replaced.
        EXPECT_FALSE(defaults.set("k", QString(qsizetype(text + 1), QLatin1Char('x')))) << "a byte past it";
        EXPECT_TRUE(console.contains("larger than"));
    }
    EXPECT_EQ(fs::file_size(file), std::uintmax_t(limit)) << "the old file stays";

    // A file at the limit written compactly by hand loads; rewritten indented it would not fit.
    writeFile(file, "{\"k\":\"" + std::string(std::size_t(limit) - 8, 'y') + "\"}");
    // 65,528 letters and 8 bytes of punctuation fill the 65,536 exactly. Indented, the same entry
    // alone takes 65,541, so even a small change cannot be saved.
    UserDefaults compact(file, limit);
    ASSERT_TRUE(compact.stringForKey("k"));
    testsupport::CapturedConsole console;
    EXPECT_FALSE(compact.set("other", true));
    EXPECT_EQ(fs::file_size(file), std::uintmax_t(limit));
    EXPECT_TRUE(UserDefaults(file, limit).stringForKey("k")) << "the next start still reads it";
}

// JSON has no way to write NaN. Unlike a value whose save failed, a refused one is not kept in
// memory, and the log names its key.
TEST(UserDefaults, NonFiniteDoublesAreRefused)
{
    auto defaults = UserDefaults::inMemory();
    testsupport::CapturedConsole console;
    EXPECT_FALSE(defaults->set("scale", std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(defaults->doubleForKey("scale"));
    EXPECT_TRUE(console.contains("scale"));
}

TEST(UserDefaults, FourReadersAgainstOneWriter)
{
    testsupport::TemporaryDirectory dir;
    UserDefaults defaults(dir / "UserDefaults.json");
    EXPECT_EQ(runDefaultsRace(defaults), 0);
    // Opened while the first store is still alive, so the last count must already be in the file.
    EXPECT_EQ(UserDefaults(dir / "UserDefaults.json").integerForKey("count"), 49);
}
