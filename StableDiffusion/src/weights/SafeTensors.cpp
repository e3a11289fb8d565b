/*
 * Maps a weight file into memory, checks its contents, and hands out tensors as views of its
 * bytes. The constructor opens and maps the file, registers the mapping with the SIGBUS handler,
 * then takes one of two paths: it checks a safetensors header itself, or has `readTorchSave` list
 * the tensors of a pickled file. Both paths fill the same maps, floating weights apart from other
 * dtypes. The views point into the mapping or into `copies_`, so they last no longer than the
 * object that owns these. The guard slots are shared by the whole process, and `checkWhole` has to
 * run after the reads it vouches for.
 */
#include "weights/SafeTensors.h"

#include "runtime/StoredFile.h"
#include "weights/TorchSave.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace StableDiffusion::weights {

namespace {

// A dtype as the header spells it, with the bytes one element takes.
struct SafeTensorsElementType {
    std::string_view name;
    std::uint64_t size;
};

// Every whole-byte dtype a safetensors header may name.
constexpr std::array safeTensorsElementTypes{
    SafeTensorsElementType{"F64", 8},     SafeTensorsElementType{"F32", 4},     SafeTensorsElementType{"F16", 2},
    SafeTensorsElementType{"BF16", 2},    SafeTensorsElementType{"I64", 8},     SafeTensorsElementType{"I32", 4},
    SafeTensorsElementType{"I16", 2},     SafeTensorsElementType{"I8", 1},      SafeTensorsElementType{"U64", 8},
    SafeTensorsElementType{"U32", 4},     SafeTensorsElementType{"U16", 2},     SafeTensorsElementType{"U8", 1},
    SafeTensorsElementType{"BOOL", 1},    SafeTensorsElementType{"F8_E4M3", 1}, SafeTensorsElementType{"F8_E5M2", 1},
    SafeTensorsElementType{"F8_E8M0", 1},
};

// Nothing for a name not in the table; the constructor then refuses the file, since without an
// element size it cannot check the tensor's byte range.
std::optional<std::uint64_t> safeTensorsElementSize(std::string_view dtype) {
    for (const auto& type : safeTensorsElementTypes) {
        if (type.name == dtype) return type.size;
    }
    return std::nullopt;
}

// `other` is no error: such a tensor is checked like the rest, then kept in `others_` and
// `skipped_` instead of `weights_`.
SafeTensorsDType safeTensorsFloatType(std::string_view dtype) {
    if (dtype == "F32") return SafeTensorsDType::F32;
    if (dtype == "F16") return SafeTensorsDType::F16;
    if (dtype == "BF16") return SafeTensorsDType::BF16;
    return SafeTensorsDType::other;
}

// Being `[[noreturn]]`, it lets callers use an optional or an iterator right after the check that
// calls this. A descriptor still held by a local must be closed before the call.
[[noreturn]] void failSafeTensors(const std::filesystem::path& file, const std::string& problem) {
    throw SafeTensorsError(file.string() + ": " + problem);
}

// Names come from the file: quoted as JSON, so a control character in one cannot break the line.
std::string quotedHeaderText(const std::string& text) { return nlohmann::json(text).dump(); }
std::string quotedTensorName(const std::string& name) { return "tensor " + quotedHeaderText(name); }

// Starts at the highest byte, so the result does not depend on the host's byte order: 02 01 00 00
// 00 00 00 00 gives 0x0102, which is 258.
std::uint64_t littleEndian64(const unsigned char* bytes) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

// A non-negative integer that fits in int64, or nothing.
std::optional<std::uint64_t> safeTensorsCount(const nlohmann::json& value) {
    // The parser stores non-negative integers as unsigned, and `is_number_integer` is true for
    // those too, so this case has to come first. A number written as 4.0 is a float and gives
    // nothing.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // Keeps the later cast of a shape entry to int64 from changing its value.
        if (number > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return number;
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < 0) return std::nullopt;
        return std::uint64_t(number);
    }
    return std::nullopt;
}

