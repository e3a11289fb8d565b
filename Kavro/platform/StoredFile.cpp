#include "platform/StoredFile.h"

#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace Kavro {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(StoredFileError::Problem problem, const fs::path& file, const std::string& reason)
{
    throw StoredFileError(problem, file, reason);
}

bool isInside(const fs::path& location, const fs::path& folder)
{
    std::error_code error;
    const fs::path realFolder = fs::weakly_canonical(folder, error);
    if (error)
        return false;
    auto inner = location.begin();
    for (auto part = realFolder.begin(); part != realFolder.end(); ++part, ++inner) {
        if (part->empty())
            continue;  // the empty last part of a path that ends in "/"
        if (inner == location.end() || *inner != *part)
            return false;
    }
    return true;
}

struct Descriptor {
    int value;
    ~Descriptor() { ::close(value); }
};

}  // namespace

StoredFileError::StoredFileError(Problem problem, const fs::path& file, const std::string& reason)
    : std::runtime_error(file.string() + ": " + reason), problem_(problem), reason_(reason)
{
}

QByteArray readStoredFile(const fs::path& file, std::int64_t maximumSize, const std::vector<fs::path>& allowedFolders)
{
    using Problem = StoredFileError::Problem;
    // Look before opening: opening some devices has effects of its own.
    struct stat info;
    if (::stat(file.c_str(), &info) != 0) {
        const int code = errno;
        fail(code == ENOENT || code == ENOTDIR ? Problem::missing : Problem::unreadable, file, std::strerror(code));
    }
    if (!S_ISREG(info.st_mode))
        fail(Problem::notRegular, file, "not a regular file");
    if (!allowedFolders.empty()) {
        std::error_code error;
        const fs::path location = fs::canonical(file, error);
        if (error)
            fail(Problem::unreadable, file, error.message());
        bool inside = false;
        for (const fs::path& folder : allowedFolders)
            inside = inside || isInside(location, folder);
        if (!inside)
            fail(Problem::outsideFolders, file, "leads outside the app's folders, to " + location.string());
    }

    // O_NONBLOCK: should a FIFO have taken the file's place meanwhile, the open does not wait for a writer.
    const int opened = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (opened < 0)
        fail(Problem::unreadable, file, std::strerror(errno));
    const Descriptor descriptor{opened};
    if (::fstat(descriptor.value, &info) != 0)
        fail(Problem::unreadable, file, std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        fail(Problem::notRegular, file, "not a regular file");
    const auto tooLarge = [&] { fail(Problem::tooLarge, file, "larger than " + std::to_string(maximumSize) + " bytes"); };
    if (info.st_size > maximumSize)
        tooLarge();

    QByteArray bytes;
    bytes.resize(qsizetype(info.st_size));
    qsizetype filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            // The file may have grown since fstat; read on, within the bound.
            if (bytes.size() > maximumSize)
                tooLarge();
            bytes.resize(std::min<qsizetype>(bytes.size() + 65536, qsizetype(maximumSize) + 1));
        }
        const ssize_t count = ::read(descriptor.value, bytes.data() + filled, std::size_t(bytes.size() - filled));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            fail(Problem::unreadable, file, std::strerror(errno));
        }
        if (count == 0)
            break;
        filled += count;
    }
    if (filled > maximumSize)
        tooLarge();
    bytes.resize(filled);
    return bytes;
}

StoredFileWriteError::StoredFileWriteError(const fs::path& file, const std::string& reason)
    : std::runtime_error("Could not write " + file.string() + ": " + reason), reason_(reason)
{
}

namespace {

// The new file as it now reads, through a descriptor of its own: the save file is open for
// writing only, and may have no name yet. Nothing where /proc is not mounted.
std::optional<QByteArray> readBackNewFile(int writtenDescriptor, qsizetype expectedSize)
{
    const std::string self = "/proc/self/fd/" + std::to_string(writtenDescriptor);
    const int opened = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened < 0 && errno == ENOENT)
        return std::nullopt;
    if (opened < 0)
        throw std::runtime_error(std::string("cannot read the new file back: ") + std::strerror(errno));
    const Descriptor descriptor{opened};
    QByteArray bytes(expectedSize + 1, Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < bytes.size()) {
        const ssize_t count = ::read(descriptor.value, bytes.data() + filled, std::size_t(bytes.size() - filled));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            throw std::runtime_error(std::string("cannot read the new file back: ") + std::strerror(errno));
        if (count == 0)
            break;
        filled += count;
    }
    bytes.truncate(filled);
    return bytes;
}

}  // namespace

void writeStoredFile(const fs::path& file, const QByteArray& bytes, std::int64_t maximumSize,
                     const std::function<void(const QByteArray& readBack)>& checkReadBack)
{
    if (bytes.size() > maximumSize)
        throw StoredFileWriteError(file, std::to_string(bytes.size()) + " bytes, larger than the "
                                             + std::to_string(maximumSize) + " bytes this file may hold");
    QSaveFile out(QString::fromStdString(file.string()));
    const auto fail = [&](const std::string& reason) {
        out.cancelWriting();
        throw StoredFileWriteError(file, reason);
    };
    const auto qtReason = [&] { return out.errorString().toStdString(); };
    if (!out.open(QIODevice::WriteOnly))
        fail(qtReason());
    // The bytes go straight to the new file's descriptor, each write checked: through the save
    // file's buffer, data that fits the buffer would reach the disk only in the flush inside
    // commit(), which renames a partial file into place when that flush fails (a full disk). The
    // sync makes the disk report what it could not store before anything is renamed.
    for (qsizetype written = 0; written < bytes.size();) {
        const ssize_t count = ::write(out.handle(), bytes.constData() + written, std::size_t(bytes.size() - written));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            fail(count < 0 ? std::strerror(errno) : "nothing could be written");
        written += count;
    }
    if (!out.flush() || out.error() != QFileDevice::NoError)
        fail(qtReason());
    if (::fsync(out.handle()) != 0 && errno != EINVAL && errno != EROFS)
        fail(std::strerror(errno));
    try {
        const std::optional<QByteArray> readBack = readBackNewFile(out.handle(), bytes.size());
        if (readBack && *readBack != bytes)
            throw std::runtime_error("the new file does not read back as written");
        if (checkReadBack)
            checkReadBack(readBack ? *readBack : bytes);
    } catch (const std::exception& error) {
        fail(error.what());
    }
    if (out.error() != QFileDevice::NoError)
        fail(qtReason());
    if (!out.commit() || out.error() != QFileDevice::NoError)
        throw StoredFileWriteError(file, qtReason());
}

bool jsonNestedDeeperThan(std::string_view text, int limit)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace Kavro
