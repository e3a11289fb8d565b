/*
 * Checks ZIP extraction as all or nothing: an archive either unpacks completely or throws an error
 * with a reason and leaves the disk as it was. Archives are built in memory with chosen faults,
 * written to a temporary folder and extracted into a staging folder. Snapshots taken before and
 * after, or a check for an empty folder, show that a refusal was rolled back. The last tests take
 * archives from Python's writer and compare the outcome with the unzip tool.
 */
#include "platform/ZipArchive.h"

#include "testsupport/FileContents.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/ZipFixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using Kavro::ZipArchiveError;
using Reason = Kavro::ZipArchiveError::Reason;
using testsupport::ZipEntry;
using testsupport::zipFolder;
using testsupport::zipLink;

namespace {

using testsupport::readFile;
using testsupport::writeFile;

// Every item below `root`, links not followed: path -> "folder", "file:<contents>" or "link:<target>".
std::map<std::string, std::string> snapshot(const fs::path& root)
{
    // A sorted map, so two snapshots compare equal whatever order the folder is listed in.
    std::map<std::string, std::string> items;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), root).string();
        // Must be asked first: is_directory() follows links, so a link to a folder would be
        // recorded as a folder and a dangling one would be read as a file.
        if (it->is_symlink())
            items[relative] = "link:" + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            items[relative] = "folder";
        else
            items[relative] = "file:" + readFile(it->path());
    }
    return items;
}

// Turns the expected exception into a value the tables can compare. Another kind of exception
// passes through and fails the test. If nothing is thrown, the failure is recorded here and
// readFailed is returned, a reason no test in these tables expects.
Reason extractionFailure(const fs::path& archive, const fs::path& destination)
{
    try {
        Kavro::ZipArchive::extractAll(archive, destination);
    } catch (const ZipArchiveError& error) {
        return error.reason();
    }
    ADD_FAILURE() << "extraction succeeded";
    return Reason::readFailed;
}

class ZipArchiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The archive is not created here; each test writes its own.
        fs::create_directories(destination);
        fs::create_directories(outside);
    }

    // Declared first because the paths below are built from it, and members are initialised in
    // order of declaration.
    testsupport::TemporaryDirectory temporary;
    fs::path archive = temporary / "model.zip";
    fs::path destination = temporary / "staging";
    fs::path outside = temporary / "outside";
};

TEST_F(ZipArchiveTest, ExtractsFilesFoldersAndNamesInBothEncodings)
{
    // Long and repetitive, so the deflated entry is far smaller than what it must unpack to.
    const std::string text(100000, 't');
    testsupport::writeZipArchive(archive, {
        zipFolder("m/"),
        {.name = "m/stored.bin", .data = std::string("\0\1\2\3", 4)},
        {.name = "m/sub/deflated.txt", .data = text, .deflate = true},  // folder only implied
        {.name = "m/caf\x82", .data = "cp437"},                          // no UTF-8 flag: code page 437
        {.name = "m/\xc3\xbc.txt", .data = "utf8", .utf8Name = true},
        {.name = "m/empty", .data = "", .unixMode = 0},                   // MS-DOS entry
    }, /*zip64EndRecord=*/true);

    Kavro::ZipArchive::extractAll(archive, destination);

    // The whole tree is compared, so a missing or extra item fails too. Byte 0x82 is é in code
    // page 437 and must arrive as the UTF-8 bytes c3 a9. The entry with mode 0 carries no Unix
    // file type and still has to become a regular file.
    EXPECT_EQ(snapshot(destination), (std::map<std::string, std::string>{
        {"m", "folder"},
        {"m/stored.bin", "file:" + std::string("\0\1\2\3", 4)},
        {"m/sub", "folder"},
        {"m/sub/deflated.txt", "file:" + text},
        {"m/caf\xc3\xa9", "file:cp437"},
        {"m/\xc3\xbc.txt", "file:utf8"},
        {"m/empty", "file:"},
    }));
}

