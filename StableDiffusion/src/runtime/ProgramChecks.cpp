#include "ProgramChecks.h"

#include "CancelPoints.h"
#include "ErrorCause.h"
#include "ProgramArchive.h"
#include "ProgramOperations.h"

#include <caffe2/serialize/inline_container.h>
#include <caffe2/serialize/read_adapter_interface.h>
#include <torch/csrc/jit/api/function_impl.h>
#include <torch/csrc/jit/passes/inliner.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

namespace StableDiffusion::runtime {

namespace fs = std::filesystem;

namespace {

// model.pt read through its descriptor rather than a stream: each record (a weight, at most) is one
// read, and a read stops once the loading thread's token is cancelled, so a Cancel or a quit waits
// for one weight rather than for a whole model of gigabytes.
class ProgramReader : public caffe2::serialize::ReadAdapterInterface {
public:
    explicit ProgramReader(const fs::path& file) : descriptor_(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) {
        struct stat info;
        if (descriptor_ < 0 || ::fstat(descriptor_, &info) != 0 || !S_ISREG(info.st_mode)) {
            const std::string why = descriptor_ < 0 ? std::strerror(errno) : "not a regular file";
            if (descriptor_ >= 0) ::close(descriptor_);
            throw std::runtime_error("cannot open " + file.string() + ": " + why);
        }
        size_ = static_cast<std::size_t>(info.st_size);
    }
    ~ProgramReader() override { ::close(descriptor_); }
    ProgramReader(const ProgramReader&) = delete;
    ProgramReader& operator=(const ProgramReader&) = delete;

    std::size_t size() const override { return size_; }