// Opens without waiting (a FIFO never blocks the open) and keeps only regular files.
int openRegularSafeTensorsFile(const std::filesystem::path& file, struct stat& info) {
    // Checking the path first gives a folder or a device its own message without opening it. The
    // path may name something else by the time of the open, so the type is checked again on the
    // descriptor.
    if (::stat(file.c_str(), &info) != 0) failSafeTensors(file, std::string("cannot open: ") + std::strerror(errno));
    if (S_ISDIR(info.st_mode)) failSafeTensors(file, "is a folder, not a .safetensors file");
    if (!S_ISREG(info.st_mode)) failSafeTensors(file, "is not a regular file");
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) failSafeTensors(file, std::string("cannot open: ") + std::strerror(errno));
    // `info` is overwritten here, so the size the caller maps is that of the file really opened.
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(descriptor);
        failSafeTensors(file, "is not a regular file");
    }
    // The caller owns the descriptor and has to close it.
    return descriptor;
}

// ---- mappings guarded against vanishing pages ----
//
// A mapped file that shrinks makes every later read past its new end a SIGBUS, which would end
// the process (the app with it). The handler below maps zero pages over the rest of a mapping it
// watches and marks it, so the read goes on; `checkWhole` then fails the import. Slots are
// lock-free so that the handler may read them, and a slot's range is one word (its first page's
// number above, its page count below), so the handler never pairs the begin of one mapping with
// the end of another that took the slot meanwhile.

constexpr int guardedPageCountBits = 28;
// 28 bits of page count leave 36 for the first page's number, which gives the limits described at
// `packedRange`.
constexpr std::uint64_t guardedPageCountMask = (std::uint64_t(1) << guardedPageCountBits) - 1;

// One watched mapping. A slot is claimed and freed through `range` alone; `shrank` is set by the
// handler and read by `checkWhole`.
struct GuardedMapping {
    std::atomic<std::uint64_t> range{0};  // 0: free
    std::atomic<bool> shrank{false};      // false whenever the slot is free
};
constexpr int guardedMappingCount = 64;
GuardedMapping guardedMappings[guardedMappingCount];
// The SIGBUS action in force before ours, filled in when the handler is installed and called for
// faults outside the watched mappings.
struct sigaction busErrorFallback;
// Replaced by the system's page size before the handler is installed; packing and unpacking a
// range must use the same value.
std::uintptr_t guardedPageSize = 4096;

// The range as one word; 0 when it does not fit one (a mapping of a terabyte, an address past
// 2^48 with 4 KiB pages): such a mapping reads unguarded.
std::uint64_t packedRange(std::uintptr_t begin, std::uint64_t size) {
    const std::uint64_t firstPage = begin / guardedPageSize;
    // Rounds up, as the file's last page is mapped whole: 10000 bytes with 4096-byte pages are 3
    // pages.
    const std::uint64_t pages = (size + guardedPageSize - 1) / guardedPageSize;
    if (begin % guardedPageSize != 0 || pages == 0 || pages > guardedPageCountMask ||
        firstPage >= (std::uint64_t(1) << (64 - guardedPageCountBits))) {
        return 0;
    }
    return firstPage << guardedPageCountBits | pages;
}

