#include "weights/TorchSave.h"

#include "runtime/PickleMachine.h"
#include "runtime/ProgramArchive.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

namespace StableDiffusion::weights {

namespace {

// Thrown inside the reader; `readTorchSave` puts the path in front.
struct Failure {
    bool refused;
    std::string problem;
};
[[noreturn]] void damaged(std::string problem) { throw Failure{false, std::move(problem)}; }
[[noreturn]] void refusedToRun(std::string problem) { throw Failure{true, std::move(problem)}; }

// Text from the file, shown in a message.
std::string shown(std::string_view text) { return runtime::shownPickleText(text); }

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const unsigned char* p) { return le16(p) | static_cast<std::uint32_t>(le16(p + 2)) << 16; }
std::uint64_t le64(const unsigned char* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

// ---- what the allow-list names ----

// Element types by the names storages and dtypes go by; `dtype` empty for those no weight here
// is stored in (complex, quantized).
struct ElementType {
    std::string_view dtype;
    int size;
};
constexpr std::array elementTypes{
    ElementType{"F64", 8}, ElementType{"F32", 4}, ElementType{"F16", 2},     ElementType{"BF16", 2},    ElementType{"I64", 8},
    ElementType{"I32", 4}, ElementType{"I16", 2}, ElementType{"I8", 1},      ElementType{"U8", 1},      ElementType{"BOOL", 1},
    ElementType{"U16", 2}, ElementType{"U32", 4}, ElementType{"U64", 8},     ElementType{"F8_E4M3", 1}, ElementType{"F8_E5M2", 1},
    ElementType{"", 16},   ElementType{"", 8},    ElementType{"", 4},        ElementType{"", 1},        ElementType{"", 4},
};
enum ElementIndex { f64, f32, f16, bf16, i64, i32, i16, i8, u8, boolean, u16, u32, u64, f8e4m3, f8e5m2, complex128, complex64, complex32, quantized8, quantized32 };

enum class Global {
    orderedDict, counter, parameter, layout, size, tensorClass, device, encode, bytearray, set, complexNumber,
    storageType, dtype, quantScheme,
    rebuildTensor, rebuildTensorV2, rebuildTensorV3, rebuildParameter, rebuildParameterWithState, rebuildFromType,
    unreadableTensor,
};

struct AllowedGlobal {
    Global global;
    int element = -1;
};

std::optional<AllowedGlobal> allowedGlobal(const std::string& path) {
    static const std::map<std::string, AllowedGlobal, std::less<>> table = [] {
        std::map<std::string, AllowedGlobal, std::less<>> t = {
            {"collections.OrderedDict", {Global::orderedDict}},
            {"collections.Counter", {Global::counter}},
            {"torch.nn.parameter.Parameter", {Global::parameter}},
            {"torch.serialization._get_layout", {Global::layout}},
            {"torch.Size", {Global::size}},
            {"torch.device", {Global::device}},
            {"_codecs.encode", {Global::encode}},
            {"builtins.bytearray", {Global::bytearray}},
            {"builtins.set", {Global::set}},
            {"builtins.complex", {Global::complexNumber}},
            {"torch._utils._rebuild_tensor", {Global::rebuildTensor}},
            {"torch._utils._rebuild_tensor_v2", {Global::rebuildTensorV2}},
            {"torch._utils._rebuild_tensor_v3", {Global::rebuildTensorV3}},
            {"torch._utils._rebuild_parameter", {Global::rebuildParameter}},
            {"torch._utils._rebuild_parameter_with_state", {Global::rebuildParameterWithState}},
            {"torch._tensor._rebuild_from_type_v2", {Global::rebuildFromType}},
            {"torch.UntypedStorage", {Global::storageType, u8}},
            {"torch.storage.UntypedStorage", {Global::storageType, u8}},
            {"torch.storage._UntypedStorage", {Global::storageType, u8}},
            {"torch._UntypedStorage", {Global::storageType, u8}},
        };
        for (const char* name : {"_rebuild_qtensor", "_rebuild_sparse_tensor", "_rebuild_sparse_csr_tensor", "_rebuild_meta_tensor_no_storage",
                                 "_rebuild_wrapper_subclass", "_rebuild_device_tensor_from_numpy", "_rebuild_device_tensor_from_cpu_tensor"}) {
            t.emplace(std::string("torch._utils.") + name, AllowedGlobal{Global::unreadableTensor});
        }
        const std::pair<const char*, int> storages[] = {
            {"Double", f64}, {"Float", f32}, {"Half", f16}, {"BFloat16", bf16}, {"Long", i64}, {"Int", i32}, {"Short", i16},
            {"Char", i8}, {"Byte", u8}, {"Bool", boolean}, {"ComplexDouble", complex128}, {"ComplexFloat", complex64},
            {"QUInt8", quantized8}, {"QInt8", quantized8}, {"QInt32", quantized32}, {"QUInt4x2", quantized8}, {"QUInt2x4", quantized8},
        };
        for (const auto& [name, element] : storages) {
            t.emplace(std::string("torch.") + name + "Storage", AllowedGlobal{Global::storageType, element});
            if (element < complex128) {
                t.emplace(std::string("torch.") + name + "Tensor", AllowedGlobal{Global::tensorClass});
                t.emplace(std::string("torch.cuda.") + name + "Tensor", AllowedGlobal{Global::tensorClass});
            }
        }
        t.emplace("torch.Tensor", AllowedGlobal{Global::tensorClass});
        const std::pair<const char*, int> dtypes[] = {
            {"float64", f64}, {"float32", f32}, {"float16", f16}, {"bfloat16", bf16}, {"int64", i64}, {"int32", i32},
            {"int16", i16}, {"int8", i8}, {"uint8", u8}, {"bool", boolean}, {"uint16", u16}, {"uint32", u32}, {"uint64", u64},
            {"float8_e4m3fn", f8e4m3}, {"float8_e5m2", f8e5m2}, {"float8_e4m3fnuz", quantized8}, {"float8_e5m2fnuz", quantized8},
            {"complex128", complex128}, {"complex64", complex64}, {"complex32", complex32}, {"qint8", quantized8},
            {"quint8", quantized8}, {"qint32", quantized32}, {"quint4x2", quantized8}, {"quint2x4", quantized8},
        };
        for (const auto& [name, element] : dtypes) t.emplace(std::string("torch.") + name, AllowedGlobal{Global::dtype, element});
        for (const char* scheme : {"per_tensor_affine", "per_tensor_symmetric", "per_channel_affine", "per_channel_symmetric",
                                   "per_channel_affine_float_qparams"}) {
            t.emplace(std::string("torch.") + scheme, AllowedGlobal{Global::quantScheme});
        }
        return t;
    }();
    const auto found = table.find(path);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

// ---- values ----

using Kind = runtime::PickleKind;
using Value = runtime::PickleValue;
const char* kindName(Kind kind) { return runtime::pickleKindName(kind); }

struct Storage {
    std::string key;
    int element = -1;
    std::int64_t elements = 0;
    std::uint64_t viewOffset = 0;  // bytes into the key's data (legacy storage views)
    std::uint64_t fileOffset = 0;  // of the key's data, once found
    bool found = false;
};

struct Tensor {
    std::size_t storage = 0;
    int element = -1;
    std::int64_t offset = 0;
    std::vector<std::int64_t> sizes, strides;
};

bool isTorchStorageKey(std::string_view key) {
    if (key.empty() || key.size() > 64) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    });
}

// The dialect of torch.save's pickles: the allow-list above, tensors rebuilt over storages found
// in the file.
class TorchSaveReader final : public runtime::PickleDialect {
public:
    explicit TorchSaveReader(std::span<const std::byte> file)
        : file_(reinterpret_cast<const unsigned char*>(file.data())), fileSize_(file.size()) {}

