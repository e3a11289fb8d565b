#include "PrecisionRecord.h"

#include "EightBitDecision.h"
#include "StoredFile.h"

#include <torch/version.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <random>
#include <system_error>
#include <vector>

namespace StableDiffusion::runtime {

namespace fs = std::filesystem;

namespace {

// 2: the program is known by a hash of all of it, where 1 hashed its first megabyte only (which
// models that share their first layers, a fine-tune and its base, have in common).
constexpr int recordFormat = 2;
// A record is a few hundred bytes and, per shape, up to some 20 kB of kernel shapes; nothing
// larger or deeper is read.
constexpr std::uint64_t maximumRecordSize = 512 * 1024;
constexpr int maximumRecordDepth = 8;
// A partial record older than this was left by a writer that did not live to rename it.
constexpr auto abandonedPartAge = std::chrono::hours(1);

// A 64-bit hash of the whole file, eight bytes at a step: enough to tell one model's files from
// another's, and fast enough for gigabytes. It does not resist a deliberate collision: a record
// that matches is followed without any check, but whoever can write one beside the model can as
// well replace the model, and a record only chooses between the two precisions the runtime offers.
std::optional<std::string> contentHash(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::uint64_t hash = 0x9e3779b97f4a7c15ull;
    std::uint64_t length = 0;
    std::vector<char> buffer(1 << 20);
    const auto mix = [&](std::uint64_t word) {
        hash ^= word;
        hash *= 0xff51afd7ed558ccdull;
        hash ^= hash >> 32;
    };
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        std::size_t at = 0;
        for (; at + 8 <= got; at += 8) {
            std::uint64_t word;
            std::memcpy(&word, buffer.data() + at, 8);
            mix(word);
        }
        if (at < got) {  // only at the end of the file: the buffer's size is a multiple of eight
            std::uint64_t word = 0;
            std::memcpy(&word, buffer.data() + at, got - at);
            mix(word);
        }
        length += got;
    }
    if (in.bad()) return std::nullopt;
    mix(length);
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(text);
}

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// model.json is small: known by its content. model.pt may be gigabytes: known by what a copy or
// an edit cannot keep, the time of its inode's last change (which no copy, `cp -p`, rsync or tar
// preserves, and every write moves) with the inode itself; its content hash is in the record.
std::optional<nlohmann::json> descriptionIdentity(const fs::path& file) {
    struct stat info;
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    auto hash = contentHash(file);
    if (!hash) return std::nullopt;
    return nlohmann::json{{"size", info.st_size}, {"modified", nanoseconds(info.st_mtim)}, {"hash", *hash}};
}

std::optional<nlohmann::json> programIdentity(const fs::path& file) {
    struct stat info;
    if (::stat(file.c_str(), &info) != 0) return std::nullopt;
    return nlohmann::json{{"size", info.st_size},
                          {"modified", nanoseconds(info.st_mtim)},
                          {"changed", nanoseconds(info.st_ctim)},
                          {"device", static_cast<std::uint64_t>(info.st_dev)},
                          {"inode", static_cast<std::uint64_t>(info.st_ino)}};
}

// "precision.json.<pid>.<n>.part", and the writer's process id.
std::optional<long> partialRecordWriter(const std::string& name) {
    const std::string prefix = std::string(precisionRecordFile) + ".";
    if (name.size() <= prefix.size() + 5 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 5, 5, ".part") != 0) {
        return std::nullopt;
    }
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - 5);
    const auto dot = middle.find('.');
    if (dot == 0 || dot == std::string::npos || dot > 9) return std::nullopt;
    long pid = 0;
    for (std::size_t i = 0; i < dot; ++i) {
        if (middle[i] < '0' || middle[i] > '9') return std::nullopt;
        pid = pid * 10 + (middle[i] - '0');
    }
    return pid;
}

// Partial records whose writer is gone (killed between writing and renaming) or that are too old
// to belong to a write still going on.
void sweepAbandonedParts(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto writer = partialRecordWriter(it->path().filename().string());
        if (!writer) continue;
        struct stat info;
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        const bool writerGone = *writer <= 0 || (::kill(static_cast<pid_t>(*writer), 0) != 0 && errno == ESRCH);
        const auto age = std::chrono::system_clock::now() -
                         std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtim.tv_sec));
        if (writerGone || age > abandonedPartAge) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

std::optional<nlohmann::json> readRecord(const fs::path& file) {
    std::string text;
    try {
        text = readRegularFile(file, maximumRecordSize);
    } catch (const StoredFileError&) {
        return std::nullopt;
    }
    if (jsonNestedDeeperThan(text, maximumRecordDepth)) return std::nullopt;
    auto record = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!record.is_object()) return std::nullopt;
    return record;
}