// Runs on the thread whose read faulted, possibly in the middle of anything, so it takes no lock
// and allocates nothing: it reads the slots and makes system calls.
extern "C" void onBusError(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (GuardedMapping& slot : guardedMappings) {
        const std::uint64_t range = slot.range.load();
        if (range == 0) continue;
        // Undoes `packedRange`; `end` is one past the mapping's last page.
        const std::uintptr_t begin = std::uintptr_t(range >> guardedPageCountBits) * guardedPageSize;
        const std::uintptr_t end = begin + std::uintptr_t(range & guardedPageCountMask) * guardedPageSize;
        if (address < begin || address >= end) continue;
        // Replaces everything from the faulting page to the mapping's end, so that one signal
        // serves for the whole lost tail. With a mapping of pages 10 to 19 and a fault in page 14,
        // pages 14 to 19 become zeros and 10 to 13 stay as they are.
        const std::uintptr_t from = address / guardedPageSize * guardedPageSize;
        if (::mmap(reinterpret_cast<void*>(from), end - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
            MAP_FAILED) {
            // Marked once the zero pages are in place. Returning runs the faulting read again,
            // which now finds zeros.
            slot.shrank.store(true);
            return;
        }
    }
    // Not a page of ours: as the process would have fared without this handler.
    if ((busErrorFallback.sa_flags & SA_SIGINFO) && busErrorFallback.sa_sigaction) {
        // The flag tells which of the two handler forms was installed; calling the wrong one would
        // pass the wrong arguments.
        busErrorFallback.sa_sigaction(signal, info, context);
        return;
    }
    // An ignored SIGBUS is handled like the default one: returning without a change would run the
    // same read into the same fault forever.
    if (busErrorFallback.sa_handler != SIG_DFL && busErrorFallback.sa_handler != SIG_IGN) {
        busErrorFallback.sa_handler(signal);
        return;
    }
    struct sigaction plain{};
    plain.sa_handler = SIG_DFL;
    ::sigaction(SIGBUS, &plain, nullptr);  // the faulting read runs again and ends the process
}

// Gives the slot now watching the mapping, or -1 when none does. The caller hands the result to
// `unguardMapping`, which accepts both.
int guardMapping(const void* mapping, std::uint64_t size) {
    static std::once_flag installed;
    std::call_once(installed, [] {
        // Set before `sigaction`, because the handler computes with it from the moment it is
        // installed.
        guardedPageSize = std::uintptr_t(::sysconf(_SC_PAGESIZE));
        struct sigaction action{};
        action.sa_sigaction = onBusError;
        // SA_SIGINFO passes the faulting address, without which no slot could be matched.
        // SA_NODEFER leaves SIGBUS unblocked while the handler runs, the fallback's included.
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &busErrorFallback);
    });
    const std::uint64_t range = packedRange(reinterpret_cast<std::uintptr_t>(mapping), size);
    if (range == 0) return -1;
    for (int i = 0; i < guardedMappingCount; ++i) {
        std::uint64_t expected = 0;
        // Swapping 0 for the complete range claims the slot in one step: two threads cannot take
        // the same one, and the handler sees either a free slot or a finished range.
        if (guardedMappings[i].range.compare_exchange_strong(expected, range)) return i;
    }
    return -1;  // more files open than slots: this one reads unguarded
}

void unguardMapping(int slot) {
    if (slot < 0) return;
    // Cleared while the slot is still taken. The other way round, a new owner could claim the slot
    // first and have its own mark erased.
    guardedMappings[slot].shrank.store(false);
    guardedMappings[slot].range.store(0);
}

// Whether the JSON object `text` has more than `limit` members, counted by their colons outside
// strings one level deep, before the parser builds any of them.
bool topLevelEntriesOver(std::string_view text, std::size_t limit) {
    // In {"a":{"x":1},"b":2} the colons after "a" and "b" count and the one after "x", at depth 2,
    // does not, giving 2. The text need not be valid JSON; the parser decides that afterwards.
    std::size_t entries = 0;
    int depth = 0;
    bool inString = false, escaped = false;
    for (const char c : text) {
        if (inString) {
            // A backslash shields one character, so an escaped quote does not end the string and a
            // colon after it is still not counted.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ':' && depth == 1 && ++entries > limit) {
            // `entries` grows for colons at depth 1 alone, as the tests before it fail first
            // elsewhere; the scan stops at the first one too many.
            return true;
        }
    }
    return false;
}

// Whether `count` first bytes of a file of `size` bytes start a safetensors header: a plausible
// length, then a JSON object.
bool startsAsSafeTensors(const unsigned char* bytes, std::size_t count, std::uint64_t size) {
    // Eight bytes of length and at least one of the header are needed to tell anything.
    if (count < 9) return false;
    const std::uint64_t headerSize = littleEndian64(bytes);
    // Two bytes is the shortest object, {}.
    if (headerSize < 2 || headerSize > SafeTensorsFile::maximumHeaderSize || headerSize > size - 8) return false;
    // Looks at no more than the bytes given: with 16 of them, the first eight of the header. If
    // those are all white space the answer is no.
    for (std::size_t i = 8; i < count && std::uint64_t(i - 8) < headerSize; ++i) {
        if (bytes[i] == '{') return true;
        if (bytes[i] != ' ' && bytes[i] != '\t' && bytes[i] != '\n' && bytes[i] != '\r') return false;
    }
    return false;
}

// A tensor's place in the data, for the overlap check. `name` points into the constructor's
// `tensors`, which must not be changed while these are in use.
struct SafeTensorsRange {
    std::uint64_t begin, end;
    const std::string* name;
};

}  // namespace

// A scalar has an empty shape and gives 1; an extent of 0 gives 0. For a safetensors header the
// constructor has multiplied the same extents in the same order and kept the product within int64.
std::int64_t SafeTensor::elementCount() const {
    std::int64_t count = 1;
    for (std::int64_t extent : shape) count *= extent;
    return count;
}