// A folder that already exists is no conflict, unlike an existing file, and what it holds besides
// the archive's entries stays.
TEST_F(ZipArchiveTest, ReusesExistingFolders)
{
    fs::create_directories(destination / "m" / "sub");
    writeFile(destination / "m" / "kept", "kept");
    testsupport::writeZipArchive(archive, {zipFolder("m/"), {.name = "m/sub/new", .data = "new"}});

    Kavro::ZipArchive::extractAll(archive, destination);

    EXPECT_EQ(readFile(destination / "m" / "sub" / "new"), "new");
    EXPECT_EQ(readFile(destination / "m" / "kept"), "kept");
}

// Each row must throw, leave the destination exactly as it was and put nothing outside it.
// Rows whose fault shows only while writing start with a good entry, so the roll-back is seen.
TEST_F(ZipArchiveTest, RefusesHostileArchivesWithoutTouchingTheDisk)
{
    const ZipEntry good{.name = "m/first.txt", .data = "first"};
    // Its true size is 5,000 bytes. The size rows declare 10 and 6,000, one on each side, so both
    // too much and too little data must be noticed.
    const std::string big(5000, 'x');
    struct Row {
        const char* why;
        std::vector<ZipEntry> entries;
        Reason expected;
        // Puts obstacles in place before extraction. The empty default lets rows without any leave
        // it out.
        std::function<void(const fs::path& destination, const fs::path& outside)> prepare = {};
    };
    // Names and types can be judged from the directory alone, while sizes and checksums show only
    // once data is unpacked. Mode 010644 has the type bits of a FIFO, 040755 those of a folder.
    // The name with a NUL is given its length of 11, as a C string would end at "m/evil". A
    // declared size of 1 << 60 is an exbibyte, which must be refused for lack of space before the
    // data is unpacked.
    const std::vector<Row> rows = {
        {"parent steps climb out", {good, {.name = "m/../../evil", .data = "x"}}, Reason::unsafeEntryName},
        {"absolute name", {{.name = "/abs", .data = "x"}}, Reason::unsafeEntryName},
        {"backslash separators", {{.name = "m\\..\\x", .data = "x"}}, Reason::unsafeEntryName},
        {"empty name", {{.name = "", .data = "x"}}, Reason::unsafeEntryName},
        {"empty component", {{.name = "m//x", .data = "x"}}, Reason::unsafeEntryName},
        {"dot component", {{.name = "m/./x", .data = "x"}}, Reason::unsafeEntryName},
        {"NUL inside a name", {good, {.name = std::string("m/evil\0.txt", 11), .data = "x"}}, Reason::unsafeEntryName},
        {"link, then a file through it",
         {zipLink("m/link", "../../outside"), {.name = "m/link/evil", .data = "x"}},
         Reason::unsupportedEntryType},
        {"device node", {{.name = "m/fifo", .data = "", .unixMode = 010644}}, Reason::unsupportedEntryType},
        {"folder entry with contents", {{.name = "m/", .data = "x", .unixMode = 040755}}, Reason::unsupportedEntryType},
        {"duplicate file", {good, good}, Reason::conflictingEntries},
        {"file where the archive has a folder", {{.name = "m", .data = "x"}, good}, Reason::conflictingEntries},
        {"encrypted entry", {good, {.name = "m/secret", .data = "x", .encrypted = true}}, Reason::encryptedEntry},
        {"understated size", {good, {.name = "m/big", .data = big, .deflate = true, .declaredSize = 10}},
         Reason::sizeMismatch},
        {"overstated size", {good, {.name = "m/big", .data = big, .deflate = true, .declaredSize = 6000}},
         Reason::sizeMismatch},
        {"flipped checksum", {good, {.name = "m/bad", .data = big, .flipChecksum = true}}, Reason::checksumMismatch},
        // libzip checks no checksum over no data; deflated, the same entry fails inside libzip.
        {"empty stored entry with a checksum", {good, {.name = "m/empty", .data = "", .flipChecksum = true}},
         Reason::checksumMismatch},
        {"declared size beyond any disk", {good, {.name = "m/huge", .data = big, .deflate = true,
                                                  .declaredSize = std::uint64_t(1) << 60}},
         Reason::insufficientSpace},
        {"a file where a folder stands", {good, {.name = "m/a", .data = "x"}}, Reason::itemInTheWay,
         [](const fs::path& d, const fs::path&) { fs::create_directories(d / "m" / "a"); }},
        {"an existing file", {good, {.name = "m/a", .data = "x"}}, Reason::itemInTheWay,
         [](const fs::path& d, const fs::path&) { fs::create_directories(d / "m"); writeFile(d / "m" / "a", "old"); }},
        {"a dangling link at the target", {good, {.name = "m/a", .data = "x"}}, Reason::itemInTheWay,
         [](const fs::path& d, const fs::path& o) { fs::create_directories(d / "m"); fs::create_symlink(o / "made", d / "m" / "a"); }},
        {"a link in place of a folder", {{.name = "m/a", .data = "x"}}, Reason::itemInTheWay,
         [](const fs::path& d, const fs::path& o) { fs::create_directory_symlink(o, d / "m"); }},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // Each row gets a fresh root, so obstacles from one row cannot affect the next. The two
        // paths below hide the fixture's members of the same name.
        testsupport::TemporaryDirectory root;
        const fs::path destination = root / "staging";
        const fs::path outside = root / "outside";
        fs::create_directories(destination);
        fs::create_directories(outside);
        if (row.prepare)
            row.prepare(destination, outside);
        testsupport::writeZipArchive(root / "model.zip", row.entries);
        // Taken after the obstacles and the archive are in place, and from the common root, so a
        // file written to "outside" shows as well as one left in the destination.
        const auto before = snapshot(root.path());

        EXPECT_EQ(extractionFailure(root / "model.zip", destination), row.expected);
        EXPECT_EQ(snapshot(root.path()), before);
    }
}

