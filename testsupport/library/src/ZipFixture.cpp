#include "testsupport/ZipFixture.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testsupport {
namespace {

void put16(std::string& out, std::uint32_t value)
{
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>((value >> 8) & 0xff);
}

void put32(std::string& out, std::uint32_t value)
{
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

void put64(std::string& out, std::uint64_t value)
{
    put32(out, static_cast<std::uint32_t>(value));
    put32(out, static_cast<std::uint32_t>(value >> 32));
}

std::string rawDeflate(const std::string& data)
{
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        throw std::runtime_error("deflate failed");
    out.resize(stream.total_out);
    return out;
}

}  // namespace

std::string zipArchiveBytes(const std::vector<ZipEntry>& entries, bool zip64EndRecord)
{
    std::string body;
    std::string directory;
    for (const ZipEntry& entry : entries) {
        const std::string payload = entry.deflate ? rawDeflate(entry.data) : entry.data;
        std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size())));
        if (entry.flipChecksum)
            crc ^= 0xff;
        const std::uint64_t size = entry.declaredSize.value_or(entry.data.size());
        const bool zip64 = size >= 0xffffffffu;
        std::uint16_t flags = 0;
        if (entry.utf8Name)
            flags |= 0x800;
        if (entry.encrypted)
            flags |= 0x1;
        const std::uint16_t method = entry.deflate ? 8 : 0;
        const std::uint16_t version = zip64 ? 45 : 20;

        std::string extra;
        if (zip64) {
            put16(extra, 0x0001);
            put16(extra, 16);
            put64(extra, size);
            put64(extra, payload.size());
        }
        const std::uint32_t size32 = zip64 ? 0xffffffffu : static_cast<std::uint32_t>(size);
        const std::uint32_t compressed32 = zip64 ? 0xffffffffu : static_cast<std::uint32_t>(payload.size());
        const std::uint32_t offset = static_cast<std::uint32_t>(body.size());

        put32(body, 0x04034b50);
        put16(body, version);
        put16(body, flags);
        put16(body, method);
        put32(body, 0);  // time and date
        put32(body, crc);
        put32(body, compressed32);
        put32(body, size32);
        put16(body, static_cast<std::uint32_t>(entry.name.size()));
        put16(body, static_cast<std::uint32_t>(extra.size()));
        body += entry.name;
        body += extra;
        body += payload;

        put32(directory, 0x02014b50);
        put16(directory, entry.unixMode ? (3u << 8) | version : version);
        put16(directory, version);
        put16(directory, flags);
        put16(directory, method);
        put32(directory, 0);
        put32(directory, crc);
        put32(directory, compressed32);
        put32(directory, size32);
        put16(directory, static_cast<std::uint32_t>(entry.name.size()));
        put16(directory, static_cast<std::uint32_t>(extra.size()));
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        const bool folder = !entry.name.empty() && entry.name.back() == '/';
        put32(directory, entry.unixMode ? entry.unixMode << 16 | (folder ? 0x10 : 0) : (folder ? 0x10 : 0));
        put32(directory, offset);
        directory += entry.name;
        directory += extra;
    }
    std::string archive = body + directory;
    if (zip64EndRecord) {
        const std::uint64_t recordOffset = archive.size();
        put32(archive, 0x06064b50);
        put64(archive, 44);
        put16(archive, 45);
        put16(archive, 45);
        put32(archive, 0);
        put32(archive, 0);
        put64(archive, entries.size());
        put64(archive, entries.size());
        put64(archive, directory.size());
        put64(archive, body.size());
        put32(archive, 0x07064b50);
        put32(archive, 0);
        put64(archive, recordOffset);
        put32(archive, 1);
    }
    put32(archive, 0x06054b50);
    put16(archive, 0);
    put16(archive, 0);
    put16(archive, zip64EndRecord ? 0xffff : static_cast<std::uint32_t>(entries.size()));
    put16(archive, zip64EndRecord ? 0xffff : static_cast<std::uint32_t>(entries.size()));
    put32(archive, zip64EndRecord ? 0xffffffffu : static_cast<std::uint32_t>(directory.size()));
    put32(archive, zip64EndRecord ? 0xffffffffu : static_cast<std::uint32_t>(body.size()));
    put16(archive, 0);
    return archive;
}

void writeZipArchive(const std::filesystem::path& archive, const std::vector<ZipEntry>& entries,
                     bool zip64EndRecord)
{
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    const std::string bytes = zipArchiveBytes(entries, zip64EndRecord);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush())
        throw std::runtime_error("cannot write " + archive.string());
}

std::vector<ZipEntry> zipEntriesOfTree(const std::filesystem::path& folder, const std::string& topName, bool deflate)
{
    std::vector<std::filesystem::path> items;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder))
        items.push_back(item.path());
    std::sort(items.begin(), items.end());
    std::vector<ZipEntry> entries{zipFolder(topName + "/")};
    for (const auto& item : items) {
        const std::string name = topName + "/" + std::filesystem::relative(item, folder).generic_string();
        if (std::filesystem::is_directory(std::filesystem::symlink_status(item))) {
            entries.push_back(zipFolder(name + "/"));
        } else {
            std::ifstream in(item, std::ios::binary);
            std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            entries.push_back(ZipEntry{.name = name, .data = std::move(data), .deflate = deflate});
        }
    }
    return entries;
}

}  // namespace testsupport
