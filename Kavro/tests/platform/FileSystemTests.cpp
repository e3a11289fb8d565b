/*
 * Checks the file helpers on real temporary folders, above all what they must leave alone. Moving
 * refuses an occupied target, while replacing is meant to overwrite one. Removal takes symbolic
 * links themselves and never what they point to, and cleaning leftovers stays below its base
 * folder. Failures arrive as FileSystemError, and most tests then look at the disk to see that
 * nothing was lost.
 */
#include "platform/FileSystem.h"
#include "platform/Leftovers.h"

#include "testsupport/FileContents.h"
#include "testsupport/ModelFolder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace Kavro;

using testsupport::writeFile;

TEST(FileSystem, NameHelpers)
{
    EXPECT_EQ(join("/a/b", "sd-models"), fs::path("/a/b/sd-models"));
    EXPECT_EQ(parent("/a/b/Model_split.zip"), fs::path("/a/b"));
    // A trailing slash does not count as a component of its own; parent_path of the standard
    // library would give "/a/b" here.
    EXPECT_EQ(parent("/a/b/"), fs::path("/a"));
    EXPECT_EQ(lastComponentWithoutExtension("/a/b/Model_split.zip"), "Model_split");
    EXPECT_EQ(lastComponentWithoutExtension("/a/b/folder/"), "folder");
}

TEST(FileSystem, ItemExistsSeesDanglingLinks)
{
    testsupport::TemporaryDirectory dir;
    fs::create_symlink(dir / "missing", dir / "dangling");
    // fs::exists follows the link and would say no, although the name is taken.
    EXPECT_TRUE(itemExists(dir / "dangling"));
    EXPECT_FALSE(itemExists(dir / "missing"));
}

TEST(FileSystem, CreateDirectoryAcceptsFoldersRefusesFiles)
{
    testsupport::TemporaryDirectory dir;
    createDirectory(dir / "a/b/c");
    EXPECT_NO_THROW(createDirectory(dir / "a/b/c"));
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));

    writeFile(dir / "file", "x");
    // Caught by hand, not with EXPECT_THROW, because the message must also name the path that
    // failed.
    try {
        createDirectory(dir / "file");
        FAIL() << "a file is not a folder";
    } catch (const FileSystemError& error) {
        EXPECT_NE(std::string(error.what()).find((dir / "file").string()), std::string::npos) << error.what();
    }

    // Users move large folders to other disks and leave a link behind.
    fs::create_directory_symlink(dir / "a", dir / "moved");
    // A link to a folder counts as the folder, and what is made through it lands in the target:
    // moved/d appears as a/d.
    EXPECT_NO_THROW(createDirectory(dir / "moved"));
    EXPECT_NO_THROW(createDirectory(dir / "moved/d"));
    EXPECT_TRUE(fs::is_directory(dir / "a/d"));
    fs::create_symlink(dir / "file", dir / "to-file");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // A link is no better than what it leads to: one to a file or to nothing is refused.
    EXPECT_THROW(createDirectory(dir / "to-file"), FileSystemError);
    EXPECT_THROW(createDirectory(dir / "dangling"), FileSystemError);
}

TEST(FileSystem, MoveNeverReplaces)
{
    struct Case {
        const char* why;
        bool targetIsFolder;
    };
    for (const Case& c : {Case{"onto a file", false}, Case{"onto a folder", true}}) {
        testsupport::TemporaryDirectory dir;
        fs::create_directory(dir / "from");
        writeFile(dir / "from/inside", "x");
        // The empty folder is the telling case: a plain POSIX rename would replace it without an
        // error.
        if (c.targetIsFolder)
            fs::create_directory(dir / "to");
        else
            writeFile(dir / "to", "keep");
        EXPECT_THROW(moveItem(dir / "from", dir / "to"), FileSystemError) << c.why;
        EXPECT_TRUE(fs::exists(dir / "from/inside")) << c.why;
        EXPECT_FALSE(fs::exists(dir / "to/inside")) << c.why;
    }

    testsupport::TemporaryDirectory dir;
    fs::create_directory(dir / "from");
    moveItem(dir / "from", dir / "to");
    EXPECT_TRUE(fs::is_directory(dir / "to"));
    EXPECT_FALSE(itemExists(dir / "from"));
}

TEST(FileSystem, ReplaceSwapsAtomically)
{
    testsupport::TemporaryDirectory dir;
    writeFile(dir / "new", "new");
    writeFile(dir / "old", "old");
    replaceItem(dir / "new", dir / "old");
    std::ifstream in(dir / "old");
    std::string contents((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(contents, "new");
    EXPECT_FALSE(itemExists(dir / "new"));
    // A missing source is an error.
    EXPECT_THROW(replaceItem(dir / "gone", dir / "old"), FileSystemError);
}

TEST(FileSystem, RemoveItemNeverFollowsLinks)
{
    testsupport::TemporaryDirectory dir;
    fs::create_directories(dir / "outside");
    writeFile(dir / "outside/precious", "x");
    fs::create_directories(dir / "model/sub");
    writeFile(dir / "model/sub/weights", "x");
    // Both kinds of link sit inside the tree, so the recursive removal meets them on its way.
    fs::create_directory_symlink(dir / "outside", dir / "model/controlnet");
    fs::create_symlink(dir / "outside/precious", dir / "model/file-link");

    removeItemIfExists(dir / "model");
    EXPECT_FALSE(itemExists(dir / "model"));
    EXPECT_TRUE(fs::exists(dir / "outside/precious"));

    // A link given directly is removed itself, not its target.
    fs::create_directory_symlink(dir / "outside", dir / "link");
    removeItemIfExists(dir / "link");
    EXPECT_FALSE(itemExists(dir / "link"));
    EXPECT_TRUE(fs::exists(dir / "outside/precious"));

    // Nothing to remove is not an error.
    EXPECT_NO_THROW(removeItemIfExists(dir / "nothing-here"));
}

// The folder to clean lies below the base: a part that climbs out of it, or starts again at the
// root, cleans nothing.
TEST(Leftovers, AFolderOutsideTheBaseIsNeverCleaned)
{
    testsupport::TemporaryDirectory dir;
    fs::create_directories(dir / "base" / "inner");
    fs::create_directories(dir / "other");
    testsupport::writeFile(dir / "base" / "inner" / "x.part", "ours");
    // Accepts every name, so only the check on the path can save the file in the other folder.
    const auto everything = [](std::string_view, bool) { return true; };
    // The second path goes down before it climbs out, so a look at its first part would not catch
    // it. The third is absolute, and joining it to the base with / would drop the base.
    for (const fs::path& relative : {fs::path("../other"), fs::path("inner/../../other"), dir / "other"}) {
        // Written anew for each path, so that one failure does not carry over to the next.
        testsupport::writeFile(dir / "other" / "x.part", "theirs");
        Kavro::removeLeftovers(dir / "base", relative, everything, "removed ", "failed ");
        EXPECT_TRUE(fs::exists(dir / "other" / "x.part")) << relative;
    }
    // The same call with a folder below the base does remove its file, which shows that the
    // refusals above came from the paths.
    Kavro::removeLeftovers(dir / "base", "inner", everything, "removed ", "failed ");
    EXPECT_FALSE(fs::exists(dir / "base" / "inner" / "x.part"));
}