TEST_F(ZipArchiveTest, NulInANameIsFoundThroughZip64EndRecords)
{
    // Five bytes with the NUL in fourth place. Code that treats the name as a C string sees "m/a",
    // which looks harmless, so the raw directory has to be searched. The last argument adds the
    // ZIP64 end record that leads to it.
    testsupport::writeZipArchive(archive, {{.name = std::string("m/a\0b", 5), .data = "x"}}, true);
    EXPECT_EQ(extractionFailure(archive, destination), Reason::unsafeEntryName);
    EXPECT_TRUE(fs::is_empty(destination));
}

// The end record that a reader finds first may be a decoy hidden in the real one's comment; the
// directory libzip reads must be the one searched for NUL bytes.
TEST_F(ZipArchiveTest, NulInANameIsFoundBehindADecoyEndRecord)
{
    std::string bytes = testsupport::zipArchiveBytes({{.name = std::string("top/evil\0.txt", 13), .data = "x"}});
    // A complete end record of 22 bytes: the signature and 18 zeros, which declare no entries and
    // no comment.
    const std::string emptyEndRecord = std::string("PK\5\6", 4) + std::string(18, '\0');
    // The last two bytes of an end record without a comment are its comment length, low byte
    // first. Setting the low byte to 22 makes the appended record a valid comment. A search from
    // the end of the file meets the decoy first and would find an empty directory.
    bytes[bytes.size() - 2] = char(emptyEndRecord.size());  // the real record's comment holds the decoy
    writeFile(archive, bytes + emptyEndRecord);
    EXPECT_EQ(extractionFailure(archive, destination), Reason::unsafeEntryName);
    EXPECT_TRUE(fs::is_empty(destination));
}