    std::vector<TorchSaveTensor> readArchive();
    std::vector<TorchSaveTensor> readLegacy();

    // A checkpoint's pickle makes some tens of values per weight, a few hundred thousand in all;
    // a pickle of a million one-byte opcodes would otherwise cost gigabytes to hold. Each value
    // placed on the stack or in a container is counted against a bound of its own.
    Limits limits() const override { return {2'000'000, 8'000'000, UINT64_MAX, true}; }
    // Every opcode the interpreter knows; the text forms of protocol 0 are not among them.
    bool speaks(unsigned char) const override { return true; }
    [[noreturn]] void malformed(const std::string& problem) const override { damaged(problem); }
    [[noreturn]] void refused(const std::string& problem) const override { refusedToRun(problem); }
    [[noreturn]] void unknownOpcode(unsigned char opcode) const override {
        char code[8];
        std::snprintf(code, sizeof code, "0x%02x", opcode);
        damaged(std::string("the pickle uses opcode ") + code + ", which torch.save never writes");
    }
    [[noreturn]] void exceeded(Limit limit) const override {
        switch (limit) {
            case Limit::values: damaged("the pickle makes more values than any weight file's");
            case Limit::references: damaged("the pickle refers to its values more often than any weight file's");
            case Limit::memoId:
            case Limit::integerWidth: break;
        }
        damaged("the pickle holds more than any weight file's");
    }
    Value global(const std::string& module, const std::string& name) override {
        const std::string path = module + "." + name;
        const auto allowed = allowedGlobal(path);
        if (!allowed) refusedToRun("this file asks to run " + shown(path) + ": refused");
        return {Kind::global, static_cast<std::int64_t>(allowed->global), allowed->element, path, {}};
    }
    std::size_t call(runtime::PickleMachine&, std::size_t callable, std::size_t arguments) override { return callGlobal(callable, arguments, 0); }
    std::size_t newObject(runtime::PickleMachine&, std::size_t type, std::size_t arguments) override;
    std::size_t build(runtime::PickleMachine&, std::size_t instance, std::size_t state) override;
    std::size_t persistentLoad(runtime::PickleMachine&, std::size_t id) override;

private:
    // Runs the pickle starting at `position` of the file to STOP; returns its value and moves
    // `position` past it.
    std::size_t run(std::uint64_t& position, std::uint64_t limit) {
        return machine_.run(std::span<const unsigned char>(file_, std::size_t(limit)), position);
    }
    std::size_t make(Value value) { return machine_.make(std::move(value)); }
    const Value& at(std::size_t index) const { return machine_.at(index); }

