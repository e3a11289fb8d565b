#pragma once

// Reading and writing the files the app keeps (defaults, gallery, saved images). Whatever sits at
// a stored path may be something else than the file we wrote: a FIFO would block a read for ever, a
// device would never end. Reads here take only regular files of a bounded size and never wait on
// what they open. Links are followed; a caller may keep them to folders of its choosing. Writes
// replace a file whole or not at all.

#include <QByteArray>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Kavro {

class StoredFileError : public std::runtime_error {
public:
    enum class Problem {
        missing,        // nothing at the path (or a dangling link)
        notRegular,     // a folder, FIFO, device or socket
        outsideFolders, // a link that leads out of the allowed folders
        tooLarge,
        unreadable,     // the system refused or failed the read
    };

    StoredFileError(Problem problem, const std::filesystem::path& file, const std::string& reason);

    Problem problem() const { return problem_; }
    // Why, without the path: "not a regular file", "larger than 65536 bytes"...
    const std::string& reason() const { return reason_; }

private:
    Problem problem_;
    std::string reason_;
};

// The whole file at `file`: a regular file (once links are followed) of at most `maximumSize`
// bytes. With `allowedFolders`, the file's real location must lie inside one of them. Throws
// StoredFileError.
QByteArray readStoredFile(const std::filesystem::path& file, std::int64_t maximumSize,
                          const std::vector<std::filesystem::path>& allowedFolders = {});

class StoredFileWriteError : public std::runtime_error {
public:
    StoredFileWriteError(const std::filesystem::path& file, const std::string& reason);

    // Why, without the path: "No space left on device", "larger than 65536 bytes"...
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

// Replaces the file at `file` (through a link there, as the reads follow it) with `bytes`: the
// bytes go to a new file beside it, every step of the write is checked (each write, the flush,
// the sync, the error state before and after the rename), and only a complete file is renamed
// into place. On any failure the old file stays as it was and StoredFileWriteError is thrown.
// Bytes over `maximumSize` are refused before anything is written: the reads of the same file
// take no more, so the app never writes what it would set aside at the next start.
// `checkReadBack`, when given, receives the new file's bytes as read back from it before the
// rename and throws (any exception) to keep the old file.
void writeStoredFile(const std::filesystem::path& file, const QByteArray& bytes, std::int64_t maximumSize,
                     const std::function<void(const QByteArray& readBack)>& checkReadBack = {});

// JSON the app reads from its own files nests no deeper than this; deeper text is refused before
// it is parsed, so nothing recursive (copying, writing out) ever meets it.
inline constexpr int maximumStoredJsonDepth = 256;

// True when arrays and objects in the text nest deeper than `limit` (strings are skipped).
bool jsonNestedDeeperThan(std::string_view text, int limit = maximumStoredJsonDepth);

}  // namespace Kavro
