// Reading stored files that may be anything but the file we wrote, the JSON depth guard, and the
// one-instance lock of a support folder.
#include "platform/FileSystem.h"
#include "platform/InstanceLock.h"
#include "platform/StoredFile.h"

#include "testsupport/AppFixtures.h"
#include "testsupport/DiskFull.h"
#include "testsupport/FileContents.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Kavro::StoredFileError;
using Problem = Kavro::StoredFileError::Problem;

using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Arrays nested `depth` deep with nothing inside: nested(2) is "[[]]".
std::string nested(int depth) { return std::string(std::size_t(depth), '[') + std::string(std::size_t(depth), ']'); }

}  // namespace

// Each row reads one path with a limit of 100 bytes and `app` as the only permitted folder, and
// expects either exact contents or one particular problem. Links are judged by where they lead, so
// a link is fine inside `app` and refused once its target lies outside.
TEST(StoredFile, OnlyRegularFilesOfBoundedSizeInsideTheAppFoldersAreRead)
{
    testsupport::TemporaryDirectory dir;
    const fs::path app = dir / "app";
    fs::create_directories(app / "inner");
    writeFile(app / "inner" / "real.json", "[1]");
    writeFile(dir / "outside.json", "[2]");
    fs::create_symlink(app / "inner" / "real.json", app / "inside-link.json");
    fs::create_symlink(dir / "outside.json", app / "outside-link.json");
    fs::create_symlink("/dev/zero", app / "zero.json");
    // Nothing ever opens the writing end, so a plain blocking open for reading would hang here
    // instead of failing; the kind of file has to be found out without waiting for a writer.
    ASSERT_EQ(::mkfifo((app / "fifo.json").c_str(), 0600), 0);
    // The two sides of the limit: 101 bytes are refused as too large, 100 are read in full.
    writeFile(app / "big.json", std::string(101, ' '));
    writeFile(app / "edge.json", std::string(100, ' '));

    struct Row {
        const char* why;
        fs::path file;
        std::optional<Problem> problem;  // none: read
        std::string contents = {};
    };
    const std::vector<Row> rows = {
        {"a regular file", app / "inner" / "real.json", std::nullopt, "[1]"},
        {"a link within the app's folders", app / "inside-link.json", std::nullopt, "[1]"},
        {"exactly the size limit", app / "edge.json", std::nullopt, std::string(100, ' ')},
        {"one byte past the size limit", app / "big.json", Problem::tooLarge},
        {"a FIFO, which would block a reader for ever", app / "fifo.json", Problem::notRegular},
        {"a link to a device that never ends", app / "zero.json", Problem::notRegular},
        {"a folder", app / "inner", Problem::notRegular},
        {"a link out of the app's folders", app / "outside-link.json", Problem::outsideFolders},
        {"nothing there", app / "absent.json", Problem::missing},
    };
    for (const Row& row : rows) {
        try {
            const QByteArray bytes = Kavro::readStoredFile(row.file, 100, {app});
            EXPECT_FALSE(row.problem) << row.why << ": read";
            EXPECT_EQ(bytes.toStdString(), row.contents) << row.why;
        } catch (const StoredFileError& error) {
            // Must be an ASSERT: the next line dereferences the optional, which is empty for a row
            // that expected a successful read.
            ASSERT_TRUE(row.problem) << row.why << ": " << error.what();
            EXPECT_EQ(error.problem(), *row.problem) << row.why << ": " << error.what();
            // The message has to name the path the caller asked for, even where the trouble lies
            // with the target of a link.
            EXPECT_NE(std::string(error.what()).find(row.file.string()), std::string::npos) << row.why;
        }
    }
    EXPECT_EQ(Kavro::readStoredFile(app / "outside-link.json", 100).toStdString(), "[2]")
        << "without folders to keep to, links are followed anywhere";
}

