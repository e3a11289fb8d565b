/*
 * Reads files into memory under a size bound and turns small ones into JSON. readJsonFile goes
 * through readRegularFile, then the nesting scan and only then the parser, so each step works on
 * input the earlier ones have bounded.
 */
#include "StoredFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace StableDiffusion {

std::string readRegularFile(const std::filesystem::path& file, std::uint64_t maximumSize) {
    struct stat info;
    if (::stat(file.c_str(), &info) != 0) {
        const int code = errno;
        throw StoredFileError(std::strerror(code), code == ENOENT || code == ENOTDIR);
    }
    if (!S_ISREG(info.st_mode)) throw StoredFileError("not a regular file");
    // O_NONBLOCK: a FIFO put in the file's place meanwhile does not make the open wait.
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) throw StoredFileError(std::strerror(errno));
    struct Closer {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{descriptor};
    // Checked again on the open descriptor, because the path may have come to name something else
    // since the stat above; what is read below is what was checked here.
    if (::fstat(descriptor, &info) != 0) throw StoredFileError(std::strerror(errno));
    if (!S_ISREG(info.st_mode)) throw StoredFileError("not a regular file");
    const auto tooLarge = [&] { return StoredFileError("larger than " + std::to_string(maximumSize) + " bytes"); };
    if (std::uint64_t(info.st_size) > maximumSize) throw tooLarge();

    std::string bytes(std::size_t(info.st_size), '\0');
    std::size_t filled = 0;
    for (;;) {
        // A buffer that is exactly full does not prove the end, so it grows by up to 65536 bytes
        // but not past maximumSize + 1, one byte being enough to show a file over the bound. With
        // a bound of 100 and a file of 100 bytes it grows to 101, and the next read returns 0.
        if (filled == bytes.size()) {
            // The file may have grown since fstat; read on, within the bound.
            if (bytes.size() > maximumSize) throw tooLarge();
            bytes.resize(std::min<std::uint64_t>(bytes.size() + 65536, maximumSize + 1));
        }
        const ssize_t count = ::read(descriptor, bytes.data() + filled, bytes.size() - filled);
        if (count < 0) {
            if (errno == EINTR) continue;
            throw StoredFileError(std::strerror(errno));
        }
        if (count == 0) break;
        filled += std::size_t(count);
    }
    if (filled > maximumSize) throw tooLarge();
    bytes.resize(filled);
    return bytes;
}

bool isSpecialFile(const std::filesystem::path& file) {
    struct stat info;
    return ::stat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

bool jsonNestedDeeperThan(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Brackets inside strings were passed over above, so only structural ones count:
            // `[[1]]` reaches depth 2 and is refused at a limit of 1.
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

nlohmann::json readJsonFile(const std::filesystem::path& file, std::uint64_t maximumSize, int maximumDepth) {
    const std::string text = readRegularFile(file, maximumSize);
    if (jsonNestedDeeperThan(text, maximumDepth)) throw StoredFileError("nested deeper than " + std::to_string(maximumDepth) + " levels");
    auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) throw StoredFileError("not valid JSON");
    return json;
}

}  // namespace StableDiffusion