    std::size_t callGlobal(std::size_t callable, std::size_t arguments, int depth);
    std::size_t rebuild(std::size_t storage, std::size_t offset, std::size_t sizes, std::size_t strides, int element);
    std::int64_t integer(std::size_t index, const char* what) const {
        if (at(index).kind != Kind::integer) damaged(std::string("the pickle gives a tensor ") + what + " that is " + kindName(at(index).kind));
        return at(index).number;
    }
    std::vector<std::int64_t> integers(std::size_t index, const char* what) const {
        if (at(index).kind != Kind::tuple && at(index).kind != Kind::list) {
            damaged(std::string("the pickle gives tensor ") + what + " that are " + kindName(at(index).kind));
        }
        if (at(index).items.size() > SafeTensorsFile::maximumRank) {
            damaged("the pickle gives a tensor of " + std::to_string(at(index).items.size()) + " dimensions, over the limit of " +
                    std::to_string(SafeTensorsFile::maximumRank));
        }
        std::vector<std::int64_t> list;
        for (std::size_t item : at(index).items) list.push_back(integer(item, what));
        return list;
    }
    const Value& tupleArguments(std::size_t arguments, std::size_t least, const std::string& callee) const {
        if (at(arguments).kind != Kind::tuple || at(arguments).items.size() < least) {
            damaged("the pickle calls " + callee + " with the wrong arguments");
        }
        return at(arguments);
    }

    std::pair<std::uint64_t, std::uint64_t> recordData(const std::string& name) const;
    void findLegacyStorages(std::size_t keys, std::uint64_t position);
    std::vector<TorchSaveTensor> tensorsOf(std::size_t root);
    TorchSaveTensor materialise(const std::string& name, const Tensor& tensor);

