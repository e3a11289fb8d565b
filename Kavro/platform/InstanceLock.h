#pragma once

// One running app per application-support folder. Two instances on one folder would remove each
// other's downloads in progress as leftovers and overwrite each other's settings. The lock is an
// flock(2) on a file in the folder, held for the life of the process: the kernel drops it however
// the process ends, so a lock file left behind by a dead process is simply taken over.

#include <filesystem>
#include <memory>

namespace Kavro {

class InstanceLock {
public:
    static constexpr const char* fileName = "instance.lock";

    // The folder's lock, or nothing when another process holds it. Creates the folder when it is
    // missing. Throws FileSystemError when the lock file cannot be opened or locked.
    static std::unique_ptr<InstanceLock> acquire(const std::filesystem::path& folder);

    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    explicit InstanceLock(int descriptor) : descriptor_(descriptor) {}

    int descriptor_;
};

}  // namespace Kavro
