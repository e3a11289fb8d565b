#pragma once

// Path helpers over POSIX calls. Every error names the path and the system's message, and none
// of them follows a symbolic link where that would reach outside the path it was given.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace Kavro {

class FileSystemError : public std::runtime_error {
public:
    FileSystemError(const std::string& operation, const std::filesystem::path& path, std::error_code code);

    const std::filesystem::path& path() const { return path_; }
    std::error_code code() const { return code_; }

private:
    std::filesystem::path path_;
    std::error_code code_;
};

std::filesystem::path join(const std::filesystem::path& base, const std::filesystem::path& component);
std::filesystem::path parent(const std::filesystem::path& path);
// "a/b/Model_split.zip" -> "Model_split".
std::string lastComponentWithoutExtension(const std::filesystem::path& path);
// "a/LoRA.SafeTensors" -> ".safetensors": an extension compared as file pickers compare them.
std::string lowerExtension(const std::filesystem::path& path);

// True when anything is at the path, a dangling symbolic link included (lstat).
bool itemExists(const std::filesystem::path& path);

// Creates the folder and every missing parent. An existing folder, or a link to one, is fine; an
// existing item of another kind (a dangling link among them) is an error.
void createDirectory(const std::filesystem::path& path);

// Moves an item; fails when anything already exists at `to`, which is never replaced.
void moveItem(const std::filesystem::path& from, const std::filesystem::path& to);

// Atomically puts `from` in place of `to` (rename(2)): readers see the old item or the new one.
void replaceItem(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves a file that cannot be read out of the way as "<file>.corrupt-<UTC time>" (with a counter
// when that name is taken), so that a later write cannot destroy what might still be recovered by
// hand. Returns where it went; throws FileSystemError when it cannot be moved.
std::filesystem::path setAsideCorruptFile(const std::filesystem::path& file);

// Removes whatever is at the path (file, link, folder with its contents); nothing there is fine.
// Links are removed, never followed: the target of a link inside a removed folder survives.
void removeItemIfExists(const std::filesystem::path& path);

}  // namespace Kavro