std::optional<PrecisionDecision> decisionOf(const nlohmann::json& record) {
    const auto precision = record.find("precision");
    const auto reason = record.find("reason");
    if (precision == record.end() || !precision->is_string() || reason == record.end() || !reason->is_string()) {
        return std::nullopt;
    }
    PrecisionDecision decision;
    if (*precision == "bfloat16Mixed") {
        decision.precision = MLModelPrecision::bfloat16Mixed;
    } else if (*precision == "float32" && !reason->get<std::string>().empty()) {
        decision.precision = MLModelPrecision::float32;
        decision.reason = reason->get<std::string>();
    } else {
        return std::nullopt;
    }
    if (const auto kernels = record.find("kernels"); decision.precision == MLModelPrecision::bfloat16Mixed && kernels != record.end()) {
        decision.kernelsUnreadable = !kernels->is_array();
        if (kernels->is_array()) {
            for (const auto& kernel : *kernels) {
                if (kernel.is_string()) decision.kernels.push_back(kernel.get<std::string>());
                else decision.kernelsUnreadable = true;
            }
        }
    }
    return decision;
}

std::optional<std::string> writeRecordFile(const fs::path& folder, const std::string& text) {
    if (text.size() > maximumRecordSize) return "the record would be larger than " + std::to_string(maximumRecordSize) + " bytes";
    // A file of this write's own, renamed over the record once it is whole on disk, so that a
    // reader (another process loading the same model) never sees half a record, and a full disk
    // never leaves one.
    std::random_device entropy;
    const fs::path partial =
        folder / (std::string(precisionRecordFile) + "." + std::to_string(::getpid()) + "." + std::to_string(entropy()) + ".part");
    const int descriptor = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (descriptor < 0) return std::string(std::strerror(errno));
    int error = 0;
    for (std::size_t done = 0; done < text.size() && error == 0;) {
        const ssize_t count = ::write(descriptor, text.data() + done, text.size() - done);
        if (count < 0 && errno != EINTR) error = errno;
        if (count > 0) done += static_cast<std::size_t>(count);
    }
    if (error == 0 && ::fsync(descriptor) != 0 && errno != EINVAL && errno != EROFS) error = errno;
    if (::close(descriptor) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error == 0 && ::rename(partial.c_str(), (folder / precisionRecordFile).c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(partial.c_str());
        return std::string(std::strerror(error));
    }
    return std::nullopt;
}

// A decision as the record keeps it.
nlohmann::json decisionEntry(const PrecisionDecision& decision) {
    nlohmann::json entry{{"precision", decision.precision == MLModelPrecision::bfloat16Mixed ? "bfloat16Mixed" : "float32"},
                         {"reason", decision.reason}};
    if (decision.precision == MLModelPrecision::bfloat16Mixed && !decision.kernels.empty()) entry["kernels"] = decision.kernels;
    return entry;
}

// The decision for `shape` in a record: the top level's for the model's own shape (as records
// made before shapes were kept have it), an entry of "shapes" for any other.
std::optional<PrecisionDecision> decisionFor(const nlohmann::json& record, const std::string& shape) {
    if (shape.empty()) return decisionOf(record);
    const auto shapes = record.find("shapes");
    if (shapes == record.end() || !shapes->is_object()) return std::nullopt;
    const auto entry = shapes->find(shape);
    if (entry == shapes->end() || !entry->is_object()) return std::nullopt;
    return decisionOf(*entry);
}

// Sets `decision` for `shape` in `record`.
void setDecision(nlohmann::json& record, const std::string& shape, const PrecisionDecision& decision) {
    if (shape.empty()) {
        record.erase("kernels");
        record.update(decisionEntry(decision));
    } else {
        if (!record.contains("shapes") || !record["shapes"].is_object()) record["shapes"] = nlohmann::json::object();
        record["shapes"][shape] = decisionEntry(decision);
    }
}

// `record` (another one's decisions, or an empty object) for this model.
std::string recordText(nlohmann::json record, const nlohmann::json& identity, const std::string& programHash) {
    record["format"] = recordFormat;
    record["runtime"] = runtimeFingerprint();
    record["model"] = identity;
    record["programHash"] = programHash;
    return record.dump(2) + "\n";
}

}  // namespace

nlohmann::json runtimeFingerprint() {
    return nlohmann::json{{"libtorch", TORCH_VERSION}, {"rules", precisionRulesVersion}, {"bound", bfloat16ErrorBound}};
}

