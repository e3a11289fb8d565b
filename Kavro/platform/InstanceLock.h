#pragma once

// One running app per application-support folder. Two instances on one folder would remove each
// other's downloads in progress as leftovers and overwrite each other's settings. The lock is an
// flock(2) held for the life of the process, on the folder itself and on a file in it: the kernel
// drops both however the process ends, so a lock file left behind by a dead process is simply
// taken over. The folder's lock cannot be deleted away; the file shows a person looking at the
// folder which process holds it.

#include <filesystem>
#include <memory>

namespace Kavro {

class InstanceLock {
public:
    static constexpr const char* fileName = "instance.lock";

    // The folder's lock, or nothing when another process holds it. Creates the folder when it is
    // missing (a link to a folder serves as the folder). The lock file is created exclusively;
    // an existing one is used only when it is a regular file of this user with no other name, and
    // anything else at its name but a folder (a hard or symbolic link, another user's file) is
    // replaced by a new file, never written through. Throws FileSystemError when the folder or
    // the lock file cannot be opened or locked.
    static std::unique_ptr<InstanceLock> acquire(const std::filesystem::path& folder);

    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // False once the lock file has been deleted or replaced since it was locked. Checked before
    // clean-ups that would remove another instance's files, should one have come in by the name.
    bool holdsItsName() const;

private:
    InstanceLock(std::filesystem::path file, int folderDescriptor, int fileDescriptor)
        : file_(std::move(file)), folderDescriptor_(folderDescriptor), fileDescriptor_(fileDescriptor)
    {
    }

    std::filesystem::path file_;
    int folderDescriptor_;
    int fileDescriptor_;
};

}  // namespace Kavro
