#include "ZipArchive.h"

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace Kavro {

namespace {

std::string composeMessage(ZipArchiveError::Reason reason, const std::string& subject,
                           const std::string& detail)
{
    std::string message = ZipArchiveError::description(reason);
    if (!subject.empty())
        message += ": " + subject;
    if (!detail.empty())
        message += " (" + detail + ")";
    return message;
}

} // namespace

ZipArchiveError::ZipArchiveError(Reason reason, std::string subject, std::string detail)
    : std::runtime_error(composeMessage(reason, subject, detail))
    , reason_(reason)
    , subject_(std::move(subject))
{
}

const char* ZipArchiveError::description(Reason reason) noexcept
{
    switch (reason) {
    case Reason::unreadableArchive: return "The archive cannot be read";
    case Reason::emptyArchive: return "The archive holds no entries";
    case Reason::relativeDestination: return "The extraction folder must be an absolute path";
    case Reason::unusableDestination: return "The extraction folder cannot be used";
    case Reason::unsafeEntryName: return "Archive entry name is not a safe relative path";
    case Reason::encryptedEntry: return "Archive entry is encrypted";
    case Reason::unsupportedEntryType: return "Archive entry is neither a file nor a folder";
    case Reason::conflictingEntries: return "Archive entry clashes with another entry";
    case Reason::insufficientSpace: return "Not enough free space to extract the archive";
    case Reason::itemInTheWay: return "An item already exists where an archive entry goes";
    case Reason::sizeMismatch: return "Archive entry size does not match its data";
    case Reason::checksumMismatch: return "Archive entry checksum does not match its data";
    case Reason::readFailed: return "Archive entry cannot be read";
    case Reason::writeFailed: return "Archive entry cannot be written";
    case Reason::cancelled: return "The extraction was cancelled";
    }
    return "Archive extraction failed";
}

namespace ZipArchive {
namespace {

using Reason = ZipArchiveError::Reason;

// Large enough to keep syscalls off the profile, small enough to stay out of the memory budget.
constexpr std::size_t readBufferSize = 1 << 20;

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ArchiveHandle = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using EntryHandle = std::unique_ptr<zip_file_t, EntryCloser>;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes explicitly so that a deferred write error is not lost.
    int close() { return ::close(std::exchange(fd_, -1)); }
    void reset()
    {
        if (fd_ >= 0)
            ::close(std::exchange(fd_, -1));
    }

private:
    int fd_;
};

struct Entry {
    zip_uint64_t index = 0;
    std::string name;                 // as read, UTF-8
    std::vector<std::string> parts;   // path components, all of them safe
    bool isFolder = false;
    zip_uint64_t size = 0;
};

std::string joined(const std::vector<std::string>& parts, std::size_t count)
{
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        if (i)
            path += '/';
        path += parts[i];
    }
    return path;
}

// Splits a name into components, or returns nothing when the name could point anywhere but
// below the extraction folder. A trailing "/" marks a folder and is removed first.
bool splitSafeName(std::string_view name, std::vector<std::string>& parts, bool& isFolder)
{
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos)
        return false;
    isFolder = name.back() == '/';
    if (isFolder)
        name.remove_suffix(1);
    if (name.empty())
        return false;
    parts.clear();
    std::size_t start = 0;
    while (true) {
        const std::size_t end = name.find('/', start);
        const std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        parts.emplace_back(part);
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

std::string zipErrorText(zip_error_t* error) { return zip_error_strerror(error); }

// The consistency check refuses two entries whose names read alike but does not say which; opened
// without it, the archive shows them. Names are compared as libzip compares them, and the later of
// the two is named as extraction would read it.
std::string clashingEntryName(const std::filesystem::path& archive)
{
    int code = 0;
    ArchiveHandle handle(zip_open(archive.c_str(), ZIP_RDONLY, &code));
    if (!handle)
        return archive.string();
    std::set<std::string> seen;
    const zip_int64_t count = zip_get_num_entries(handle.get(), 0);
    for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(std::max<zip_int64_t>(count, 0)); ++index) {
        const char* name = zip_get_name(handle.get(), index, ZIP_FL_ENC_GUESS);
        if (name && !seen.insert(name).second) {
            const char* strict = zip_get_name(handle.get(), index, ZIP_FL_ENC_STRICT);
            return strict ? strict : name;
        }
    }
    return archive.string();
}

ArchiveHandle openArchive(const std::filesystem::path& archive)
{
    int code = 0;
    zip_t* handle = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (!handle) {
        if (code == ZIP_ER_EXISTS)
            throw ZipArchiveError(Reason::conflictingEntries, clashingEntryName(archive), "two entries share a name");
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string text = zipErrorText(&error);
        zip_error_fini(&error);
        throw ZipArchiveError(Reason::unreadableArchive, archive.string(), text);
    }
    return ArchiveHandle(handle);
}

std::uint64_t littleEndian(const unsigned char* bytes, int count)
{
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

// libzip turns a NUL inside a name into a space before any caller sees it, so NUL bytes are looked
// for in the central directory itself. Which directory that is depends on the end record chosen,
// and an archive may hide further end records in its comment, so every end record in the tail is
// followed and every directory that can be walked to its end is searched. One of them must hold
// as many entries as libzip found, or the directory libzip reads was not among those searched.
class CentralDirectoryScan {
public:
    explicit CentralDirectoryScan(const std::filesystem::path& archive)
        : file_(open(archive.c_str(), O_RDONLY | O_CLOEXEC))
    {
        struct stat info;
        if (file_.valid() && fstat(file_.get(), &info) == 0)
            size_ = std::uint64_t(info.st_size);
    }

    // Throws when a directory holds a name with a NUL, or when none matches libzip's count.
    void check(const std::filesystem::path& archive, std::uint64_t libzipCount)
    {
        if (size_ < endRecordSize)
            throw ZipArchiveError(Reason::unreadableArchive, archive.string(), "no central directory");
        const std::uint64_t tailSize = std::min<std::uint64_t>(size_, endRecordSize + 65535);
        const std::uint64_t tailStart = size_ - tailSize;
        std::vector<unsigned char> tail(tailSize);
        if (!readAt(tailStart, tail.data(), tail.size()))
            throw ZipArchiveError(Reason::unreadableArchive, archive.string(), std::strerror(errno));

        bool countMatched = false;
        std::set<std::pair<std::uint64_t, std::uint64_t>> walked;
        for (std::uint64_t at = tailSize - endRecordSize + 1; at-- > 0;) {
            if (littleEndian(&tail[at], 4) != 0x06054b50)
                continue;
            const auto directory = locate(tailStart + at, &tail[at]);
            if (!directory || !walked.insert(*directory).second)
                continue;
            const auto [offset, entries] = *directory;
            const Walk walk = walkFrom(offset, entries);
            if (walk.nameWithNul)
                throw ZipArchiveError(Reason::unsafeEntryName, *walk.nameWithNul);
            if (walk.complete && entries == libzipCount)
                countMatched = true;
        }
        if (!countMatched)
            throw ZipArchiveError(Reason::unreadableArchive, archive.string(),
                                  "the central directory does not match its " + std::to_string(libzipCount)
                                      + " entries");
    }

private:
    static constexpr std::uint64_t endRecordSize = 22;

    struct Walk {
        bool complete = false;
        std::optional<std::string> nameWithNul;
    };

    bool readAt(std::uint64_t offset, void* buffer, std::size_t size) const
    {
        return offset <= size_ && size <= size_ - offset
            && pread(file_.get(), buffer, size, off_t(offset)) == ssize_t(size);
    }

    // The directory's offset and entry count named by the end record at `recordOffset`, through
    // the ZIP64 end records where the plain record holds their marker values.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> locate(std::uint64_t recordOffset,
                                                                  const unsigned char* record) const
    {
        std::uint64_t entries = littleEndian(record + 10, 2);
        std::uint64_t offset = littleEndian(record + 16, 4);
        if (entries == 0xffff || offset == 0xffffffff) {
            unsigned char bytes[56];
            if (recordOffset < 20 || !readAt(recordOffset - 20, bytes, 20) || littleEndian(bytes, 4) != 0x07064b50)
                return std::nullopt;
            if (!readAt(littleEndian(bytes + 8, 8), bytes, 56) || littleEndian(bytes, 4) != 0x06064b50)
                return std::nullopt;
            entries = littleEndian(bytes + 32, 8);
            offset = littleEndian(bytes + 48, 8);
        }
        return std::pair{offset, entries};
    }

    // Follows `entries` central headers from `offset`; stops at the first one that cannot be read.
    Walk walkFrom(std::uint64_t offset, std::uint64_t entries) const
    {
        Walk walk;
        std::string name;
        for (std::uint64_t index = 0; index < entries; ++index) {
            unsigned char header[46];
            if (!readAt(offset, header, sizeof header) || littleEndian(header, 4) != 0x02014b50)
                return walk;
            const std::uint64_t nameLength = littleEndian(header + 28, 2);
            name.resize(nameLength);
            if (!readAt(offset + 46, name.data(), nameLength))
                return walk;
            if (name.find('\0') != std::string::npos) {
                std::string shown;
                for (char c : name)
                    shown += c ? std::string(1, c) : std::string("\\0");
                walk.nameWithNul = shown;
                return walk;
            }
            offset += 46 + nameLength + littleEndian(header + 30, 2) + littleEndian(header + 32, 2);
        }
        walk.complete = true;
        return walk;
    }

    FileDescriptor file_;
    std::uint64_t size_ = 0;
};

// Reads and vets every entry. Nothing is written until all of them have passed.
std::vector<Entry> vetEntries(zip_t* archive)
{
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count <= 0)
        throw ZipArchiveError(Reason::emptyArchive, {});

    std::vector<Entry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    std::set<std::string> files;
    std::set<std::string> folders;
    for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
        Entry entry;
        entry.index = index;
        // Strict: names without the UTF-8 flag are code page 437 and come back converted.
        const char* name = zip_get_name(archive, index, ZIP_FL_ENC_STRICT);
        if (!name)
            throw ZipArchiveError(Reason::unreadableArchive, "#" + std::to_string(index),
                                  zip_strerror(archive));
        entry.name = name;
        if (!splitSafeName(entry.name, entry.parts, entry.isFolder))
            throw ZipArchiveError(Reason::unsafeEntryName, entry.name);

        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, index, 0, &stat) != 0)
            throw ZipArchiveError(Reason::unreadableArchive, entry.name, zip_strerror(archive));
        if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
            throw ZipArchiveError(Reason::encryptedEntry, entry.name);
        if (!(stat.valid & ZIP_STAT_SIZE))
            throw ZipArchiveError(Reason::unreadableArchive, entry.name, "no size");
        entry.size = stat.size;

        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
            throw ZipArchiveError(Reason::unreadableArchive, entry.name, zip_strerror(archive));
        if (system == ZIP_OPSYS_UNIX) {
            // The upper half holds a Unix mode; a type of 0 means an archiver that left it out.
            const mode_t type = (attributes >> 16) & S_IFMT;
            const bool consistent = type == 0 || (entry.isFolder ? type == S_IFDIR : type == S_IFREG);
            if (!consistent)
                throw ZipArchiveError(Reason::unsupportedEntryType, entry.name);
        }
        if (entry.isFolder && entry.size != 0)
            throw ZipArchiveError(Reason::unsupportedEntryType, entry.name);
        // libzip checks a checksum only over data it reads, and an empty entry has none: the
        // checksum of no bytes is 0.
        if (!entry.isFolder && entry.size == 0 && (stat.valid & ZIP_STAT_CRC) && stat.crc != 0)
            throw ZipArchiveError(Reason::checksumMismatch, entry.name);

        for (std::size_t depth = 1; depth < entry.parts.size(); ++depth)
            folders.insert(joined(entry.parts, depth));
        const std::string path = joined(entry.parts, entry.parts.size());
        if (entry.isFolder)
            folders.insert(path);
        else if (!files.insert(path).second)
            throw ZipArchiveError(Reason::conflictingEntries, entry.name);
        entries.push_back(std::move(entry));
    }
    for (const Entry& entry : entries) {
        if (!entry.isFolder && folders.count(joined(entry.parts, entry.parts.size())))
            throw ZipArchiveError(Reason::conflictingEntries, entry.name);
    }
    return entries;
}

