#pragma once

// What a model.pt holds, read the way the program reader will read it but without inflating,
// compiling or unpickling anything: the records its ZIP directory lists, and the storages and
// tensors its pickles make. The program checks decide on these before the reader sees the file.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace StableDiffusion::runtime {

// Why an archive cannot be taken: malformed (`refused` false: the file is corrupt) or well formed
// but holding what the runtime does not run (`refused` true).
class ArchiveFault : public std::runtime_error {
public:
    ArchiveFault(bool refused, const std::string& why) : std::runtime_error(why), refused_(refused) {}
    bool refused() const { return refused_; }

private:
    bool refused_;
};

// Reads `count` bytes at `position`, returning how many it read.
using ReadAt = std::function<std::size_t(std::uint64_t position, void* buffer, std::size_t count)>;

struct ArchiveRecord {
    std::string name;         // without the archive's top folder ("data.pkl", "data/0", "code/...")
    std::uint64_t size = 0;   // uncompressed, as the directory declares it (what the reader allocates)
    std::uint64_t compressedSize = 0;
    std::uint16_t method = 0;            // 0: stored
    std::uint64_t localHeaderOffset = 0;  // where the record's local header starts
};

// The records of a ZIP archive from its central directory (ZIP64 included), as the program reader
// finds them: the end record is the last in the file, names are compared without ASCII case, and
// every record lies in the folder of the first. A name listed twice, or a record outside that
// folder, is a fault: the reader would pick one of them by its own rules.
class ArchiveDirectory {
public:
    static ArchiveDirectory read(const ReadAt& read, std::uint64_t fileSize);

    const std::vector<ArchiveRecord>& records() const { return records_; }
    const ArchiveRecord* find(std::string_view name) const;
    // The folder every record lies in, with its slash ("archive/").
    const std::string& folder() const { return folder_; }

private:
    std::vector<ArchiveRecord> records_;
    std::string folder_;
    std::unordered_map<std::string, std::size_t> byFoldedName_;
};

// A storage a pickle loads: its record and the elements it declares.
struct PickledStorage {
    std::string record;       // "data/0", "constants/3"
    int elementSize = 0;      // bytes
    std::int64_t elements = 0;
};

// A tensor the loaded program can reach, named by where it is reached ("conv_in.weight",
// "CONSTANTS.c0"), over storage `storage` of the list.
struct PickledTensor {
    std::string name;
    std::size_t storage = 0;
    std::int64_t offset = 0;
    std::vector<std::int64_t> sizes;
    std::vector<std::int64_t> strides;
};

struct PickledTensors {
    std::vector<PickledStorage> storages;
    std::vector<PickledTensor> tensors;
};

// The storages a TorchScript pickle (data.pkl, constants.pkl) loads and the tensors of what it
// makes, for the pickle dialect the program reader speaks. `storageFolder` is where its storages
// lie ("data/"); `rootName` names the root in tensor names ("" for modules, "CONSTANTS.c" for the
// constants table, whose elements are c0, c1 ...). Anything the reader would make that is not
// plain data, dense tensors, module objects and typed lists (sparse or quantized tensors, tensor
// tables, unknown globals) is refused, as is nesting deeper than a program needs.
PickledTensors readPickledTensors(std::string_view pickle, const std::string& storageFolder, const std::string& rootName);

}  // namespace StableDiffusion::runtime