TEST(StoredFile, JsonDepthIsCountedOutsideStrings)
{
    const int limit = Kavro::maximumStoredJsonDepth;
    struct Row {
        const char* why;
        std::string text;
        bool tooDeep;
    };
    // The mixed row opens `limit` arrays and one object, so its depth is limit + 1 although
    // neither kind alone passes the limit. In the string row the depth stays 1: the escaped quote
    // does not end the string, so the three brackets after it do not count either.
    const std::vector<Row> rows = {
        {"arrays at the limit", nested(limit), false},
        {"arrays one past the limit", nested(limit + 1), true},
        {"objects and arrays mixed past the limit",
         std::string(std::size_t(limit), '[') + "{\"a\":1}" + std::string(std::size_t(limit), ']'), true},
        {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\\\"[[[\"]", false},
        {"a hundred thousand levels", nested(100'000), true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Kavro::jsonNestedDeeperThan(row.text), row.tooDeep) << row.why;
}

// A file replaced whole or not at all: every way a write can fail leaves the old file as it was,
// with no new file beside it, and says why.
TEST(StoredFile, AWriteThatFailsAtAnyStepLeavesTheOldFileAsItWas)
{
    // An empty `diskFillsAt` leaves the disk unlimited. `readBackRefuses` makes the check of the
    // written bytes throw.
    struct Row {
        const char* why;
        std::size_t size;                    // of the new contents
        std::optional<std::uint64_t> diskFillsAt;
        std::int64_t maximumSize;
        bool readBackRefuses;
        std::string reason;                  // part of the error's reason; empty when it succeeds
    };
    // 1,048,576 bytes, well above the largest row's 204,800, so the size limit plays no part in
    // the rows about the disk or the check.
    constexpr std::int64_t roomy = 1 << 20;
    const Row rows[] = {
        // Fits Qt's write buffer: the disk is full only when the buffer is flushed, which the
        // commit of a save file does on its own and then renames the partial file into place.
        {"the disk fills up in the flush", 12 * 1024, 8 * 1024, roomy, false, "File too large"},
        {"the disk fills up in a write", 200 * 1024, 64 * 1024, roomy, false, "File too large"},
        {"the disk is full", 10, 0, roomy, false, "File too large"},
        {"the disk fills up exactly", 12 * 1024, 12 * 1024, roomy, false, ""},
        {"larger than the file may be", 1025, std::nullopt, 1024, false, "1025 bytes, larger than the 1024 bytes"},
        {"as large as the file may be", 1024, std::nullopt, 1024, false, ""},
        {"the new file does not pass its check", 100, std::nullopt, roomy, true, "not what was written"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // A fresh folder for each row, so the count of its entries at the end sees only what this
        // row's write left.
        testsupport::TemporaryDirectory dir;
        const fs::path file = dir / "kept.json";
        const std::string old = "{\"old\": true}";
        writeFile(file, old);
        const QByteArray bytes(qsizetype(row.size), 'x');
        std::string reason;
        {
            // Limited to this block, and set up after the old file was written, so neither that
            // preparation nor the reads further down belong to the simulated full disk.
            std::optional<testsupport::DiskFillsAt> disk;
            if (row.diskFillsAt)
                disk.emplace(*row.diskFillsAt);
            try {
                // The check gets the new contents as read back. What it throws must come out as a
                // StoredFileWriteError carrying the same text, with the old file still in place,
                // so the check has to run before the new file takes over the name.
                Kavro::writeStoredFile(file, bytes, row.maximumSize, [&](const QByteArray& readBack) {
                    EXPECT_EQ(readBack, bytes);
                    if (row.readBackRefuses)
                        throw std::runtime_error("not what was written");
                });
            } catch (const Kavro::StoredFileWriteError& error) {
                reason = error.reason();
                EXPECT_NE(std::string(error.what()).find(file.string()), std::string::npos) << error.what();
            }
        }
        // Success needs a branch of its own: searching for an empty string finds it in any reason,
        // so the partial match below would accept an error here.
        if (row.reason.empty()) {
            EXPECT_EQ(reason, "");
            EXPECT_EQ(readFile(file), bytes.toStdString());
        } else {
            EXPECT_NE(reason.find(row.reason), std::string::npos) << reason;
            EXPECT_EQ(readFile(file), old);
        }
        // Only kept.json may remain; a partial file left by a failed write would make the count 2.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "nothing left beside it";
    }
}

TEST(StoredFile, AWriteGoesThroughALinkAndNeverReplacesAFolder)
{
    testsupport::TemporaryDirectory dir;
    testsupport::TemporaryDirectory elsewhere;
    writeFile(elsewhere / "kept.json", "old");
    fs::create_symlink(elsewhere / "kept.json", dir / "kept.json");
    // Renaming a new file onto the link's own name would turn the link into a regular file and
    // leave the target at "old". The two checks below rule out both.
    Kavro::writeStoredFile(dir / "kept.json", "new", 100);
    EXPECT_TRUE(fs::is_symlink(dir / "kept.json"));
    EXPECT_EQ(readFile(elsewhere / "kept.json"), "new");

    fs::create_directories(dir / "folder/inside");
    // Three bytes are far below the limit of 100, so the refusal is about the folder and not the
    // size. The subfolder shows that its contents survive too.
    EXPECT_THROW(Kavro::writeStoredFile(dir / "folder", "new", 100), Kavro::StoredFileWriteError);
    EXPECT_TRUE(fs::is_directory(dir / "folder/inside"));
}

TEST(InstanceLock, OneHolderPerFolderAndStaleLocksAreTakenOver)
{
    testsupport::TemporaryDirectory dir;
    const fs::path folder = dir / "support";

    // A lock file left behind by an earlier run that ended is no lock.
    fs::create_directories(folder);
    // Neither the file's existence nor the process number in it counts as a lock, so the next call
    // must succeed.
    writeFile(folder / Kavro::InstanceLock::fileName, "99999999\n");
    auto first = Kavro::InstanceLock::acquire(folder);
    ASSERT_TRUE(first);
    // Refused within the same process too: a second acquire does not share the lock that `first`
    // holds.
    EXPECT_FALSE(Kavro::InstanceLock::acquire(folder)) << "the folder is held";
    first.reset();
    auto again = Kavro::InstanceLock::acquire(folder);
    ASSERT_TRUE(again) << "released with its holder";
    again.reset();

    // Another process holds it, then dies by SIGKILL: its lock goes with it.
    QProcess holder;
    // The script takes an flock on the very file InstanceLock uses and prints only once it has it.
    // Opening with 'a' keeps the contents, and the long sleep keeps the file open, and with it the
    // lock, until the process is killed.
    holder.start("python3", {"-c",
                             "import fcntl, sys, time\n"
                             "f = open(sys.argv[1], 'a')\n"
                             "fcntl.flock(f, fcntl.LOCK_EX)\n"
                             "print('locked', flush=True)\n"
                             "time.sleep(600)\n",
                             QString::fromStdString((folder / Kavro::InstanceLock::fileName).string())});
    // Without waiting for that line, the acquire below could run before the script has its lock
    // and wrongly succeed.
    ASSERT_TRUE(holder.waitForReadyRead(60'000));
    ASSERT_EQ(holder.readAllStandardOutput().trimmed(), "locked");
    EXPECT_FALSE(Kavro::InstanceLock::acquire(folder)) << "held by a live process";
    holder.kill();
    // The kernel drops the lock when the process ends, not when the signal is sent, so the end has
    // to be awaited before trying again.
    ASSERT_TRUE(holder.waitForFinished(60'000));
    EXPECT_TRUE(Kavro::InstanceLock::acquire(folder)) << "the dead process's lock is taken over";
}

// The lock holds the folder whatever becomes of its file, and never writes through what was put
// at the file's name.
TEST(InstanceLock, TheLockHoldsItsNameAndWritesOnlyAFileOfItsOwn)
{
    // `plant` puts something at the lock file's name before the first acquire. `victim` is a file
    // elsewhere whose contents must survive, whatever links lead to it.
    struct Row {
        const char* why;
        std::function<void(const fs::path& lock, const fs::path& victim)> plant;
        bool starts;  // else refused with an error naming the lock file
    };
    const Row rows[] = {
        {"a hard link to another file",
         [](const fs::path& lock, const fs::path& victim) { fs::create_hard_link(victim, lock); }, true},
        {"a symbolic link to another file",
         [](const fs::path& lock, const fs::path& victim) { fs::create_symlink(victim, lock); }, true},
        {"a FIFO", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, true},
        {"another user's file",
         [](const fs::path& lock, const fs::path&) {
             writeFile(lock, "1\n");
             // Only root can give a file away; elsewhere the row checks an own file is kept.
             if (::geteuid() == 0) {
                 // As root, the file now belongs to a different user, and the owner check after
                 // acquire requires one of our own at that name.
                 ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
             }
         },
         true},
        {"a folder", [](const fs::path& lock, const fs::path&) { fs::create_directories(lock / "inside"); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        testsupport::TemporaryDirectory dir;
        const fs::path folder = dir / "support";
        const fs::path lockFile = folder / Kavro::InstanceLock::fileName;
        fs::create_directories(folder);
        writeFile(dir / "victim", "precious");
        row.plant(lockFile, dir / "victim");
        if (!row.starts) {
            // A folder at the lock's name is an error and throws, unlike a lock held by someone
            // else, which gives an empty result.
            try {
                Kavro::InstanceLock::acquire(folder);
                ADD_FAILURE() << "started";
            } catch (const Kavro::FileSystemError& error) {
                EXPECT_NE(std::string(error.what()).find(lockFile.string()), std::string::npos) << error.what();
            }
            continue;
        }
        auto lock = Kavro::InstanceLock::acquire(folder);
        ASSERT_TRUE(lock);
        EXPECT_TRUE(lock->holdsItsName());
        // Writing the process number through either kind of link would have overwritten this text.
        EXPECT_EQ(readFile(dir / "victim"), "precious");
        struct stat info;
        // lstat looks at the name itself: with stat, a symbolic link left in place would pass as
        // the regular file it leads to. A link count of 1 likewise rules out a hard link shared
        // with the victim.
        ASSERT_EQ(::lstat(lockFile.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == ::geteuid());
        // The whole contents are compared, so nothing of an earlier text such as "1\n" may remain.
        EXPECT_EQ(readFile(lockFile), std::to_string(::getpid()) + "\n");
        EXPECT_FALSE(Kavro::InstanceLock::acquire(folder));
    }
}

TEST(InstanceLock, ALockFileDeletedOrReplacedWhileHeldIsNoticedAndKeepsTheFolder)
{
    struct Row {
        const char* why;
        std::function<void(const fs::path& lock)> spoil;
    };
    const Row rows[] = {
        {"deleted", [](const fs::path& lock) { fs::remove(lock); }},
        {"replaced by another file",
         [](const fs::path& lock) {
             // The rename puts a different file at the name in one step, while the lock taken
             // earlier stays with the file that was there before.
             writeFile(lock.string() + ".other", "");
             fs::rename(lock.string() + ".other", lock);
         }},
        {"given a second name", [](const fs::path& lock) { fs::create_hard_link(lock, lock.string() + ".twin"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        testsupport::TemporaryDirectory dir;
        const fs::path folder = dir / "support";
        // The support folder does not exist yet, so acquire has to create it.
        auto first = Kavro::InstanceLock::acquire(folder);
        ASSERT_TRUE(first);
        // Done while `first` is alive. holdsItsName() must then look at the disk afresh, since it
        // was the name that changed and not the lock object.
        row.spoil(folder / Kavro::InstanceLock::fileName);
        EXPECT_FALSE(first->holdsItsName());
        // A lock on the file alone would not be enough: after a deletion or replacement, a
        // newcomer would open a different file and lock that without conflict. The refusal has to
        // come from something that outlasts the file's name.
        EXPECT_FALSE(Kavro::InstanceLock::acquire(folder)) << "a second instance still finds the folder held";
        // Released before the last attempt, which shows that the spoiled name does not block the
        // folder for good.
        first.reset();
        EXPECT_TRUE(Kavro::InstanceLock::acquire(folder)) << "and takes it once the first has gone";
    }
}

// Users move the support folder to another disk and leave a link in its place.
TEST(InstanceLock, ALinkedFolderIsLockedAsTheFolder)
{
    testsupport::TemporaryDirectory dir;
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "support");
    auto lock = Kavro::InstanceLock::acquire(dir / "support");
    ASSERT_TRUE(lock);
    // Looked up by the real path: the lock file must land in the folder the link leads to, where
    // an instance started with that path would look for it.
    EXPECT_TRUE(fs::is_regular_file(dir / "elsewhere" / Kavro::InstanceLock::fileName));
    EXPECT_FALSE(Kavro::InstanceLock::acquire(dir / "elsewhere")) << "the same folder by its real name";
}