    const unsigned char* file_;
    std::uint64_t fileSize_;
    std::optional<runtime::ArchiveDirectory> archive_;
    runtime::PickleMachine machine_{*this};
    std::vector<Storage> storages_;
    std::unordered_map<std::string, std::size_t> storageByKey_;  // the first storage declared under each key
    std::vector<Tensor> tensors_;
    std::uint64_t copiedBytes_ = 0;
};

std::size_t TorchSaveReader::callGlobal(std::size_t callable, std::size_t arguments, int depth) {
    const Value& function = at(callable);
    if (function.kind != Kind::global) refusedToRun(std::string("this file asks to call ") + kindName(function.kind) + ": refused");
    const std::string& path = function.text;
    switch (static_cast<Global>(function.number)) {
        case Global::orderedDict:
        case Global::counter: {
            Value dict{Kind::dict};
            const Value& given = tupleArguments(arguments, 0, shown(path));
            if (!given.items.empty()) {
                const Value& from = at(given.items[0]);
                if (from.kind == Kind::dict) {
                    dict.items = from.items;
                } else if (from.kind == Kind::list || from.kind == Kind::tuple) {
                    for (std::size_t pair : from.items) {
                        if (at(pair).kind != Kind::tuple || at(pair).items.size() != 2) damaged("the pickle fills a dict with what is not pairs");
                        dict.items.insert(dict.items.end(), at(pair).items.begin(), at(pair).items.end());
                    }
                }
            }
            return make(std::move(dict));
        }
        case Global::parameter: {
            const Value& given = tupleArguments(arguments, 1, shown(path));
            if (at(given.items[0]).kind != Kind::tensor) damaged("the pickle makes a parameter of " + std::string(kindName(at(given.items[0]).kind)));
            return given.items[0];
        }
        case Global::size: {
            const Value& given = tupleArguments(arguments, 1, shown(path));
            return make({Kind::tuple, 0, -1, {}, at(given.items[0]).items});
        }
        case Global::set: {
            const Value& given = tupleArguments(arguments, 0, shown(path));
            return make({Kind::set, 0, -1, {}, given.items.empty() ? std::vector<std::size_t>{} : at(given.items[0]).items});
        }
        case Global::encode: {
            const Value& given = tupleArguments(arguments, 1, shown(path));
            return make({Kind::bytes, 0, -1, at(given.items[0]).text, {}});
        }
        case Global::bytearray: {
            const Value& given = tupleArguments(arguments, 0, shown(path));
            return make({Kind::bytes, 0, -1, given.items.empty() ? std::string() : at(given.items[0]).text, {}});
        }
        case Global::device:
        case Global::layout:
        case Global::complexNumber:
            tupleArguments(arguments, 0, shown(path));
            return make({});
        case Global::rebuildTensor: {
            const Value& given = tupleArguments(arguments, 4, shown(path));
            return rebuild(given.items[0], given.items[1], given.items[2], given.items[3], -1);
        }
        case Global::rebuildTensorV2: {
            const Value& given = tupleArguments(arguments, 4, shown(path));
            return rebuild(given.items[0], given.items[1], given.items[2], given.items[3], -1);
        }
        case Global::rebuildTensorV3: {
            const Value& given = tupleArguments(arguments, 7, shown(path));
            const Value& dtype = at(given.items[6]);
            if (dtype.kind != Kind::global || static_cast<Global>(dtype.number) != Global::dtype) damaged("the pickle rebuilds a tensor without a dtype");
            return rebuild(given.items[0], given.items[1], given.items[2], given.items[3], dtype.element);
        }
        case Global::rebuildParameter:
        case Global::rebuildParameterWithState: {
            const Value& given = tupleArguments(arguments, 1, shown(path));
            if (at(given.items[0]).kind != Kind::tensor) damaged("the pickle makes a parameter of " + std::string(kindName(at(given.items[0]).kind)));
            return given.items[0];
        }
        case Global::rebuildFromType: {
            // (function, type, arguments, state): the tensor the function makes, as the type.
            if (depth > 2) damaged("the pickle rebuilds a tensor through itself");
            const Value& given = tupleArguments(arguments, 3, shown(path));
            const std::size_t made = callGlobal(given.items[0], given.items[2], depth + 1);
            if (at(made).kind != Kind::tensor) damaged("the pickle rebuilds " + std::string(kindName(at(made).kind)) + " as a tensor");
            return made;
        }
        case Global::unreadableTensor:
            damaged("it holds a tensor made by " + shown(path) + " (sparse, quantized or without data), which is no model weight");
        case Global::tensorClass:
        case Global::storageType:
        case Global::dtype:
        case Global::quantScheme: break;
    }
    refusedToRun("this file asks to call " + shown(path) + ": refused");
}

std::size_t TorchSaveReader::newObject(runtime::PickleMachine&, std::size_t type, std::size_t arguments) {
    const Value& cls = at(type);
    if (cls.kind == Kind::global) {
        switch (static_cast<Global>(cls.number)) {
            case Global::parameter: return callGlobal(type, arguments, 0);
            case Global::orderedDict: case Global::counter: return make({Kind::dict});
            case Global::set: return make({Kind::set});
            case Global::tensorClass: return make({Kind::blankTensor});  // filled by BUILD, as legacy pickles do
            default: break;
        }
    }
    refusedToRun("this file asks to make " + (cls.kind == Kind::global ? shown(cls.text) : std::string(kindName(cls.kind))) +
                 " with NEWOBJ: refused");
}

std::size_t TorchSaveReader::build(runtime::PickleMachine& machine, std::size_t instance, std::size_t state) {
    switch (at(instance).kind) {
        case Kind::dict:    // an OrderedDict's attributes (a state dict's `_metadata`): nothing a weight needs
        case Kind::tensor:  // a parameter's state
            return instance;
        case Kind::blankTensor: {
            const Value& given = at(state);
            if (given.kind != Kind::tuple || given.items.size() < 4) damaged("the pickle fills a tensor with the wrong state");
            const std::size_t made = rebuild(given.items[0], given.items[1], given.items[2], given.items[3], -1);
            machine.at(instance) = machine.at(made);
            return instance;
        }
        default: break;
    }
    const Value& target = at(instance);
    refusedToRun("this file asks to set the state of " + (target.kind == Kind::global ? shown(target.text) : std::string(kindName(target.kind))) +
                 " with BUILD: refused");
}

std::pair<std::uint64_t, std::uint64_t> TorchSaveReader::recordData(const std::string& name) const {
    const runtime::ArchiveRecord* record = archive_->find(name);
    if (!record) damaged("the archive holds no " + shown(name));
    if (record->method != 0) damaged("the archive stores " + shown(name) + " compressed, which torch.save never does");
    constexpr std::uint64_t localHeaderSize = 30;
    const std::uint64_t at = record->localHeaderOffset;
    if (at > fileSize_ || fileSize_ - at < localHeaderSize || le32(file_ + at) != 0x04034b50) {
        damaged("the archive's entry for " + shown(name) + " lies outside it or is damaged");
    }
    const std::uint64_t start = at + localHeaderSize + le16(file_ + at + 26) + le16(file_ + at + 28);
    if (start > fileSize_ || record->size > fileSize_ - start || record->compressedSize != record->size) {
        damaged(shown(name) + " runs past the end of the file: it is truncated or damaged");
    }
    return {start, record->size};
}

std::size_t TorchSaveReader::persistentLoad(runtime::PickleMachine&, std::size_t id) {
    const Value& pid = at(id);
    const bool storage = pid.kind == Kind::tuple && !pid.items.empty() &&
                         (at(pid.items[0]).kind == Kind::text || at(pid.items[0]).kind == Kind::bytes) && at(pid.items[0]).text == "storage";
    if (!storage) refusedToRun("this file asks to load a persistent object that is not a storage: refused");
    if (pid.items.size() < 5) damaged("the pickle loads a storage without its type, key or size");
    const Value& type = at(pid.items[1]);
    if (type.kind != Kind::global || static_cast<Global>(type.number) != Global::storageType) {
        damaged("the pickle loads a storage of type " + (type.kind == Kind::global ? shown(type.text) : std::string(kindName(type.kind))));
    }
    if (at(pid.items[2]).kind != Kind::text) damaged("the pickle loads a storage without a key");
    const std::string& key = at(pid.items[2]).text;
    if (!isTorchStorageKey(key)) refusedToRun("this file points at " + shown(key) + ", outside its own storages: refused");
    const std::int64_t elements = integer(pid.items[4], "storage size");
    if (elements < 0) damaged("the pickle gives storage " + shown(key) + " a negative size");
    const int elementSize = elementTypes[std::size_t(type.element)].size;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(std::uint64_t(elements), std::uint64_t(elementSize), &bytes) || bytes > fileSize_) {
        damaged("storage " + shown(key) + " declares " + std::to_string(elements) + " elements, more than the whole file holds");
    }

