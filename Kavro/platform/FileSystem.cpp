#include "platform/FileSystem.h"

#include <cctype>
#include <QDateTime>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace Kavro {
namespace fs = std::filesystem;

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace

FileSystemError::FileSystemError(const std::string& operation, const fs::path& path, std::error_code code)
    : std::runtime_error(operation + " \"" + path.string() + "\": " + code.message()), path_(path), code_(code)
{
}

fs::path join(const fs::path& base, const fs::path& component) { return base / component; }

fs::path parent(const fs::path& path)
{
    // "a/b/" names the folder b: its parent is a, not a/b.
    return path.has_filename() ? path.parent_path() : path.parent_path().parent_path();
}

std::string lastComponentWithoutExtension(const fs::path& path)
{
    return (path.has_filename() ? path : path.parent_path()).stem().string();
}

std::string lowerExtension(const fs::path& path)
{
    std::string extension = path.extension().string();
    for (char& c : extension)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

bool itemExists(const fs::path& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

void createDirectory(const fs::path& path)
{
    std::error_code error;
    fs::create_directories(path, error);
    if (error)
        throw FileSystemError("Could not create folder", path, error);
    // create_directories reports success when a non-folder already sits at the path. A link to a
    // folder is a folder the user moved elsewhere (models fill disks) and serves as one.
    if (!fs::is_directory(fs::status(path, error)))
        throw FileSystemError("Could not create folder", path, std::make_error_code(std::errc::file_exists));
}

void moveItem(const fs::path& from, const fs::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return;
    auto error = lastError();
    if (error.value() == EINVAL || error.value() == ENOSYS) {
        // The file system cannot refuse a replacement itself; check first instead.
        if (itemExists(to))
            throw FileSystemError("Could not move to", to, std::make_error_code(std::errc::file_exists));
        if (::rename(from.c_str(), to.c_str()) == 0)
            return;
        error = lastError();
    }
    if (error.value() == EEXIST)
        throw FileSystemError("Could not move to", to, error);
    throw FileSystemError("Could not move", from, error);
}

void replaceItem(const fs::path& from, const fs::path& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw FileSystemError("Could not replace", to, lastError());
}

void removeItemIfExists(const fs::path& path)
{
    // remove_all looks at each entry with lstat: links are unlinked, never descended into.
    std::error_code error;
    fs::remove_all(path, error);
    if (error && error != std::errc::no_such_file_or_directory)
        throw FileSystemError("Could not remove", path, error);
}

fs::path setAsideCorruptFile(const fs::path& file)
{
    const std::string stem =
        file.string() + ".corrupt-"
        + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss.zzz'Z'")).toStdString();
    fs::path target = stem;
    for (int attempt = 1;; ++attempt) {
        try {
            moveItem(file, target);
            return target;
        } catch (const FileSystemError& error) {
            if (error.code() != std::errc::file_exists || attempt > 100)
                throw;
            target = stem + "-" + std::to_string(attempt);
        }
    }
}

}  // namespace Kavro