void checkFreeSpace(int folder, const std::vector<Entry>& entries, const std::string& destination)
{
    zip_uint64_t total = 0;
    for (const Entry& entry : entries) {
        if (entry.size > UINT64_MAX - total)
            throw ZipArchiveError(Reason::insufficientSpace, destination);
        total += entry.size;
    }
    struct statvfs info;
    if (fstatvfs(folder, &info) != 0)
        throw ZipArchiveError(Reason::unusableDestination, destination, std::strerror(errno));
    const unsigned __int128 available =
        static_cast<unsigned __int128>(info.f_bavail) * info.f_frsize;
    if (total > available)
        throw ZipArchiveError(Reason::insufficientSpace, destination,
                              std::to_string(total) + " bytes needed");
}

// Writes the vetted entries below one folder, remembering what it created so that a failure can
// take it back.
class Extraction {
public:
    Extraction(zip_t* archive, int root, const std::function<bool()>& stopRequested)
        : archive_(archive), root_(root), stopRequested_(stopRequested)
    {
    }

    ~Extraction()
    {
        if (!committed_)
            rollBack();
    }

    void run(const std::vector<Entry>& entries)
    {
        buffer_ = std::make_unique<char[]>(readBufferSize);
        for (const Entry& entry : entries) {
            stopIfRequested(entry);
            const std::size_t folderDepth = entry.isFolder ? entry.parts.size() : entry.parts.size() - 1;
            const int folder = openFolder(entry, folderDepth);
            if (!entry.isFolder)
                writeFile(entry, folder);
        }
        committed_ = true;
    }

private:
    void stopIfRequested(const Entry& entry) const
    {
        if (stopRequested_ && stopRequested_())
            throw ZipArchiveError(Reason::cancelled, entry.name);
    }