// A path far beyond PATH_MAX is created one component at a time, and must be taken back the same
// way when a later entry is refused.
TEST_F(ZipArchiveTest, RollBackReachesPathsOfAnyDepth)
{
    // 24 components of 250 letters, each with a slash, make 6,025 characters with the "m". That is
    // past Linux's PATH_MAX of 4,096, while each component stays below the usual 255-byte limit
    // for a name.
    std::string deep = "m";
    for (int i = 0; i < 24; ++i)
        deep += "/" + std::string(250, char('a' + i));
    testsupport::writeZipArchive(archive, {
        {.name = deep + "/file", .data = "deep"},
        {.name = "m/bad", .data = "x", .flipChecksum = true},
    });
    // The deep file comes first in the archive, so it is already on disk when the bad checksum
    // turns up.
    EXPECT_EQ(extractionFailure(archive, destination), Reason::checksumMismatch);
    EXPECT_TRUE(fs::is_empty(destination));
}

TEST_F(ZipArchiveTest, ErrorNamesTheEntry)
{
    const ZipEntry first{.name = "m/first.txt", .data = "1"};
    struct Row {
        const char* why;
        std::vector<ZipEntry> entries;
        std::string subject;
    };
    // The last row's names differ as bytes, but 0x82 in code page 437 and c3 a9 in UTF-8 are both
    // é. Duplicates must therefore be looked for after decoding, and the error gives the name in
    // UTF-8.
    const std::vector<Row> rows = {
        {"unsafe name", {{.name = "m/../../evil", .data = "x"}}, "m/../../evil"},
        {"the same name twice", {first, first}, "m/first.txt"},
        {"two names that read alike", {{.name = "m/caf\xc3\xa9", .data = "1", .utf8Name = true},
                                       {.name = "m/caf\x82", .data = "2"}},
         "m/caf\xc3\xa9"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        testsupport::writeZipArchive(archive, row.entries);
        try {
            Kavro::ZipArchive::extractAll(archive, destination);
            ADD_FAILURE() << "extraction succeeded";
        } catch (const ZipArchiveError& error) {
            EXPECT_EQ(error.subject(), row.subject);
            // The message shown to people must contain the name too, not just the separate field.
            EXPECT_NE(std::string(error.what()).find(row.subject), std::string::npos);
        }
        // The rows share one destination, so this also shows that the next one starts from an
        // empty folder.
        EXPECT_TRUE(fs::is_empty(destination));
    }
}

TEST_F(ZipArchiveTest, BadInputGivesAClearErrorAndLeavesTheDestinationUnchanged)
{
    // Cutting these bytes in half loses the end record, which sits at the very end and is where
    // reading an archive begins.
    const std::string good = testsupport::zipArchiveBytes({{.name = "m/a", .data = std::string(3000, 'a')}});
    struct Row {
        const char* why;
        std::optional<std::string> archiveBytes;  // nothing: no archive file at all
        fs::path destination;
        Reason expected;
    };
    // The last row uses the archive's own path as the destination, a regular file that exists by
    // the time extraction runs. The relative one is refused because its meaning would depend on
    // the current folder.
    const std::vector<Row> rows = {
        {"not a ZIP", std::string("<html>Not found</html>"), destination, Reason::unreadableArchive},
        {"truncated", good.substr(0, good.size() / 2), destination, Reason::unreadableArchive},
        {"empty file", std::string(), destination, Reason::unreadableArchive},
        {"no entries", testsupport::zipArchiveBytes({}), destination, Reason::emptyArchive},
        {"missing archive", std::nullopt, destination, Reason::unreadableArchive},
        {"relative destination", good, "staging", Reason::relativeDestination},
        {"destination is a file", good, archive, Reason::unusableDestination},
    };
    // Gives the destination something to lose, so a clean-up that empties the folder would show.
    writeFile(destination / "kept", "kept");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // Clears the previous row's archive, which the "missing archive" row depends on. Removing
        // a file that is not there is no error.
        fs::remove(archive);
        if (row.archiveBytes)
            writeFile(archive, *row.archiveBytes);
        const auto before = snapshot(temporary.path());
        const Reason reason = extractionFailure(archive, row.destination);
        // An empty file may read as an archive with no entries; both are clear refusals.
        if (std::string(row.why) == "empty file")
            EXPECT_TRUE(reason == Reason::unreadableArchive || reason == Reason::emptyArchive);
        else
            EXPECT_EQ(reason, row.expected);
        EXPECT_EQ(snapshot(temporary.path()), before);
    }
}

}  // namespace