    Storage made{key, type.element, elements};
    if (archive_) {
        const auto [start, size] = recordData("data/" + key);
        if (bytes > size) {
            damaged("storage " + shown(key) + " declares " + std::to_string(bytes) + " bytes, its record holds " + std::to_string(size));
        }
        made.fileOffset = start;
        made.found = true;
    } else if (pid.items.size() >= 6 && at(pid.items[5]).kind == Kind::tuple) {
        // An old view of another storage: (view key, offset, size) in elements of the key's storage.
        const Value& view = at(pid.items[5]);
        if (view.items.size() < 3 || at(view.items[0]).kind != Kind::text) damaged("the pickle gives a storage view without its place");
        const std::string& viewKey = at(view.items[0]).text;
        if (!isTorchStorageKey(viewKey)) refusedToRun("this file points at " + shown(viewKey) + ", outside its own storages: refused");
        if (const auto known = storageByKey_.find(viewKey); known != storageByKey_.end()) return make({Kind::storage, std::int64_t(known->second)});
        const std::int64_t offset = integer(view.items[1], "view offset"), viewSize = integer(view.items[2], "view size");
        if (offset < 0 || viewSize < 0 || offset > elements || viewSize > elements - offset) {
            damaged("a view of storage " + shown(key) + " lies outside it");
        }
        if (!storageByKey_.contains(key)) {
            storageByKey_.emplace(key, storages_.size());
            storages_.push_back(made);
        }
        made.viewOffset = std::uint64_t(offset) * std::uint64_t(elementSize);
        made.elements = viewSize;
        storageByKey_.emplace(viewKey, storages_.size());
        storages_.push_back(std::move(made));
        return make({Kind::storage, std::int64_t(storages_.size() - 1)});
    }
    // A key loaded again is the same storage, as torch.load keeps it.
    if (const auto known = storageByKey_.find(key); known != storageByKey_.end() && storages_[known->second].element == type.element &&
                                                    storages_[known->second].elements == elements) {
        return make({Kind::storage, std::int64_t(known->second)});
    }
    storageByKey_.emplace(key, storages_.size());
    storages_.push_back(std::move(made));
    return make({Kind::storage, std::int64_t(storages_.size() - 1)});
}