std::optional<nlohmann::json> modelIdentity(const fs::path& folder) {
    auto description = descriptionIdentity(folder / "model.json");
    auto program = programIdentity(folder / "model.pt");
    if (!description || !program) return std::nullopt;
    return nlohmann::json{{"model.json", *description}, {"model.pt", *program}};
}

namespace {

// The record in `folder` when this runtime made it: its format and fingerprint, a model's
// identity and its program's hash.
std::optional<nlohmann::json> recordOfThisRuntime(const fs::path& folder) {
    const auto record = readRecord(folder / precisionRecordFile);
    if (!record) return std::nullopt;
    const auto format = record->find("format");
    const auto fingerprint = record->find("runtime");
    const auto model = record->find("model");
    const auto hash = record->find("programHash");
    if (format == record->end() || *format != recordFormat) return std::nullopt;
    if (fingerprint == record->end() || *fingerprint != runtimeFingerprint()) return std::nullopt;
    if (model == record->end() || !model->is_object() || hash == record->end() || !hash->is_string()) return std::nullopt;
    return record;
}

// The record in `folder` when it was made for this model (by identity, or by the same
// description and program content) by this runtime.
std::optional<nlohmann::json> recordOfModel(const fs::path& folder, const nlohmann::json& identity,
                                            const std::optional<std::string>& programHash) {
    const auto record = recordOfThisRuntime(folder);
    if (!record) return std::nullopt;
    const auto& model = record->at("model");
    const auto& hash = record->at("programHash");
    const bool sameModel = model == identity || (programHash && hash == *programHash && identity.contains("model.json") &&
                                                 model.contains("model.json") && model.at("model.json") == identity.at("model.json"));
    if (!sameModel) return std::nullopt;
    return record;
}

std::mutex lockedHereMutex;
std::multiset<std::pair<unsigned long, unsigned long>> lockedHere;

std::optional<std::pair<unsigned long, unsigned long>> folderOf(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return std::nullopt;
    return std::pair<unsigned long, unsigned long>(status.st_dev, status.st_ino);
}

// Holds the folder's writer lock while it lives (nothing when the folder cannot be locked: the
// write goes on as before, unordered; nor when this process holds it already).
class FolderWriterLock {
public:
    explicit FolderWriterLock(const fs::path& folder) : descriptor_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (descriptor_ < 0) return;
        if (const auto id = folderOf(descriptor_)) {
            std::lock_guard lock(lockedHereMutex);
            if (lockedHere.count(*id)) return;
        }
        while (::flock(descriptor_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FolderWriterLock() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    FolderWriterLock(const FolderWriterLock&) = delete;
    FolderWriterLock& operator=(const FolderWriterLock&) = delete;

private:
    int descriptor_;
};

}  // namespace

namespace {

// The record kept for the model as `identity` describes it, when `holds` finds in it what the
// caller reads. The program's inode changed (a copy, a move to another disk, an edit): the record
// still holds when the description is the same and the program's content is too. It then learns
// the new identity, so that the program is hashed once, not at every load.
std::optional<nlohmann::json> recordHolding(const fs::path& folder, const nlohmann::json& identity,
                                            const std::function<bool(const nlohmann::json&)>& holds) {
    sweepAbandonedParts(folder);
    const auto record = recordOfThisRuntime(folder);
    if (!record || !holds(*record)) return std::nullopt;
    const auto& model = record->at("model");
    const auto& programHash = record->at("programHash");
    if (model == identity) return record;
    if (!identity.contains("model.json") || !identity.contains("model.pt") || !model.contains("model.json") ||
        model.at("model.json") != identity.at("model.json")) {
        return std::nullopt;
    }
    const auto hash = contentHash(folder / "model.pt");
    if (!hash || *hash != programHash.get<std::string>()) return std::nullopt;
    const auto now = programIdentity(folder / "model.pt");
    if (!now || *now != identity.at("model.pt")) return std::nullopt;  // changed while it was hashed
    writeRecordFile(folder, recordText(*record, identity, *hash));
    return record;
}

// What `read` finds in the record kept for this model (an optional), read once; none where the
// record holds none or is not this model's.
template <typename Read>
auto readHeld(const fs::path& folder, const nlohmann::json& identity, const Read& read) -> decltype(read(nlohmann::json())) {
    decltype(read(nlohmann::json())) found;
    const auto record = recordHolding(folder, identity, [&](const nlohmann::json& r) {
        found = read(r);
        return found.has_value();
    });
    if (!record) return std::nullopt;
    return found;
}

// Replaces the record with the one kept for this model (or an empty one) as `change` makes it;
// nothing is written when `change` returns false. See writePrecisionRecord.
std::optional<std::string> rewriteRecord(const fs::path& folder, const nlohmann::json& identity,
                                         const std::function<bool(nlohmann::json& record)>& change) {
    if (!identity.contains("model.pt")) return std::string("the model's files are not known");
    const auto hash = contentHash(folder / "model.pt");
    if (!hash) return std::string("model.pt cannot be read");
    // The decision was made on the program as it was loaded; a program replaced since is not it.
    const auto now = programIdentity(folder / "model.pt");
    if (!now || *now != identity.at("model.pt")) return std::string("model.pt changed since it was loaded");
    const FolderWriterLock turn(folder);
    // The model's other decisions stay.
    auto record = recordOfModel(folder, identity, hash).value_or(nlohmann::json::object());
    if (!change(record)) return std::nullopt;
    return writeRecordFile(folder, recordText(std::move(record), identity, *hash));
}

// An 8-bit decision as the record keeps it, with the rules and bounds it was made under.
nlohmann::json eightBitEntry(const EightBitDecision& decision) {
    return nlohmann::json{{"rules", eightBitRulesVersion},
                          {"layerBound", eightBitLayerBound},
                          {"bound", eightBitErrorBound},
                          {"layers", decision.layers},
                          {"error", decision.error}};
}

// The 8-bit decision for `products` in a record; none when there is none, or it was made under
// other rules or bounds, or cannot be read.
std::optional<EightBitDecision> eightBitDecisionOf(const nlohmann::json& record, const std::string& products) {
    const auto all = record.find("eightBit");
    if (all == record.end() || !all->is_object()) return std::nullopt;
    const auto entry = all->find(products);
    if (entry == all->end() || !entry->is_object()) return std::nullopt;
    const auto layers = entry->find("layers");
    const auto error = entry->find("error");
    if (entry->value("rules", nlohmann::json()) != eightBitRulesVersion ||
        entry->value("layerBound", nlohmann::json()) != eightBitLayerBound ||
        entry->value("bound", nlohmann::json()) != eightBitErrorBound || layers == entry->end() || !layers->is_array() ||
        error == entry->end() || !error->is_number()) {
        return std::nullopt;
    }
    EightBitDecision decision;
    decision.error = error->get<double>();
    for (const auto& layer : *layers) {
        if (!layer.is_string()) return std::nullopt;
        decision.layers.push_back(layer.get<std::string>());
    }
    return decision;
}

}  // namespace

std::optional<PrecisionDecision> readPrecisionRecord(const fs::path& folder, const nlohmann::json& identity,
                                                     const std::string& shape) {
    return readHeld(folder, identity, [&](const nlohmann::json& r) { return decisionFor(r, shape); });
}

std::optional<std::string> writePrecisionRecord(const fs::path& folder, const nlohmann::json& identity,
                                                PrecisionDecision& decision, const std::string& shape) {
    return rewriteRecord(folder, identity, [&](nlohmann::json& record) {
        // Another process that checked the same model at the same time and found it wanting wins.
        if (decision.precision == MLModelPrecision::bfloat16Mixed) {
            if (const auto other = decisionFor(record, shape); other && other->precision == MLModelPrecision::float32) {
                decision = *other;
                return false;
            }
        }
        setDecision(record, shape, decision);
        return true;
    });
}

std::optional<EightBitDecision> readEightBitRecord(const fs::path& folder, const nlohmann::json& identity,
                                                   const std::string& products) {
    return readHeld(folder, identity, [&](const nlohmann::json& r) { return eightBitDecisionOf(r, products); });
}

std::optional<std::string> writeEightBitRecord(const fs::path& folder, const nlohmann::json& identity,
                                               const std::string& products, const EightBitDecision& decision) {
    return rewriteRecord(folder, identity, [&](nlohmann::json& record) {
        if (!record.contains("eightBit") || !record["eightBit"].is_object()) record["eightBit"] = nlohmann::json::object();
        record["eightBit"][products] = eightBitEntry(decision);
        return true;
    });
}

FolderLockedByThisProcess::FolderLockedByThisProcess(const fs::path& folder) {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return;
    folder_ = folderOf(descriptor);
    ::close(descriptor);
    if (!folder_) return;
    std::lock_guard lock(lockedHereMutex);
    lockedHere.insert(*folder_);
}

FolderLockedByThisProcess::~FolderLockedByThisProcess() {
    if (!folder_) return;
    std::lock_guard lock(lockedHereMutex);
    lockedHere.erase(lockedHere.find(*folder_));
}

}  // namespace StableDiffusion::runtime