    // Opens (creating as needed) the first `depth` components of the entry's path. Every
    // component must be a real folder: O_NOFOLLOW keeps a link from redirecting the write.
    int openFolder(const Entry& entry, std::size_t depth)
    {
        const std::string path = joined(entry.parts, depth);
        if (depth == 0)
            return root_;
        if (cachedFolder_.valid() && cachedPath_ == path)
            return cachedFolder_.get();

        FileDescriptor current;
        for (std::size_t i = 0; i < depth; ++i) {
            const int parent = current.valid() ? current.get() : root_;
            const std::string& part = entry.parts[i];
            if (mkdirat(parent, part.c_str(), 0777) == 0)
                created_.push_back({{entry.parts.begin(), entry.parts.begin() + std::ptrdiff_t(i + 1)}, true});
            else if (errno != EEXIST)
                throw ZipArchiveError(Reason::writeFailed, entry.name, std::strerror(errno));
            const int next = openat(parent, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) {
                if (errno == ENOTDIR || errno == ELOOP)
                    throw ZipArchiveError(Reason::itemInTheWay, entry.name);
                throw ZipArchiveError(Reason::writeFailed, entry.name, std::strerror(errno));
            }
            current = FileDescriptor(next);
        }
        cachedFolder_ = std::move(current);
        cachedPath_ = path;
        return cachedFolder_.get();
    }