SafeTensorsFile::SafeTensorsFile(const std::filesystem::path& file) : path_(file) {
    struct stat info;
    const int descriptor = openRegularSafeTensorsFile(file, info);
    fileSize_ = std::uint64_t(info.st_size);
    // An identity to compare, not a time to parse: the nanoseconds are not padded, so 5 ns after
    // second 100 reads "100.5". The device goes with the inode because inode numbers repeat across
    // devices.
    stamp_ = std::to_string(fileSize_) + " " + std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) +
             " " + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    // `mmap` refuses a length of 0, so an empty file gets its own message first.
    if (fileSize_ == 0) {
        ::close(descriptor);
        failSafeTensors(file, "is empty");
    }
    if (fileSize_ < 8) {
        ::close(descriptor);
        failSafeTensors(file, "is truncated: " + std::to_string(fileSize_) +
                                  " bytes, shorter than the 8-byte header length");
    }
    void* mapping = ::mmap(nullptr, fileSize_, PROT_READ, MAP_PRIVATE, descriptor, 0);
    // Saved at once, since `close` may overwrite it.
    const int mapError = errno;
    if (mapping == MAP_FAILED) {
        ::close(descriptor);
        failSafeTensors(file, std::string("cannot map: ") + std::strerror(mapError));
    }
    // From here the object owns the mapping and the descriptor, and `unmap` releases both; the
    // failures above close the descriptor themselves.
    mapping_ = mapping;
    descriptor_ = descriptor;
    guard_ = guardMapping(mapping_, fileSize_);
    // From here a failure must unmap: the destructor does not run for a throwing constructor.
    try {
        const auto* start = static_cast<const unsigned char*>(mapping_);
        const std::size_t firstBytes = std::size_t(std::min<std::uint64_t>(fileSize_, 16));
        // The safetensors test goes first because a header length can begin with the same bytes as
        // a pickle. A file that looks like neither goes on below, where the checks say what is
        // wrong with it.
        if (!startsAsSafeTensors(start, firstBytes, fileSize_) && startsAsTorchSave({start, firstBytes})) {
            readTorchSaveTensors();
            return;
        }
        const std::uint64_t headerSize = littleEndian64(start);
        if (headerSize == 0) failSafeTensors(file, "header length is 0");
        if (headerSize > maximumHeaderSize) {
            failSafeTensors(file, "header length " + std::to_string(headerSize) + " is over the limit of " +
                                      std::to_string(maximumHeaderSize) + " bytes");
        }
        // Subtracting cannot wrap, as files under 8 bytes were refused above. In a file of 100
        // bytes a header of 92 passes and leaves no data; 93 is refused.
        if (headerSize > fileSize_ - 8) {
            failSafeTensors(file, "is truncated: the header needs " + std::to_string(headerSize) + " bytes, " +
                                      std::to_string(fileSize_ - 8) + " follow the header length");
        }
        const std::string_view headerText(reinterpret_cast<const char*>(start + 8), std::size_t(headerSize));
        // A header is three levels deep; anything much deeper is not one, and is refused before
        // the parser has to hold it.
        if (jsonNestedDeeperThan(headerText, 8)) failSafeTensors(file, "header is not a safetensors header (nested too deep)");
        // One more than the tensor limit leaves room for "__metadata__".
        if (topLevelEntriesOver(headerText, maximumTensorCount + 1)) {
            failSafeTensors(file, "header has more than " + std::to_string(maximumTensorCount) + " entries");
        }
        // The last argument turns parser exceptions off, so bad text comes back as a discarded
        // value. Strings that pass are valid UTF-8, which `dump` needs when a name is quoted in a
        // message.
        const nlohmann::json header = nlohmann::json::parse(headerText.begin(), headerText.end(), nullptr, false);
        if (header.is_discarded()) failSafeTensors(file, "header is not valid JSON");
        if (!header.is_object()) failSafeTensors(file, "header is not a JSON object");

        // Offsets in the header count from here, the first byte after it.
        const std::byte* data = reinterpret_cast<const std::byte*>(start + 8 + headerSize);
        const std::uint64_t dataSize = fileSize_ - 8 - headerSize;
        std::vector<SafeTensorsRange> ranges;
        std::vector<SafeTensor> tensors;
        for (const auto& [name, entry] : header.items()) {
            if (name == "__metadata__") {
                if (!entry.is_object()) failSafeTensors(file, "\"__metadata__\" is not a JSON object");
                for (const auto& [key, value] : entry.items()) {
                    if (value.is_string()) metadata_.emplace(key, value.get<std::string>());
                }
                continue;
            }
            if (name.size() > maximumNameLength) {
                failSafeTensors(file, "a tensor name is " + std::to_string(name.size()) + " bytes long, over the limit of " +
                                          std::to_string(maximumNameLength));
            }
            const std::string what = quotedTensorName(name);
            if (!entry.is_object()) failSafeTensors(file, what + " is not a JSON object");

            const auto dtype = entry.find("dtype");
            if (dtype == entry.end() || !dtype->is_string()) failSafeTensors(file, what + " has no dtype string");
            const std::string dtypeName = dtype->get<std::string>();
            const auto elementSize = safeTensorsElementSize(dtypeName);
            if (!elementSize) failSafeTensors(file, what + " has unknown dtype " + quotedHeaderText(dtypeName));

            const auto shape = entry.find("shape");
            if (shape == entry.end() || !shape->is_array()) failSafeTensors(file, what + " has no shape array");
            if (shape->size() > maximumRank) {
                failSafeTensors(file, what + " has " + std::to_string(shape->size()) + " dimensions, over the limit of " +
                                          std::to_string(maximumRank));
            }
            // `bytes` stays empty until the offsets have passed their checks.
            SafeTensor tensor{name, dtypeName, safeTensorsFloatType(dtypeName), {}, {}};
            // Begins with one element, so an empty shape needs exactly that; F16 with shape [2, 3]
            // needs 2 * 2 * 3 = 12 bytes.
            std::uint64_t byteCount = *elementSize;
            for (const auto& extent : *shape) {
                const auto count = safeTensorsCount(extent);
                if (!count) failSafeTensors(file, what + " has a shape entry that is not a non-negative integer");
                // Checked at each step, because a wrapped product could come out small and match
                // the offsets by chance.
                if (__builtin_mul_overflow(byteCount, *count, &byteCount) ||
                    byteCount > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
                    failSafeTensors(file, what + " has a shape too large for any file");
                }
                tensor.shape.push_back(std::int64_t(*count));
            }

            const auto offsets = entry.find("data_offsets");
            if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2) {
                failSafeTensors(file, what + " has no data_offsets pair");
            }
            const auto begin = safeTensorsCount((*offsets)[0]);
            const auto end = safeTensorsCount((*offsets)[1]);
            if (!begin || !end) failSafeTensors(file, what + " has data_offsets that are not non-negative integers");
            const std::string range = "[" + std::to_string(*begin) + ", " + std::to_string(*end) + "]";
            // Comes before the subtraction below, which would wrap for a reversed pair. With this
            // passed, checking `end` against the data covers `begin` as well.
            if (*begin > *end) failSafeTensors(file, what + " has data_offsets " + range + " that end before they begin");
            if (*end > dataSize) {
                failSafeTensors(file, what + " has data_offsets " + range + " past the end of the data (" +
                                          std::to_string(dataSize) + " bytes): the file is truncated or damaged");
            }
            // The match must be exact: for 12 bytes [100, 112] passes and [100, 111] does not.
            // `elementCount` can then be relied on to stay within `bytes`.
            if (*end - *begin != byteCount) {
                failSafeTensors(file, what + " has " + std::to_string(*end - *begin) + " bytes of data but its dtype " +
                                          dtypeName + " and shape need " + std::to_string(byteCount));
            }
            tensor.bytes = std::span<const std::byte>(data + *begin, std::size_t(byteCount));
            tensors.push_back(std::move(tensor));
        }

        // Ranges are compared in order of their start; empty tensors occupy nothing.
        for (const SafeTensor& tensor : tensors) {
            // Several empty tensors may name the same offset, even one inside another tensor,
            // without sharing a byte.
            if (tensor.bytes.empty()) continue;
            const auto begin = std::uint64_t(tensor.bytes.data() - data);
            ranges.push_back({begin, begin + tensor.bytes.size(), &tensor.name});
        }
        std::sort(ranges.begin(), ranges.end(),
                  [](const SafeTensorsRange& a, const SafeTensorsRange& b) { return a.begin < b.begin; });
        // With the ranges sorted, comparing neighbours is enough. Ranges that touch, such as [0,
        // 12] and [12, 20], pass, and so does a gap between two.
        for (std::size_t i = 1; i < ranges.size(); ++i) {
            if (ranges[i].begin < ranges[i - 1].end) {
                failSafeTensors(file, quotedTensorName(*ranges[i - 1].name) + " and " + quotedTensorName(*ranges[i].name) +
                                          " share bytes of the data");
            }
        }

        // Moves the tensors out, so it has to follow the overlap check, whose ranges point at
        // their names.
        for (SafeTensor& tensor : tensors) {
            if (tensor.type == SafeTensorsDType::other) {
                skipped_.push_back(tensor.name);
                // The key is copied first: moving the tensor takes its own name along.
                std::string name = tensor.name;
                others_.emplace(std::move(name), std::move(tensor));
            } else {
                std::string name = tensor.name;
                weights_.emplace(std::move(name), std::move(tensor));
            }
        }
    } catch (...) {
        // Reached by exceptions of the library and of allocation as well as by the refusals above.
        unmap();
        throw;
    }
}