std::size_t TorchSaveReader::rebuild(std::size_t storage, std::size_t offset, std::size_t sizes, std::size_t strides, int element) {
    if (at(storage).kind != Kind::storage) damaged("the pickle rebuilds a tensor over " + std::string(kindName(at(storage).kind)));
    Tensor made{std::size_t(at(storage).number), element, integer(offset, "offset"), integers(sizes, "sizes"), integers(strides, "strides")};
    if (made.element < 0) made.element = storages_[made.storage].element;
    if (made.sizes.size() != made.strides.size()) damaged("the pickle gives a tensor " + std::to_string(made.sizes.size()) + " sizes and " + std::to_string(made.strides.size()) + " strides");
    tensors_.push_back(std::move(made));
    return make({Kind::tensor, std::int64_t(tensors_.size() - 1)});
}

// Legacy files: after the key list, each storage in the list's order as its element count (8 bytes)
// and its elements.
void TorchSaveReader::findLegacyStorages(std::size_t keys, std::uint64_t position) {
    if (at(keys).kind != Kind::list) damaged("the file lists its storages as " + std::string(kindName(at(keys).kind)));
    for (const std::size_t item : at(keys).items) {
        if (at(item).kind != Kind::text) damaged("the file lists a storage by " + std::string(kindName(at(item).kind)));
        const std::string& key = at(item).text;
        const auto declared = storageByKey_.find(key);
        if (declared == storageByKey_.end()) damaged("the file holds storage " + shown(key) + ", which its pickle never loads");
        Storage& root = storages_[declared->second];
        if (root.found) damaged("the file holds storage " + shown(key) + " twice");
        if (fileSize_ - position < 8) damaged("storage " + shown(key) + " runs past the end of the file: it is truncated or damaged");
        const std::uint64_t elements = le64(file_ + position);
        if (elements != std::uint64_t(root.elements)) {
            damaged("storage " + shown(key) + " holds " + std::to_string(elements) + " elements, its pickle declares " + std::to_string(root.elements));
        }
        position += 8;
        const std::uint64_t bytes = elements * std::uint64_t(elementTypes[std::size_t(root.element)].size);  // bounded by the check at load
        if (fileSize_ - position < bytes) damaged("storage " + shown(key) + " runs past the end of the file: it is truncated or damaged");
        for (Storage& storage : storages_) {
            if (storage.key == key) {
                storage.fileOffset = position;
                storage.found = true;
            }
        }
        position += bytes;
    }
}

std::vector<TorchSaveTensor> TorchSaveReader::tensorsOf(std::size_t root) {
    // A checkpoint keeps its weights under "state_dict" beside the trainer's state.
    if (at(root).kind == Kind::dict) {
        const auto& items = at(root).items;
        for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
            if (at(items[i]).kind == Kind::text && at(items[i]).text == "state_dict" && at(items[i + 1]).kind == Kind::dict) {
                root = items[i + 1];
                break;
            }
        }
    }
    struct Visit {
        std::size_t value;
        std::string name;
        std::size_t depth;
    };
    std::vector<std::pair<std::string, std::size_t>> found;
    std::vector<Visit> pending{{root, "", 0}};
    // Values shared by many paths could be walked exponentially often; real files share a few.
    std::uint64_t visits = 0;
    const std::uint64_t mostVisits = 4 * std::uint64_t(machine_.valueCount()) + 1024;
    const auto join = [](const std::string& parent, const std::string& child) { return parent.empty() ? child : parent + "." + child; };
    while (!pending.empty()) {
        Visit visit = std::move(pending.back());
        pending.pop_back();
        if (++visits > mostVisits) damaged("the pickle reaches its values over and over (a structure that refers to itself)");
        if (visit.depth > maximumPickleDepth) damaged("the pickle nests values deeper than " + std::to_string(maximumPickleDepth) + " levels");
        const Value& value = at(visit.value);
        switch (value.kind) {
            case Kind::tensor:
                found.emplace_back(visit.name.empty() ? std::string("tensor") : visit.name, std::size_t(value.number));
                break;
            case Kind::blankTensor: damaged("the pickle makes a tensor it never fills");
            case Kind::tuple:
            case Kind::list:
                for (std::size_t i = value.items.size(); i-- > 0;) pending.push_back({value.items[i], join(visit.name, std::to_string(i)), visit.depth + 1});
                break;
            case Kind::dict:
                for (std::size_t i = value.items.size(); i >= 2; i -= 2) {
                    const Value& key = at(value.items[i - 2]);
                    std::string part;
                    if (key.kind == Kind::text || key.kind == Kind::bytes) part = key.text;
                    else if (key.kind == Kind::integer) part = std::to_string(key.number);
                    else continue;  // a key no weight is named by
                    pending.push_back({value.items[i - 1], join(visit.name, part), visit.depth + 1});
                }
                break;
            default: break;
        }
    }
    // DataParallel's wrapper names every weight "module.<name>".
    const bool wrapped = !found.empty() && std::all_of(found.begin(), found.end(), [](const auto& entry) { return entry.first.starts_with("module."); });
    std::vector<TorchSaveTensor> result;
    std::map<std::string, bool, std::less<>> names;
    for (auto& [name, tensor] : found) {
        if (wrapped) name.erase(0, 7);
        if (name.size() > SafeTensorsFile::maximumNameLength) damaged("a tensor name is " + std::to_string(name.size()) + " bytes long, over the limit of " + std::to_string(SafeTensorsFile::maximumNameLength));
        if (!names.emplace(name, true).second) damaged("the pickle holds two tensors named " + shown(name));
        if (result.size() >= SafeTensorsFile::maximumTensorCount) damaged("the pickle holds more than " + std::to_string(SafeTensorsFile::maximumTensorCount) + " tensors");
        result.push_back(materialise(name, tensors_[tensor]));
    }
    return result;
}

