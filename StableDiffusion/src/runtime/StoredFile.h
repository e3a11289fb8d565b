#pragma once

// Reading the files of a model folder (descriptions, tokenizer files). Whatever sits there may be
// something else than a file: a FIFO would block the loader for ever and a device would never
// end. Only regular files of a bounded size are read, and opening one never waits.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace StableDiffusion {

class StoredFileError : public std::runtime_error {
public:
    // `reason` without the path: "not a regular file", "larger than 1048576 bytes"...
    explicit StoredFileError(std::string reason, bool missing = false)
        : std::runtime_error(reason), missing_(missing) {}
    bool missing() const { return missing_; }

private:
    bool missing_;
};

// The whole file (links followed), when it is a regular file of at most `maximumSize` bytes.
std::string readRegularFile(const std::filesystem::path& file, std::uint64_t maximumSize);

// True when something is at the path (links followed) and it is not a regular file.
bool isSpecialFile(const std::filesystem::path& file);

// Files of model folders nest JSON no deeper than this; deeper text is refused before parsing.
inline constexpr int maximumStoredJsonDepth = 256;
bool jsonNestedDeeperThan(std::string_view text, int limit = maximumStoredJsonDepth);

// A small JSON file from outside (a configuration beside a checkpoint's weights, a record): read
// as above and refused unless it is at most `maximumSize` bytes, nested at most `maximumDepth`
// levels and valid JSON, so that neither a special file, a huge one nor a deep one costs more
// than a quick refusal. Throws StoredFileError.
nlohmann::json readJsonFile(const std::filesystem::path& file, std::uint64_t maximumSize, int maximumDepth);

}  // namespace StableDiffusion