namespace {

// Gives back the raw status from std::system, so callers compare it with 0 for success and read
// nothing more from it. The command's output is discarded.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Writes a ZIP64 archive with python's own writer; with "corrupt", flips one byte of the last
// entry's checksum in both its local and its central header.
const char* const pythonWriter = R"(
import os, random, sys, zipfile
path, corrupt = sys.argv[1], sys.argv[2] == 'corrupt'
rng = random.Random(7)
with zipfile.ZipFile(path, 'w', allowZip64=True) as z:
    z.writestr(zipfile.ZipInfo('m/'), b'')
    for name, data, method in [
            ('m/text.txt', b'lorem ipsum ' * 20000, zipfile.ZIP_DEFLATED),
            ('m/sub/deeper/empty', b'', zipfile.ZIP_STORED),
            ('m/sub/random.bin', rng.randbytes(70000), zipfile.ZIP_STORED)]:
        info = zipfile.ZipInfo(name)
        info.compress_type = method
        with z.open(info, 'w', force_zip64=True) as f:
            f.write(data)
if corrupt:
    with zipfile.ZipFile(path) as z:
        info = z.infolist()[-1]
        local = info.header_offset + 14
    data = bytearray(open(path, 'rb').read())
    central = data.rfind(b'PK\x01\x02')
    data[local] ^= 0xff
    data[central + 16] ^= 0xff
    open(path, 'wb').write(bytes(data))
)";

// Adds archives made by an independent writer. These tests need python3 and unzip on the path, and
// the comparison needs diff.
class ZipArchiveExternalTest : public ZipArchiveTest {
protected:
    // The mode goes to the script as its second argument, where "corrupt" asks for the damage and
    // another word leaves the archive intact. It returns void because ASSERT_EQ leaves the
    // function with a plain return.
    void writeWithPython(const char* mode)
    {
        writeFile(temporary / "writer.py", pythonWriter);
        ASSERT_EQ(run("python3 " + (temporary / "writer.py").string() + " " + archive.string() + " " + mode), 0);
    }
};

TEST_F(ZipArchiveExternalTest, Zip64ArchiveMatchesUnzip)
{
    writeWithPython("good");
    const fs::path theirs = temporary / "unzip";
    // unzip creates its own target folder, so the two results stay apart.
    ASSERT_EQ(run("unzip -q -d " + theirs.string() + " " + archive.string()), 0);

    Kavro::ZipArchive::extractAll(archive, destination);

    // diff exits with 0 when both trees hold the same names and contents, including the folders
    // that are only implied by "m/sub/deeper/empty".
    EXPECT_EQ(run("diff -r " + destination.string() + " " + theirs.string()), 0);
    EXPECT_EQ(fs::file_size(destination / "m/sub/random.bin"), 70000u);
}

// The checksum is changed in the local header at offset 14 and in the central one at offset 16.
// The two copies still agree, so the fault shows only when the unpacked data is summed.
TEST_F(ZipArchiveExternalTest, FlippedChecksumFailsBothReaders)
{
    writeWithPython("corrupt");
    // Confirms first that the archive really is damaged. The -t option tests the entries without
    // writing them out.
    EXPECT_NE(run("unzip -tq " + archive.string()), 0);
    EXPECT_EQ(extractionFailure(archive, destination), Reason::checksumMismatch);
    // The damaged entry is the last, so the earlier files and folders have to be taken back.
    EXPECT_TRUE(fs::is_empty(destination));
}

}  // namespace