// Turns the entries of a pickled file into the same tensors a safetensors header gives. It runs
// inside the constructor's try block, so a throw from here still unmaps the file.
void SafeTensorsFile::readTorchSaveTensors() {
    const std::span<const std::byte> whole(static_cast<const std::byte*>(mapping_), std::size_t(fileSize_));
    for (TorchSaveTensor& entry : readTorchSave(whole, path_)) {
        SafeTensor tensor{std::move(entry.name), std::move(entry.dtype), SafeTensorsDType::other, std::move(entry.shape), {}};
        // Read from the tensor, as the entry's dtype string has been moved away.
        tensor.type = safeTensorsFloatType(tensor.dtype);
        // Without a copy the elements lie in order in the file, and `offset` counts from the
        // file's first byte, not from a data section.
        if (entry.copy.empty()) {
            tensor.bytes = whole.subspan(std::size_t(entry.offset), std::size_t(entry.size));
        } else {
            // The span is taken after the move into `copies_`. When `copies_` grows, its inner
            // vectors are moved and keep their buffers, so earlier spans stay valid.
            copies_.push_back(std::move(entry.copy));
            tensor.bytes = std::span<const std::byte>(copies_.back());
        }
        std::string name = tensor.name;
        if (tensor.type == SafeTensorsDType::other) {
            skipped_.push_back(name);
            others_.emplace(std::move(name), std::move(tensor));
        } else {
            weights_.emplace(std::move(name), std::move(tensor));
        }
    }
}