    void writeFile(const Entry& entry, int folder)
    {
        const std::string& leaf = entry.parts.back();
        FileDescriptor file(openat(folder, leaf.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!file.valid()) {
            if (errno == EEXIST || errno == ELOOP)
                throw ZipArchiveError(Reason::itemInTheWay, entry.name);
            throw ZipArchiveError(Reason::writeFailed, entry.name, std::strerror(errno));
        }
        created_.push_back({entry.parts, false});

        EntryHandle source(zip_fopen_index(archive_, entry.index, 0));
        if (!source)
            throw ZipArchiveError(Reason::readFailed, entry.name, zip_strerror(archive_));

        zip_uint64_t written = 0;
        while (true) {
            stopIfRequested(entry);
            const zip_int64_t count = zip_fread(source.get(), buffer_.get(), readBufferSize);
            if (count < 0) {
                zip_error_t* error = zip_file_get_error(source.get());
                // libzip knows a bad checksum only once the last byte is read.
                if (zip_error_code_zip(error) == ZIP_ER_CRC)
                    throw ZipArchiveError(Reason::checksumMismatch, entry.name);
                throw ZipArchiveError(Reason::readFailed, entry.name, zipErrorText(error));
            }
            if (count == 0)
                break;
            written += static_cast<zip_uint64_t>(count);
            // The free-space check trusted the declared size, so never write past it.
            if (written > entry.size)
                throw ZipArchiveError(Reason::sizeMismatch, entry.name);
            writeAll(file.get(), buffer_.get(), static_cast<std::size_t>(count), entry);
        }
        if (written != entry.size)
            throw ZipArchiveError(Reason::sizeMismatch, entry.name);
        if (file.close() != 0)
            throw ZipArchiveError(Reason::writeFailed, entry.name, std::strerror(errno));
    }

    static void writeAll(int fd, const char* data, std::size_t size, const Entry& entry)
    {
        while (size > 0) {
            const ssize_t done = ::write(fd, data, size);
            if (done < 0) {
                if (errno == EINTR)
                    continue;
                throw ZipArchiveError(Reason::writeFailed, entry.name, std::strerror(errno));
            }
            data += done;
            size -= static_cast<std::size_t>(done);
        }
    }

    // Undoes the creations newest first. Each item is reached the way it was made, one component
    // at a time from the root, so no path of any depth is ever handed to the system whole.
    void rollBack() noexcept
    {
        cachedFolder_.reset();
        for (auto item = created_.rbegin(); item != created_.rend(); ++item) {
            FileDescriptor parent;
            int folder = root_;
            bool reached = true;
            for (std::size_t i = 0; i + 1 < item->parts.size() && reached; ++i) {
                parent = FileDescriptor(openat(folder, item->parts[i].c_str(),
                                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                reached = parent.valid();
                folder = parent.get();
            }
            if (reached)
                unlinkat(folder, item->parts.back().c_str(), item->isFolder ? AT_REMOVEDIR : 0);
        }
    }

    struct CreatedItem {
        std::vector<std::string> parts;  // path components below the root
        bool isFolder;
    };

    zip_t* archive_;
    int root_;
    const std::function<bool()>& stopRequested_;
    std::unique_ptr<char[]> buffer_;
    std::vector<CreatedItem> created_;
    FileDescriptor cachedFolder_;
    std::string cachedPath_;
    bool committed_ = false;
};

} // namespace

void extractAll(const std::filesystem::path& archive, const std::filesystem::path& destination,
                const std::function<bool()>& stopRequested)
{
    if (!destination.is_absolute())
        throw ZipArchiveError(Reason::relativeDestination, destination.string());

    ArchiveHandle handle = openArchive(archive);
    const zip_int64_t count = zip_get_num_entries(handle.get(), 0);
    CentralDirectoryScan(archive).check(archive, std::uint64_t(std::max<zip_int64_t>(count, 0)));
    const std::vector<Entry> entries = vetEntries(handle.get());

    FileDescriptor root(open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid())
        throw ZipArchiveError(Reason::unusableDestination, destination.string(), std::strerror(errno));
    checkFreeSpace(root.get(), entries, destination.string());

    Extraction(handle.get(), root.get(), stopRequested).run(entries);
}

} // namespace ZipArchive
} // namespace Kavro