    // A short count (a file cut short meanwhile) makes the reader report the record it lacks.
    std::size_t read(std::uint64_t position, void* buffer, std::size_t count, const char* = "") const override {
        if (threadCancelled()) stopAtCancellation();
        std::size_t done = 0;
        while (done < count) {
            const ssize_t got = ::pread(descriptor_, static_cast<char*>(buffer) + done, count - done,
                                        static_cast<off_t>(position + done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw std::runtime_error(std::string("cannot read model.pt: ") + std::strerror(errno));
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
        }
        return done;
    }

private:
    int descriptor_;
    std::size_t size_ = 0;
};

// A refusal of the program as a whole, in the words every refusal of a model folder uses.
struct Refusal {
    std::string why;
};

// Names as the program reader compares them: without ASCII case.
std::string folded(std::string name) {
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

bool isStorageRecord(const std::string& name) {
    const std::string lower = folded(name);
    return lower.starts_with("data/") || lower.starts_with("constants/");
}

// What the program would run while it is read, before any check of its methods: a class with
// `__setstate__` (called on its objects as they are unpickled) or one of the host's own classes
// (whose state is set by native code), named in its code or pickles.
std::optional<std::string> codeRunWhileReading(std::string_view record) {
    for (const std::string_view named : {std::string_view("__setstate__"), std::string_view("torch.classes")}) {
        if (record.find(named) != std::string_view::npos) return std::string(named);
    }
    return std::nullopt;
}

// Why `tensor` does not lie inside the elements its storage declares, if it does not: every
// element any index reaches (negative strides and offsets, sizes times strides past 64 bits and
// element counts past 64 bits included) must be one of the storage's.
std::optional<std::string> outsideItsStorage(const PickledTensor& tensor, const PickledStorage& storage) {
    if (tensor.sizes.size() != tensor.strides.size()) return "its sizes and strides differ in number";
    if (tensor.offset < 0) return "it starts before its storage";
    bool empty = false;
    __int128 elements = 1;
    for (const std::int64_t size : tensor.sizes) {
        if (size < 0) return "it has a negative size";
        if (size == 0) empty = true;
        elements = std::min<__int128>(elements * size, __int128(1) << 64);
    }
    if (empty) {
        if (tensor.offset > storage.elements) return "it starts past the end of its storage";
        return std::nullopt;
    }
    if (elements > std::numeric_limits<std::int64_t>::max()) return "it has more elements than a tensor can count";
    __int128 lowest = tensor.offset, highest = tensor.offset;
    constexpr __int128 farthest = __int128(1) << 64;
    for (std::size_t i = 0; i < tensor.sizes.size(); ++i) {
        const __int128 reach = __int128(tensor.sizes[i] - 1) * tensor.strides[i];
        if (reach > farthest || reach < -farthest) return "its strides reach outside its storage";
        (reach < 0 ? lowest : highest) += reach;
    }
    if (lowest < 0 || highest >= storage.elements) {
        return "it reaches element " + std::to_string(static_cast<long long>(lowest < 0 ? lowest : highest)) +
               " of a storage of " + std::to_string(storage.elements);
    }
    return std::nullopt;
}

// Every storage a pickle loads must hold in its record at least the bytes it declares (the reader
// trusts the declaration), and every tensor it makes must lie inside its storage.
void checkStorageBounds(const PickledTensors& pickled, const ArchiveDirectory& directory) {
    for (std::size_t s = 0; s < pickled.storages.size(); ++s) {
        const PickledStorage& storage = pickled.storages[s];
        const auto reachedBy = [&]() -> std::string {
            for (const auto& tensor : pickled.tensors) {
                if (tensor.storage == s) return "the tensor " + tensor.name;
            }
            return "the storage " + storage.record;
        };
        if (storage.elements < 0) throw Refusal{reachedBy() + " declares a negative size"};
        if (storage.elements == 0) continue;
        const __int128 bytes = __int128(storage.elements) * storage.elementSize;
        const ArchiveRecord* record = directory.find(storage.record);
        if (!record) throw Refusal{reachedBy() + " has no data: " + storage.record + " is missing"};
        if (bytes > record->size) {
            throw Refusal{reachedBy() + " lies outside the data stored for it (" + storage.record + " holds " +
                          std::to_string(record->size) + " bytes, its storage declares " +
                          std::to_string(static_cast<long long>(bytes)) + ")"};
        }
        // The reader inflates the whole record: one far longer than its storage (a few megabytes
        // of compressed zeros can claim gigabytes) costs what no weight of that size would.
        if (record->size - bytes >= storage.elementSize) {
            throw Refusal{"the record " + storage.record + " holds " + std::to_string(record->size) + " bytes for a storage of " +
                          std::to_string(static_cast<long long>(bytes))};
        }
    }
    for (const auto& tensor : pickled.tensors) {
        if (auto why = outsideItsStorage(tensor, pickled.storages[tensor.storage])) {
            throw Refusal{"the tensor " + tensor.name + " lies outside the data stored for it: " + *why};
        }
    }
}

// Reads the archive's directory, code and pickles (never its weights) and refuses what the
// program reader must not meet.
void checkArchive(const std::shared_ptr<ProgramReader>& reader) {
    const ArchiveDirectory directory = ArchiveDirectory::read(
        [&](std::uint64_t position, void* buffer, std::size_t count) { return reader->read(position, buffer, count); },
        reader->size());
    // Archives of the first format keep their tensors in a table the reader trusts as it stands.
    if (directory.find("model.json")) throw Refusal{"it is stored in the first program format, which is not read"};
    std::uint64_t text = 0;
    for (const auto& record : directory.records()) {
        if (isStorageRecord(record.name)) continue;
        if (record.size > largestProgramRecord) {
            throw Refusal{"its record " + record.name + " is larger than any program's (" + std::to_string(record.size) + " bytes)"};
        }
        text += record.size;
    }
    if (text > largestProgramText) throw Refusal{"its code and tables are larger than any program's"};

    caffe2::serialize::PyTorchStreamReader archive(reader);
    std::vector<std::pair<std::string, std::string>> pickles;
    for (const auto& record : directory.records()) {
        if (isStorageRecord(record.name)) continue;
        const auto [bytes, size] = archive.getRecord(record.name);
        const std::string_view contents(static_cast<const char*>(bytes.get()), size);
        if (auto named = codeRunWhileReading(contents)) {
            throw Refusal{"uses the operation " + *named + ", which model programs may not run"};
        }
        if (folded(record.name) == "data.pkl" || folded(record.name) == "constants.pkl") pickles.emplace_back(record.name, contents);
    }
    for (const auto& [name, contents] : pickles) {
        const bool constants = folded(name) == "constants.pkl";
        checkStorageBounds(readPickledTensors(contents, constants ? "constants/" : "data/", constants ? "CONSTANTS.c" : ""),
                           directory);
    }
}

// Whether any operation of the graph writes into a tensor in place (or into tensors of a list).
bool writesTensorsInPlace(const torch::jit::Block& block) {
    for (const torch::jit::Node* node : block.nodes()) {
        for (const torch::jit::Block* inner : node->blocks()) {
            if (writesTensorsInPlace(*inner)) return true;
        }
        const c10::FunctionSchema* schema = node->maybeSchema();
        if (!schema) continue;
        for (const auto& argument : schema->arguments()) {
            if (!argument.alias_info() || !argument.alias_info()->isWrite()) continue;
            const auto list = argument.type()->cast<c10::ListType>();
            if (!list || list->getElementType()->isSubtypeOf(*c10::TensorType::get())) return true;
        }
    }
    return false;
}

// Whether `node` (an empty tensor) is only ever the added operand of products told to ignore it:
// traced attention makes its scores as baddbmm(empty, q, k, beta=0).
bool onlyIgnoredByProducts(const torch::jit::Node* node) {
    static const c10::Symbol ignoring[] = {c10::aten::baddbmm, c10::aten::addmm, c10::aten::addbmm};
    for (const auto& use : node->output()->uses()) {
        if (use.offset != 0 || std::find(std::begin(ignoring), std::end(ignoring), use.user->kind()) == std::end(ignoring) ||
            use.user->inputs().size() < 4) {
            return false;
        }
        const auto beta = torch::jit::toIValue(use.user->input(3));
        if (!beta || !((beta->isInt() && beta->toInt() == 0) || (beta->isDouble() && beta->toDouble() == 0))) return false;
    }
    return true;
}

// Allocations a program leaves uninitialised would hand it whatever the process's memory held
// before: each is filled with zeros where it is made.
void zeroUninitialisedAllocations(torch::jit::Block& block, torch::jit::Graph& graph) {
    std::vector<torch::jit::Node*> allocations;
    for (torch::jit::Node* node : block.nodes()) {
        for (torch::jit::Block* inner : node->blocks()) zeroUninitialisedAllocations(*inner, graph);
        if ((node->kind() == c10::aten::empty || node->kind() == c10::aten::empty_like) && node->outputs().size() == 1 &&
            !onlyIgnoredByProducts(node)) {
            allocations.push_back(node);
        }
    }
    for (torch::jit::Node* node : allocations) {
        torch::jit::Value* allocated = node->output();
        torch::jit::WithInsertPoint after(node->next());
        torch::jit::Value* zeroed = graph.insert(c10::aten::zero_, {allocated});
        zeroed->setType(allocated->type());
        allocated->replaceAllUsesWith(zeroed);
        zeroed->node()->replaceInput(0, allocated);
    }
}

}  // namespace

MLModelError cancelledLoad(const fs::path& folder) {
    return MLModelError(MLModelError::Kind::cancelled, folder.string(), "Loading " + folder.filename().string() + " was cancelled");
}

CheckedProgram readCheckedProgram(const fs::path& folder) {
    const fs::path program = folder / "model.pt";
    const auto refused = [&](const std::string& why) {
        return MLModelError(MLModelError::Kind::programRefused, program.string(),
                            "Compiled model " + folder.filename().string() + " " + why + "; it is not loaded");
    };
    CheckedProgram checked;
    try {
        const auto reader = std::make_shared<ProgramReader>(program);
        checkArchive(reader);
        checked.module = torch::jit::load(reader, torch::kCPU);
        checked.module.eval();
    } catch (const Refusal& refusal) {
        throw refused(refusal.why.starts_with("uses ") ? refusal.why : "is refused: " + refusal.why);
    } catch (const ArchiveFault& fault) {
        if (takeStopAtCancelPoint()) throw cancelledLoad(folder);
        if (fault.refused()) throw refused("is refused: " + std::string(fault.what()));
        throw MLModelError(MLModelError::Kind::programUnreadable, program.string(),
                           "Compiled model " + program.string() + " cannot be read: " + fault.what());
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        if (takeStopAtCancelPoint()) throw cancelledLoad(folder);
        throw MLModelError(MLModelError::Kind::programUnreadable, program.string(),
                           "Compiled model " + program.string() + " cannot be read: " + errorCause(e));
    }
    // A program is code, and model folders come from servers: only tensor arithmetic runs.
    if (const auto operation = unlistedOperation(checked.module)) {
        throw refused("uses the operation " + *operation + ", which model programs may not run");
    }
    if (auto forward = checked.module.find_method("forward")) {
        auto graph = forward->graph();
        torch::jit::Inline(*graph);
        checked.writesInPlace = writesTensorsInPlace(*graph->block());
        zeroUninitialisedAllocations(*graph->block(), *graph);
    }
    return checked;
}

}  // namespace StableDiffusion::runtime