TorchSaveTensor TorchSaveReader::materialise(const std::string& name, const Tensor& tensor) {
    const Storage& storage = storages_[tensor.storage];
    const std::string what = "tensor " + shown(name);
    const ElementType type = elementTypes[std::size_t(tensor.element)];
    if (type.dtype.empty()) damaged(what + " is complex or quantized, which is no model weight");
    if (!storage.found) damaged(what + " lies in a storage the file does not hold");
    const std::uint64_t storageBytes = std::uint64_t(storage.elements) * std::uint64_t(elementTypes[std::size_t(storage.element)].size);
    if (tensor.offset < 0) damaged(what + " starts at a negative offset");
    std::uint64_t elements = 1, last = std::uint64_t(tensor.offset), bytes = 0;
    for (std::size_t d = 0; d < tensor.sizes.size(); ++d) {
        if (tensor.sizes[d] < 0) damaged(what + " has a negative size");
        if (tensor.strides[d] < 0) damaged(what + " has a negative stride");
        std::uint64_t reach = 0;
        if (__builtin_mul_overflow(elements, std::uint64_t(tensor.sizes[d]), &elements) ||
            (tensor.sizes[d] > 0 && (__builtin_mul_overflow(std::uint64_t(tensor.sizes[d] - 1), std::uint64_t(tensor.strides[d]), &reach) ||
                                     __builtin_add_overflow(last, reach, &last)))) {
            damaged(what + " has sizes and strides too large for any file");
        }
    }
    std::uint64_t end = 0;
    if (__builtin_mul_overflow(elements, std::uint64_t(type.size), &bytes) || bytes > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ||
        __builtin_add_overflow(last, 1, &end) || __builtin_mul_overflow(end, std::uint64_t(type.size), &end)) {
        damaged(what + " has sizes and strides too large for any file");
    }
    if (elements > 0 && end > storageBytes) {
        damaged(what + " reaches byte " + std::to_string(end) + " of a storage of " + std::to_string(storageBytes) + ": the file is truncated or damaged");
    }
    TorchSaveTensor result{name, std::string(type.dtype), tensor.sizes, storage.fileOffset + storage.viewOffset + std::uint64_t(tensor.offset) * std::uint64_t(type.size), bytes, {}};
    if (elements == 0) return result;
    // Row-major elements are read where they lie; a view in another order is gathered.
    bool rowMajor = true;
    std::int64_t expected = 1;
    for (std::size_t d = tensor.sizes.size(); d-- > 0;) {
        if (tensor.sizes[d] != 1 && tensor.strides[d] != expected) rowMajor = false;
        expected *= tensor.sizes[d];
    }
    if (rowMajor) return result;
    if (bytes > storageBytes) damaged(what + " repeats the elements of its storage, which no weight does");
    if (bytes > fileSize_ - std::min(copiedBytes_, fileSize_)) damaged("the pickle views its storages in more orders than a weight file holds");
    copiedBytes_ += bytes;
    result.copy.resize(std::size_t(bytes));
    const std::size_t rank = tensor.sizes.size();
    std::vector<std::int64_t> index(rank, 0);
    const unsigned char* base = file_ + storage.fileOffset + storage.viewOffset;
    for (std::uint64_t e = 0; e < elements; ++e) {
        std::int64_t at = tensor.offset;
        for (std::size_t d = 0; d < rank; ++d) at += index[d] * tensor.strides[d];
        std::memcpy(result.copy.data() + e * std::uint64_t(type.size), base + std::uint64_t(at) * std::uint64_t(type.size), std::size_t(type.size));
        for (std::size_t d = rank; d-- > 0;) {
            if (++index[d] < tensor.sizes[d]) break;
            index[d] = 0;
        }
    }
    return result;
}

