#include "platform/InstanceLock.h"

#include "platform/FileSystem.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace Kavro {

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::filesystem::path& folder)
{
    createDirectory(folder);
    const std::filesystem::path file = folder / fileName;
    const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (descriptor < 0)
        throw FileSystemError("Could not open the lock file", file, {errno, std::generic_category()});
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        ::close(descriptor);
        if (code == EWOULDBLOCK)
            return nullptr;
        throw FileSystemError("Could not lock", file, {code, std::generic_category()});
    }
    // For a person looking at the folder: which process holds it.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(descriptor, 0) == 0)
        (void)!::write(descriptor, pid.data(), pid.size());
    return std::unique_ptr<InstanceLock>(new InstanceLock(descriptor));
}

InstanceLock::~InstanceLock() { ::close(descriptor_); }

}  // namespace Kavro
