#include "platform/InstanceLock.h"

#include "platform/FileSystem.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace Kavro {
namespace fs = std::filesystem;

namespace {

std::error_code lockSystemError() { return {errno, std::generic_category()}; }

struct HeldDescriptor {
    int value = -1;
    ~HeldDescriptor()
    {
        if (value >= 0)
            ::close(value);
    }
    int release() { return std::exchange(value, -1); }
};

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A lock file of our own: a regular file of this user that has no other name.
bool isOwnLockFile(const struct stat& info)
{
    return S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == ::geteuid();
}

// A new, empty lock file put in place of whatever is at the name, through a name of its own: the
// item replaced (a link, another user's file) is never written to.
void replaceLockFile(const fs::path& file)
{
    const fs::path fresh = file.string() + ".new-" + std::to_string(::getpid());
    ::unlink(fresh.c_str());
    const int created = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (created < 0)
        throw FileSystemError("Could not create the lock file", fresh, lockSystemError());
    ::close(created);
    if (::rename(fresh.c_str(), file.c_str()) != 0) {
        const std::error_code error = lockSystemError();
        ::unlink(fresh.c_str());
        throw FileSystemError("Could not replace the lock file", file, error);
    }
}

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::acquire(const fs::path& folder)
{
    createDirectory(folder);
    HeldDescriptor folderLock{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folderLock.value < 0)
        throw FileSystemError("Could not open the folder", folder, lockSystemError());
    if (::flock(folderLock.value, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return nullptr;
        throw FileSystemError("Could not lock", folder, lockSystemError());
    }

    // Holding the folder, no other instance of this app is using the file: what is wrong with it
    // can be put right.
    const fs::path file = folder / fileName;
    for (int attempt = 0; attempt < 4; ++attempt) {
        struct stat named;
        if (::lstat(file.c_str(), &named) == 0 && !S_ISDIR(named.st_mode) && !isOwnLockFile(named))
            replaceLockFile(file);
        HeldDescriptor lock{::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644)};
        if (lock.value < 0 && errno == EEXIST)
            lock.value = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (lock.value < 0) {
            if (errno == ENOENT || errno == ELOOP)
                continue;  // removed or replaced by a link between the look and the open
            throw FileSystemError("Could not open the lock file", file, lockSystemError());
        }
        struct stat opened;
        if (::fstat(lock.value, &opened) != 0)
            throw FileSystemError("Could not open the lock file", file, lockSystemError());
        if (!isOwnLockFile(opened))
            continue;  // changed between the look and the open: look again
        if (::flock(lock.value, LOCK_EX | LOCK_NB) != 0) {
            // An older instance that locks the file alone.
            if (errno == EWOULDBLOCK)
                return nullptr;
            throw FileSystemError("Could not lock", file, lockSystemError());
        }
        // The name may have moved on to another file while this one was opened and locked.
        if (::lstat(file.c_str(), &named) != 0 || !sameFile(named, opened))
            continue;
        // For a person looking at the folder: which process holds it.
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(lock.value, 0) == 0)
            (void)!::write(lock.value, pid.data(), pid.size());
        return std::unique_ptr<InstanceLock>(new InstanceLock(file, folderLock.release(), lock.release()));
    }
    throw FileSystemError("Could not lock", file, std::make_error_code(std::errc::resource_unavailable_try_again));
}

InstanceLock::~InstanceLock()
{
    ::close(fileDescriptor_);
    ::close(folderDescriptor_);
}

bool InstanceLock::holdsItsName() const
{
    struct stat named, held;
    return ::lstat(file_.c_str(), &named) == 0 && ::fstat(fileDescriptor_, &held) == 0 && sameFile(named, held)
        && held.st_nlink == 1;
}

}  // namespace Kavro