std::vector<TorchSaveTensor> TorchSaveReader::readArchive() {
    try {
        archive_ = runtime::ArchiveDirectory::read(
            [&](std::uint64_t position, void* buffer, std::size_t count) -> std::size_t {
                if (position > fileSize_) return 0;
                const std::size_t n = std::size_t(std::min<std::uint64_t>(count, fileSize_ - position));
                std::memcpy(buffer, file_ + position, n);
                return n;
            },
            fileSize_);
    } catch (const runtime::ArchiveFault& fault) {
        if (fault.refused()) refusedToRun(std::string(fault.what()) + ": refused");
        damaged(std::string("is not an archive torch.save writes: ") + fault.what());
    }
    // Only data.pkl and data/<key> are read, but a name that climbs out of the archive is a sign of
    // a file made to harm whatever unpacks it.
    const auto climbs = [](std::string_view name) {
        return name.starts_with("/") || name.find('\\') != std::string_view::npos || name == ".." || name.starts_with("../") ||
               name.find("/../") != std::string_view::npos || name.ends_with("/..");
    };
    if (climbs(archive_->folder())) refusedToRun("this archive names " + shown(archive_->folder()) + ", outside itself: refused");
    for (const auto& record : archive_->records()) {
        if (climbs(record.name)) refusedToRun("this archive names " + shown(archive_->folder() + record.name) + ", outside itself: refused");
    }
    if (archive_->find("byteorder")) {
        const auto [start, size] = recordData("byteorder");
        if (std::string_view(reinterpret_cast<const char*>(file_ + start), std::size_t(std::min<std::uint64_t>(size, 16))) != "little") {
            damaged("it was saved big-endian, which no weight here is read as");
        }
    }
    if (!archive_->find("data.pkl")) damaged("the archive holds no data.pkl: it is not a file torch.save writes");
    const auto [start, size] = recordData("data.pkl");
    if (size > maximumPickleSize) damaged("its pickle is " + std::to_string(size >> 20) + " MB, larger than any weight file's");
    std::uint64_t position = start;
    const std::size_t root = run(position, start + size);
    return tensorsOf(root);
}

std::vector<TorchSaveTensor> TorchSaveReader::readLegacy() {
    // The legacy file starts with pickles of the magic number, the protocol and the system's sizes.
    std::uint64_t position = 0;
    const std::uint64_t limit = std::min<std::uint64_t>(fileSize_, maximumPickleSize);
    static constexpr unsigned char magic[] = {0x6c, 0xfc, 0x9c, 0x46, 0xf9, 0x20, 0x6a, 0xa8, 0x50, 0x19};
    const Value& number = at(run(position, limit));
    if (number.kind != Kind::bigInteger || number.text != std::string_view(reinterpret_cast<const char*>(magic), sizeof magic)) {
        damaged("is a pickle, but not one torch.save writes (no magic number)");
    }
    const Value& protocol = at(run(position, limit));
    if (protocol.kind != Kind::integer || protocol.number != 1001) damaged("is of a torch.save protocol other than 1001");
    const Value& system = at(run(position, limit));
    if (system.kind == Kind::dict) {
        for (std::size_t i = 0; i + 1 < system.items.size(); i += 2) {
            if (at(system.items[i]).text == "little_endian" && at(system.items[i + 1]).kind == Kind::boolean && at(system.items[i + 1]).number == 0) {
                damaged("it was saved big-endian, which no weight here is read as");
            }
        }
    }
    const std::size_t root = run(position, std::min<std::uint64_t>(fileSize_, position + maximumPickleSize));
    const std::size_t keys = run(position, std::min<std::uint64_t>(fileSize_, position + maximumPickleSize));
    findLegacyStorages(keys, position);
    return tensorsOf(root);
}

}  // namespace

bool startsAsTorchSave(std::span<const unsigned char> start) {
    if (start.size() >= 2 && start[0] == 0x80 && start[1] >= 2 && start[1] <= 5) return true;
    return start.size() >= 4 && start[0] == 'P' && start[1] == 'K' && start[2] == 3 && start[3] == 4;
}

std::vector<TorchSaveTensor> readTorchSave(std::span<const std::byte> file, const std::filesystem::path& path) {
    try {
        TorchSaveReader reader(file);
        const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
        if (file.size() >= 4 && bytes[0] == 'P' && bytes[1] == 'K') return reader.readArchive();
        return reader.readLegacy();
    } catch (const Failure& failure) {
        if (failure.refused) throw RefusedPickleError(path, failure.problem);
        throw SafeTensorsError(path.string() + ": " + failure.problem);
    }
}

}  // namespace StableDiffusion::weights