SafeTensorsFile::~SafeTensorsFile() { unmap(); }

// The mapping keeps its address and the copies their buffers, so the spans inside the moved
// tensors stay valid. The source is left with no mapping, descriptor or slot, and its destructor
// releases nothing.
SafeTensorsFile::SafeTensorsFile(SafeTensorsFile&& other) noexcept
    : path_(std::move(other.path_)),
      fileSize_(std::exchange(other.fileSize_, 0)),
      stamp_(std::move(other.stamp_)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      descriptor_(std::exchange(other.descriptor_, -1)),
      guard_(std::exchange(other.guard_, -1)),
      weights_(std::move(other.weights_)),
      others_(std::move(other.others_)),
      skipped_(std::move(other.skipped_)),
      metadata_(std::move(other.metadata_)),
      copies_(std::move(other.copies_)) {}

SafeTensorsFile& SafeTensorsFile::operator=(SafeTensorsFile&& other) noexcept {
    if (this != &other) {
        // Releases this object's own file before the fields are overwritten, while `fileSize_` is
        // still the length that was mapped. Spans taken from the old contents end here.
        unmap();
        path_ = std::move(other.path_);
        fileSize_ = std::exchange(other.fileSize_, 0);
        stamp_ = std::move(other.stamp_);
        mapping_ = std::exchange(other.mapping_, nullptr);
        descriptor_ = std::exchange(other.descriptor_, -1);
        guard_ = std::exchange(other.guard_, -1);
        weights_ = std::move(other.weights_);
        others_ = std::move(other.others_);
        skipped_ = std::move(other.skipped_);
        metadata_ = std::move(other.metadata_);
        copies_ = std::move(other.copies_);
    }
    return *this;
}

void SafeTensorsFile::unmap() noexcept {
    // The slot is freed before `munmap`: the address range may be reused at once, and a slot still
    // watching it would let the handler put zero pages over someone else's mapping. Each field is
    // reset, so a second call does nothing.
    unguardMapping(guard_);
    guard_ = -1;
    if (mapping_) ::munmap(mapping_, fileSize_);
    mapping_ = nullptr;
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

// Looks at the file through its descriptor, so another file put under the same name does not count
// as a change. A pass covers the reads made before the call, not later ones.
void SafeTensorsFile::checkWhole() const {
    struct stat info;
    const bool vanished = guard_ >= 0 && guardedMappings[guard_].shrank.load();
    // The mark counts even if the file has grown back, since zeros may already have been read.
    // Otherwise a file of 1000 bytes fails at 600 and passes at 1200. An object that was moved
    // from has no descriptor and passes.
    if (!vanished && (descriptor_ < 0 || (::fstat(descriptor_, &info) == 0 && std::uint64_t(info.st_size) >= fileSize_))) return;
    const std::string now = descriptor_ >= 0 && ::fstat(descriptor_, &info) == 0 ? std::to_string(info.st_size) + " bytes" : "shorter";
    failSafeTensors(path_, "changed while it was read (it was " + std::to_string(fileSize_) + " bytes, it is now " + now +
                               "); import it once the file is complete");
}

// The maps compare with `std::less<>`, so the lookup builds no string from `name`. The pointer is
// to the map's own entry.
const SafeTensor* SafeTensorsFile::find(std::string_view name) const {
    const auto found = weights_.find(name);
    return found == weights_.end() ? nullptr : &found->second;
}

void SafeTensorsFile::release(const SafeTensor& tensor) const {
    // An empty tensor has no pages to drop, and an object without a mapping has none to give.
    if (!mapping_ || tensor.bytes.empty()) return;
    const auto mapStart = reinterpret_cast<std::uintptr_t>(mapping_);
    const auto begin = reinterpret_cast<std::uintptr_t>(tensor.bytes.data());
    const auto end = begin + tensor.bytes.size();
    // Tensors held in `copies_` leave here: dropping pages of ordinary memory would lose their
    // contents.
    if (begin < mapStart || end > mapStart + fileSize_) return;  // not from this file
    // Whole pages only; a page shared with a neighbour is read again from the file if it is used.
    const auto page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    // Rounds outwards to whole pages: with 4096-byte pages, a tensor at bytes 5000 to 9000 of the
    // mapping drops 4096 to 12288, cut short where the file ends.
    const std::uintptr_t first = begin / page * page;
    const std::uintptr_t last = std::min<std::uintptr_t>((end + page - 1) / page * page, mapStart + fileSize_);
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

namespace {

// The first bytes of a regular file and its size; a count of 0 when it cannot be read.
struct FileStart {
    // Sixteen bytes, as many as the constructor looks at, so these tests and the constructor judge
    // a file on the same evidence.
    unsigned char bytes[16] = {};
    ssize_t count = 0;
    std::uint64_t size = 0;
};

// A file that cannot be opened, or is not a regular one, raises SafeTensorsError inside; it is
// swallowed here and the count stays 0.
FileStart fileStart(const std::filesystem::path& file) {
    FileStart start;
    try {
        struct stat info;
        const int descriptor = openRegularSafeTensorsFile(file, info);
        do {
            // Tried again when a signal interrupts the read before it got anything.
            start.count = ::pread(descriptor, start.bytes, sizeof start.bytes, 0);
        } while (start.count < 0 && errno == EINTR);
        ::close(descriptor);
        start.size = std::uint64_t(info.st_size);
        // The callers cast the count to an unsigned size, where -1 would turn into a huge length.
        if (start.count < 0) start.count = 0;
    } catch (const SafeTensorsError&) {
    }
    return start;
}

}  // namespace

// Judges the length and the first header bytes; the constructor may still refuse the file.
bool looksLikeSafeTensors(const std::filesystem::path& file) {
    const FileStart start = fileStart(file);
    return startsAsSafeTensors(start.bytes, std::size_t(start.count), start.size);
}

bool looksPickled(const std::filesystem::path& file) {
    // A header length of 0x0280 to 0x05ff bytes starts as a pickle's PROTO does.
    const FileStart start = fileStart(file);
    // The same two tests as in the constructor, so a yes here is a file it would read as a pickled
    // one. A safetensors header of 640 bytes begins with 80 02, like a pickle, and the first test
    // keeps it out.
    return !startsAsSafeTensors(start.bytes, std::size_t(start.count), start.size) &&
           startsAsTorchSave({start.bytes, std::size_t(start.count)});
}

}  // namespace StableDiffusion::weights
