#pragma once

// Builds ZIP archives byte by byte, so tests can make the archives that a well-behaved writer
// refuses to produce: links, unsafe names, false sizes and checksums, encryption flags, raw
// code-page-437 names.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ZipEntry {
    std::string name;                  // raw bytes, written as they stand
    std::string data;                  // uncompressed contents (a link's target for links)
    bool deflate = false;
    bool utf8Name = false;             // general-purpose flag bit 11
    std::uint32_t unixMode = 0100644;  // 0: written as an MS-DOS entry with no Unix mode
    std::optional<std::uint64_t> declaredSize;  // uncompressed size in the headers; > 4 GiB uses ZIP64
    bool flipChecksum = false;
    bool encrypted = false;            // sets the encryption flag; the data stays plain
};

inline ZipEntry zipFolder(std::string name) { return ZipEntry{.name = std::move(name), .unixMode = 040755}; }
inline ZipEntry zipLink(std::string name, std::string target)
{
    return ZipEntry{.name = std::move(name), .data = std::move(target), .unixMode = 0120777};
}

// `zip64EndRecord`: the directory is found through ZIP64 end records, as in archives of many GB.
std::string zipArchiveBytes(const std::vector<ZipEntry>& entries, bool zip64EndRecord = false);
void writeZipArchive(const std::filesystem::path& archive, const std::vector<ZipEntry>& entries,
                     bool zip64EndRecord = false);

// The entries of a folder tree on disk, under the top folder `topName` (folders first, then
// their files, in name order), as an archive of an installed model holds them.
std::vector<ZipEntry> zipEntriesOfTree(const std::filesystem::path& folder, const std::string& topName,
                                       bool deflate = false);

}  // namespace testsupport
