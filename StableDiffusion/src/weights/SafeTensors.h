#pragma once

// Reading weight files: `.safetensors` (an 8-byte little-endian header length, a JSON header naming
// each tensor's dtype, shape and byte range, then the data) and what `torch.save` writes (`.ckpt`,
// `.pt`, `.pth`, `.bin`; read by TorchSave.h without running anything), both into the one form
// below, whatever the file's name. The file is mapped, not copied, and
// every number in the header is checked against the file before anything relies on it: these
// files come from anywhere, and a wrong offset must give an error, not a read past the mapping.
// What the header may hold is bounded (its size, its entries, a name's length, a shape's rank) so
// that a refusal is quick and small. A file that shrinks while it is mapped (a download still
// being written, a pulled disk) reads as zeros past its new end instead of ending the process,
// and `checkWhole` says so.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace StableDiffusion::weights {

// One line naming the file and what is wrong with it.
class SafeTensorsError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A pickled file that asks to run, call or build something other than tensors and plain data:
// refused, nothing of it run. `reason` is the line without the path, for doors that name the file
// by its name alone.
class RefusedPickleError : public SafeTensorsError {
public:
    RefusedPickleError(const std::filesystem::path& file, const std::string& reason)
        : SafeTensorsError(file.string() + ": " + reason), reason_(reason) {}
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

enum class SafeTensorsDType { F32, F16, BF16, other };

struct SafeTensor {
    std::string name;
    std::string dtype;  // as written in the header, e.g. "F16", "I64"
    SafeTensorsDType type = SafeTensorsDType::other;
    std::vector<std::int64_t> shape;
    std::span<const std::byte> bytes;  // into the mapping; size == element size * product(shape)

    std::int64_t elementCount() const;
};

class SafeTensorsFile {
public:
    // Largest header accepted; real checkpoints have headers of a few hundred kilobytes.
    static constexpr std::uint64_t maximumHeaderSize = 8 * 1024 * 1024;
    // Real checkpoints hold a few thousand tensors with names of a few dozen characters, of rank
    // at most four.
    static constexpr std::size_t maximumTensorCount = 65536;
    static constexpr std::size_t maximumNameLength = 1024;
    static constexpr std::size_t maximumRank = 8;

    // Maps the file read-only and checks the whole header. Throws SafeTensorsError.
    explicit SafeTensorsFile(const std::filesystem::path& file);
    ~SafeTensorsFile();
    SafeTensorsFile(SafeTensorsFile&& other) noexcept;
    SafeTensorsFile& operator=(SafeTensorsFile&& other) noexcept;
    SafeTensorsFile(const SafeTensorsFile&) = delete;
    SafeTensorsFile& operator=(const SafeTensorsFile&) = delete;

    // Floating weights only (F32, F16, BF16); nullptr if absent.
    const SafeTensor* find(std::string_view name) const;
    const std::map<std::string, SafeTensor, std::less<>>& weights() const { return weights_; }
    // Names of the entries that are not floating weights (integer position ids and the like).
    const std::vector<std::string>& skipped() const { return skipped_; }
    // Those entries themselves, so that a needed weight of another type can be named as such.
    const std::map<std::string, SafeTensor, std::less<>>& others() const { return others_; }
    // The header's "__metadata__" strings; empty when absent. Values that are not strings are
    // left out: nothing here depends on them.
    const std::map<std::string, std::string>& metadata() const { return metadata_; }
    std::uint64_t fileSize() const { return fileSize_; }
    // The file as opened: its size, modification time and inode, which differ for another file
    // put under the same name.
    std::string contentStamp() const { return stamp_; }
    const std::filesystem::path& path() const { return path_; }

    // Lets the system drop the tensor's pages once it has been converted, so a streaming import
    // does not keep the whole file resident. The bytes stay readable (read again from the file).
    void release(const SafeTensor& tensor) const;

    // Throws SafeTensorsError when the file is no longer what was mapped: shorter than it was, or
    // pages of it vanished while they were read (and were read as zeros).
    void checkWhole() const;

private:
    void unmap() noexcept;
    void readTorchSaveTensors();

    std::filesystem::path path_;
    std::uint64_t fileSize_ = 0;
    std::string stamp_;
    void* mapping_ = nullptr;
    int descriptor_ = -1;
    int guard_ = -1;  // the slot watching the mapping for vanished pages; -1 when none
    std::map<std::string, SafeTensor, std::less<>> weights_;
    std::map<std::string, SafeTensor, std::less<>> others_;
    std::vector<std::string> skipped_;
    std::map<std::string, std::string> metadata_;
    std::vector<std::vector<std::byte>> copies_;  // a pickled file's tensors whose elements lie out of order in it
};

// True when the first bytes of `file` look like a safetensors header (tells a mis-named file from a
// checkpoint). Never throws.
bool looksLikeSafeTensors(const std::filesystem::path& file);

// True when `file` starts as a pickle or as the ZIP archive torch saves pickles in, whatever its
// name, and not as a safetensors header. Never throws.
bool looksPickled(const std::filesystem::path& file);

}  // namespace StableDiffusion::weights
