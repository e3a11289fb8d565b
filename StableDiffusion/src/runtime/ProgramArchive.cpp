#include "ProgramArchive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace StableDiffusion::runtime {

namespace {

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const unsigned char* p) { return le16(p) | static_cast<std::uint32_t>(le16(p + 2)) << 16; }
std::uint64_t le64(const unsigned char* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

// The reader looks names up without ASCII case.
std::string foldedName(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

[[noreturn]] void malformed(const std::string& why) { throw ArchiveFault(false, why); }
[[noreturn]] void refused(const std::string& why) { throw ArchiveFault(true, why); }

}  // namespace

ArchiveDirectory ArchiveDirectory::read(const ReadAt& read, std::uint64_t fileSize) {
    const auto readExactly = [&](std::uint64_t position, void* buffer, std::size_t count) {
        if (position > fileSize || count > fileSize - position || read(position, buffer, count) != count) {
            malformed("the archive ends early");
        }
    };
    constexpr std::uint64_t endRecordSize = 22, zip64LocatorSize = 20, zip64EndRecordSize = 56;
    if (fileSize < endRecordSize) malformed("not a ZIP archive");
    // The end record is the last one in the file with room for itself, within a comment's reach.
    const std::uint64_t tailSize = std::min<std::uint64_t>(fileSize, 0xFFFF + endRecordSize);
    const std::uint64_t tailStart = fileSize - tailSize;
    std::vector<unsigned char> tail(tailSize);
    readExactly(tailStart, tail.data(), tail.size());
    std::optional<std::uint64_t> endAt;
    for (std::uint64_t i = tailSize - endRecordSize + 1; i-- > 0;) {
        if (le32(&tail[i]) == 0x06054b50) {
            endAt = i;
            break;
        }
    }
    if (!endAt) malformed("not a ZIP archive");
    const unsigned char* end = &tail[*endAt];
    std::uint64_t entries = le16(end + 10), directorySize = le32(end + 12), directoryOffset = le32(end + 16);
    const std::uint64_t endPosition = tailStart + *endAt;
    if (endPosition >= zip64LocatorSize + zip64EndRecordSize) {
        unsigned char locator[zip64LocatorSize];
        readExactly(endPosition - zip64LocatorSize, locator, sizeof locator);
        if (le32(locator) == 0x07064b50) {
            const std::uint64_t at = le64(locator + 8);
            if (at > fileSize - zip64EndRecordSize) malformed("the ZIP64 end record lies outside the archive");
            unsigned char record[zip64EndRecordSize];
            readExactly(at, record, sizeof record);
            if (le32(record) == 0x06064b50) {
                entries = le64(record + 32);
                directorySize = le64(record + 40);
                directoryOffset = le64(record + 48);
            }
        }
    }
    // A program's directory lists a few thousand records.
    constexpr std::uint64_t largestDirectory = 64u << 20;
    if (directorySize > largestDirectory) refused("its ZIP directory is larger than any program's");
    if (directoryOffset > fileSize || directorySize > fileSize - directoryOffset) malformed("the ZIP directory lies outside the archive");
    std::vector<unsigned char> directory(directorySize);
    readExactly(directoryOffset, directory.data(), directory.size());

    ArchiveDirectory result;
    std::string folder;
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < entries; ++i) {
        constexpr std::size_t headerSize = 46;
        if (directory.size() - at < headerSize || le32(&directory[at]) != 0x02014b50) malformed("the ZIP directory is cut short");
        const unsigned char* header = &directory[at];
        std::uint64_t compressed = le32(header + 20), size = le32(header + 24), localOffset = le32(header + 42);
        const std::uint16_t method = le16(header + 10);
        const std::size_t nameSize = le16(header + 28), extraSize = le16(header + 30), commentSize = le16(header + 32);
        if (directory.size() - at - headerSize < nameSize + extraSize + commentSize) malformed("the ZIP directory is cut short");
        std::string name(reinterpret_cast<const char*>(header + headerSize), nameSize);
        if (size == 0xFFFFFFFF || compressed == 0xFFFFFFFF || localOffset == 0xFFFFFFFF) {
            // The 64-bit values follow in the ZIP64 extra field, each only where its field is full.
            const unsigned char* extra = header + headerSize + nameSize;
            bool found = false;
            for (std::size_t e = 0; e + 4 <= extraSize && !found;) {
                const std::size_t id = le16(extra + e), fieldSize = le16(extra + e + 2);
                if (fieldSize > extraSize - e - 4) break;
                if (id == 1) {
                    found = true;
                    const unsigned char* field = extra + e + 4;
                    std::size_t left = fieldSize;
                    for (std::uint64_t* value : {&size, &compressed, &localOffset}) {
                        if (*value != 0xFFFFFFFF) continue;
                        if (left < 8) malformed("a ZIP64 field of " + name + " is cut short");
                        *value = le64(field);
                        field += 8;
                        left -= 8;
                    }
                }
                e += 4 + fieldSize;
            }
            if (!found) malformed("the ZIP64 sizes of " + name + " are missing");
        }
        at += headerSize + nameSize + extraSize + commentSize;
        if (i == 0) {
            const auto slash = name.find('/');
            if (slash == std::string::npos) malformed("file in archive is not in a subdirectory: " + name);
            folder = name.substr(0, slash + 1);
        }
        if (!name.starts_with(folder)) malformed("file in archive is not in " + folder + ": " + name);
        result.records_.push_back({name.substr(folder.size()), size, compressed, method, localOffset});
        if (!result.byFoldedName_.emplace(foldedName(result.records_.back().name), result.records_.size() - 1).second) {
            refused("its archive lists " + name + " twice");
        }
    }
    result.folder_ = folder;
    return result;
}

const ArchiveRecord* ArchiveDirectory::find(std::string_view name) const {
    const auto it = byFoldedName_.find(foldedName(name));
    return it == byFoldedName_.end() ? nullptr : &records_[it->second];
}

// ---------------------------------------------------------------------------------------------
// Pickles

namespace {

// The program reader keeps what GLOBAL names as the index of a function it calls on REDUCE or
// BUILD; storage types as the number of their element type.
enum class Callable { rebuildTensor, passFirst, orderedDict, device, object };

enum class PickleKind : std::uint8_t {
    none, boolean, integer, floating, text, tuple, list, dict, callable, elementType, tensor, object, device,
};

struct PickleValue {
    PickleKind kind = PickleKind::none;
    std::int64_t number = 0;         // integer, element type, tensor index, callable kind
    std::string text;                // text; a class's name (callable and object)
    std::vector<std::size_t> items;  // tuple and list elements, dict keys and values in turn, object state
};

struct MadeTensor {
    std::size_t storage;
    std::int64_t offset;
    std::vector<std::int64_t> sizes, strides;
};

// Element sizes by the runtime's element type numbers: dense types only (quantized ones are not).
int elementSizeOf(std::int64_t type) {
    switch (type) {
        case 0: case 1: case 11: return 1;        // Byte, Char, Bool
        case 2: case 5: case 15: return 2;        // Short, Half, BFloat16
        case 3: case 6: case 8: return 4;         // Int, Float, ComplexHalf
        case 4: case 7: case 9: return 8;         // Long, Double, ComplexFloat
        case 10: return 16;                       // ComplexDouble
        default: return 0;
    }
}

std::optional<std::int64_t> storageElementType(std::string_view name) {
    static const std::map<std::string_view, std::int64_t, std::less<>> types = {
        {"ByteStorage", 0}, {"CharStorage", 1}, {"ShortStorage", 2}, {"IntStorage", 3}, {"LongStorage", 4},
        {"HalfStorage", 5}, {"FloatStorage", 6}, {"DoubleStorage", 7}, {"ComplexHalfStorage", 8},
        {"ComplexFloatStorage", 9}, {"ComplexDoubleStorage", 10}, {"BoolStorage", 11}, {"BFloat16Storage", 15},
    };
    auto it = types.find(name);
    if (it == types.end()) return std::nullopt;
    return it->second;
}

class PickleMachine {
public:
    PickleMachine(std::string_view pickle, std::string storageFolder)
        : pickle_(pickle), storageFolder_(std::move(storageFolder)) {}

    // Runs to STOP; returns the result's value.
    std::size_t run();

    PickledTensors tensorsReachedFrom(std::size_t root, const std::string& rootName) const;

private:
    std::size_t make(PickleValue value) {
        // A module's pickle makes some tens of values per weight.
        constexpr std::size_t mostValues = 4'000'000;
        if (values_.size() >= mostValues) refused("its pickle makes more values than any program's");
        values_.push_back(std::move(value));
        return values_.size() - 1;
    }
    const PickleValue& at(std::size_t index) const { return values_[index]; }

    const unsigned char* take(std::size_t count) {
        if (pickle_.size() - position_ < count) malformed("the pickle ends early");
        const auto* bytes = reinterpret_cast<const unsigned char*>(pickle_.data()) + position_;
        position_ += count;
        return bytes;
    }
    std::string line() {
        const auto end = pickle_.find('\n', position_);
        if (end == std::string_view::npos) malformed("the pickle ends early");
        std::string text(pickle_.substr(position_, end - position_));
        position_ = end + 1;
        return text;
    }
    std::string text(std::uint64_t size) {
        if (size > pickle_.size()) malformed("the pickle ends early");
        return std::string(reinterpret_cast<const char*>(take(static_cast<std::size_t>(size))), static_cast<std::size_t>(size));
    }

    std::size_t pop() {
        if (stack_.empty()) malformed("the pickle pops an empty stack");
        const std::size_t top = stack_.back();
        stack_.pop_back();
        return top;
    }
    std::vector<std::size_t> popToMark() {
        if (marks_.empty()) malformed("the pickle has no mark");
        const std::size_t start = marks_.back();
        marks_.pop_back();
        if (start > stack_.size()) malformed("the pickle's mark lies beyond its stack");
        std::vector<std::size_t> items(stack_.begin() + static_cast<std::ptrdiff_t>(start), stack_.end());
        stack_.resize(start);
        return items;
    }
    std::size_t& top() {
        if (stack_.empty()) malformed("the pickle reads an empty stack");
        return stack_.back();
    }
    void memoise(std::uint64_t id) {
        // Ids are handed out one by one; the reader makes room for every id below the one given.
        if (id > pickle_.size()) refused("its pickle keeps a value under an id no pickle of that size reaches");
        memo_[id] = top();
    }
    std::size_t recall(std::uint64_t id) const {
        auto it = memo_.find(id);
        if (it == memo_.end()) malformed("the pickle recalls a value it never kept");
        return it->second;
    }
    void global(const std::string& module, const std::string& name);
    std::size_t apply(std::size_t callable, std::size_t argument);
    std::size_t storage(std::size_t id);
    std::int64_t integer(std::size_t index, const char* what) const {
        if (at(index).kind != PickleKind::integer) malformed(std::string("the pickle gives a tensor's ") + what + " that is not an integer");
        return at(index).number;
    }
    std::vector<std::int64_t> integers(std::size_t index, const char* what) const {
        if (at(index).kind != PickleKind::tuple) malformed(std::string("the pickle gives a tensor's ") + what + " that is not a tuple");
        std::vector<std::int64_t> list;
        for (std::size_t item : at(index).items) list.push_back(integer(item, what));
        return list;
    }

    std::string_view pickle_;
    std::string storageFolder_;
    std::size_t position_ = 0;
    std::vector<PickleValue> values_;
    std::vector<std::size_t> stack_;
    std::vector<std::size_t> marks_;
    std::unordered_map<std::uint64_t, std::size_t> memo_;
    std::vector<PickledStorage> storages_;
    std::vector<MadeTensor> tensors_;
};

void PickleMachine::global(const std::string& module, const std::string& name) {
    const auto push = [&](Callable callable, std::string text = {}) {
        stack_.push_back(make({PickleKind::callable, static_cast<std::int64_t>(callable), std::move(text), {}}));
    };
    if (module == "torch._utils" && name == "_rebuild_tensor_v2") return push(Callable::rebuildTensor);
    if (module == "torch.jit._pickle" &&
        (name == "restore_type_tag" || name == "build_intlist" || name == "build_tensorlist" ||
         name == "build_doublelist" || name == "build_boollist")) {
        return push(Callable::passFirst);
    }
    if (module == "collections" && name == "OrderedDict") return push(Callable::orderedDict);
    if (module == "torch" && name == "device") return push(Callable::device);
    if (module == "torch" && name.ends_with("Storage")) {
        const auto type = storageElementType(name);
        if (!type) refused("it stores a tensor as torch." + name + ", which the runtime does not run");
        stack_.push_back(make({PickleKind::elementType, *type, {}, {}}));
        return;
    }
    if (module == "__torch__" || module.starts_with("__torch__.")) return push(Callable::object, module + "." + name);
    refused("its pickle makes " + module + "." + name + ", which model programs may not hold");
}

std::size_t PickleMachine::storage(std::size_t id) {
    const PickleValue& key = at(id);
    if (key.kind != PickleKind::tuple || key.items.size() < 5 || at(key.items[0]).kind != PickleKind::text ||
        at(key.items[0]).text != "storage") {
        malformed("the pickle loads something other than a storage");
    }
    const PickleValue& type = at(key.items[1]);
    if (type.kind != PickleKind::elementType && type.kind != PickleKind::integer) malformed("a storage of the pickle has no element type");
    const int elementSize = elementSizeOf(type.number);
    if (elementSize == 0) refused("it holds a storage of element type " + std::to_string(type.number) + ", which the runtime does not run");
    if (at(key.items[2]).kind != PickleKind::text) malformed("a storage of the pickle has no name");
    const std::int64_t elements = integer(key.items[4], "element count");
    storages_.push_back({storageFolder_ + at(key.items[2]).text, elementSize, elements});
    tensors_.push_back({storages_.size() - 1, 0, {elements}, {1}});
    return make({PickleKind::tensor, static_cast<std::int64_t>(tensors_.size() - 1), {}, {}});
}

std::size_t PickleMachine::apply(std::size_t callable, std::size_t argument) {
    // An integer the reader would take for a function (its functions are numbered) is refused
    // rather than guessed at.
    if (at(callable).kind != PickleKind::callable) refused("its pickle calls something that is not a function it names");
    const auto tupleArgument = [&](std::size_t least) -> const PickleValue& {
        if (at(argument).kind != PickleKind::tuple || at(argument).items.size() < least) {
            malformed("the pickle calls a function with the wrong arguments");
        }
        return at(argument);
    };
    switch (static_cast<Callable>(at(callable).number)) {
        case Callable::rebuildTensor: {
            const PickleValue& arguments = tupleArgument(6);
            const PickleValue& source = at(arguments.items[0]);
            if (source.kind != PickleKind::tensor) malformed("the pickle rebuilds a tensor over something that is not a storage");
            MadeTensor made{tensors_[static_cast<std::size_t>(source.number)].storage, integer(arguments.items[1], "offset"),
                            integers(arguments.items[2], "sizes"), integers(arguments.items[3], "strides")};
            tensors_.push_back(std::move(made));
            return make({PickleKind::tensor, static_cast<std::int64_t>(tensors_.size() - 1), {}, {}});
        }
        case Callable::passFirst: return tupleArgument(1).items[0];
        case Callable::orderedDict: return make({});
        case Callable::device: return make({PickleKind::device, 0, {}, {}});
        case Callable::object: return make({PickleKind::object, 0, at(callable).text, {argument}});
    }
    malformed("the pickle calls an unknown function");
}

std::size_t PickleMachine::run() {
    for (;;) {
        const unsigned char op = *take(1);
        switch (op) {
            case 0x80: take(1); break;  // PROTO
            case 0x95: take(8); break;  // FRAME
            case '.': {                 // STOP
                if (stack_.empty()) malformed("the pickle stops with nothing made");
                return stack_.back();
            }
            case '(': marks_.push_back(stack_.size()); break;
            case 'N': stack_.push_back(make({})); break;
            case 0x88: case 0x89: stack_.push_back(make({PickleKind::boolean, op == 0x88, {}, {}})); break;
            case 'K': stack_.push_back(make({PickleKind::integer, *take(1), {}, {}})); break;
            case 'M': stack_.push_back(make({PickleKind::integer, le16(take(2)), {}, {}})); break;
            case 'J': stack_.push_back(make({PickleKind::integer, static_cast<std::int32_t>(le32(take(4))), {}, {}})); break;
            case 0x8a: {  // LONG1
                const std::size_t size = *take(1);
                if (size > 8) refused("its pickle holds an integer wider than 64 bits");
                const unsigned char* bytes = take(size);
                std::uint64_t value = 0;
                for (std::size_t i = 0; i < size; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
                if (size > 0 && size < 8 && (bytes[size - 1] & 0x80)) value |= ~std::uint64_t(0) << (8 * size);
                stack_.push_back(make({PickleKind::integer, static_cast<std::int64_t>(value), {}, {}}));
                break;
            }
            case 'G': take(8); stack_.push_back(make({PickleKind::floating, 0, {}, {}})); break;
            case 'X': stack_.push_back(make({PickleKind::text, 0, text(le32(take(4))), {}})); break;
            case 0x8c: case 'U': case 'C': stack_.push_back(make({PickleKind::text, 0, text(*take(1)), {}})); break;
            case 0x8d: case 0x8e: stack_.push_back(make({PickleKind::text, 0, text(le64(take(8))), {}})); break;
            case 'T': case 'B': stack_.push_back(make({PickleKind::text, 0, text(le32(take(4))), {}})); break;
            case ')': stack_.push_back(make({PickleKind::tuple, 0, {}, {}})); break;
            case ']': stack_.push_back(make({PickleKind::list, 0, {}, {}})); break;
            case '}': stack_.push_back(make({PickleKind::dict, 0, {}, {}})); break;
            case 't': stack_.push_back(make({PickleKind::tuple, 0, {}, popToMark()})); break;
            case 0x85: case 0x86: case 0x87: {
                std::vector<std::size_t> items(static_cast<std::size_t>(op - 0x84));
                for (auto it = items.rbegin(); it != items.rend(); ++it) *it = pop();
                stack_.push_back(make({PickleKind::tuple, 0, {}, std::move(items)}));
                break;
            }
            case 'a': case 'e': {  // APPEND, APPENDS
                std::vector<std::size_t> items = op == 'a' ? std::vector<std::size_t>{pop()} : popToMark();
                PickleValue& list = values_[top()];
                if (list.kind != PickleKind::list) malformed("the pickle appends to something that is not a list");
                list.items.insert(list.items.end(), items.begin(), items.end());
                break;
            }
            case 's': case 'u': {  // SETITEM, SETITEMS
                std::vector<std::size_t> items;
                if (op == 's') {
                    const std::size_t value = pop();
                    items = {pop(), value};
                } else {
                    items = popToMark();
                }
                if (items.size() % 2 != 0) malformed("the pickle sets a key without a value");
                PickleValue& dict = values_[top()];
                if (dict.kind != PickleKind::dict) malformed("the pickle sets items of something that is not a dict");
                dict.items.insert(dict.items.end(), items.begin(), items.end());
                break;
            }
            case 'q': memoise(*take(1)); break;
            case 'r': memoise(le32(take(4))); break;
            case 0x94: memoise(memo_.size()); break;
            case 'h': stack_.push_back(recall(*take(1))); break;
            case 'j': stack_.push_back(recall(le32(take(4)))); break;
            case 'c': {
                const std::string module = line();
                global(module, line());
                break;
            }
            case 'Q': {  // BINPERSID
                const std::size_t id = pop();
                stack_.push_back(storage(id));
                break;
            }
            case 'R': case 'b': {  // REDUCE, BUILD: the reader calls the function under the argument
                const std::size_t argument = pop();
                const std::size_t callable = pop();
                stack_.push_back(apply(callable, argument));
                break;
            }
            case 0x81: pop(); break;  // NEWOBJ: the class stays for BUILD
            case '0': pop(); break;   // POP
            case '2': stack_.push_back(top()); break;  // DUP
            default: {
                char code[8];
                std::snprintf(code, sizeof code, "0x%02x", op);
                malformed(std::string("the pickle uses the unknown opcode ") + code);
            }
        }
    }
}

PickledTensors PickleMachine::tensorsReachedFrom(std::size_t root, const std::string& rootName) const {
    // Deeper than any program's modules and lists; the reader's own recursion over values must
    // not meet a structure deep enough to exhaust its stack.
    constexpr std::size_t deepest = 256;
    PickledTensors found;
    found.storages = storages_;
    struct Visit {
        std::size_t value;
        std::string name;
        std::size_t depth;
        bool root;
    };
    std::vector<Visit> pending{{root, "", 0, true}};
    std::unordered_set<std::size_t> seen;
    // Names serve messages: a path of long keys is cut rather than copied at every level.
    constexpr std::size_t longestName = 200;
    const auto cut = [](std::string name) {
        if (name.size() > longestName) name = name.substr(0, longestName) + "...";
        return name;
    };
    const auto join = [&](const std::string& parent, const std::string& child) {
        return cut(parent.empty() ? child : parent + "." + child);
    };
    while (!pending.empty()) {
        Visit visit = std::move(pending.back());
        pending.pop_back();
        if (!seen.insert(visit.value).second) continue;
        if (visit.depth > deepest) refused("its pickle nests values deeper than " + std::to_string(deepest) + " levels");
        const PickleValue& value = at(visit.value);
        switch (value.kind) {
            case PickleKind::tensor: {
                const MadeTensor& made = tensors_[static_cast<std::size_t>(value.number)];
                found.tensors.push_back({visit.name.empty() ? rootName : visit.name, made.storage, made.offset, made.sizes, made.strides});
                break;
            }
            case PickleKind::tuple:
            case PickleKind::list:
                for (std::size_t i = 0; i < value.items.size(); ++i) {
                    const std::string name = visit.root && !rootName.empty() ? rootName + std::to_string(i)
                                                                             : cut(visit.name + "[" + std::to_string(i) + "]");
                    pending.push_back({value.items[i], name, visit.depth + 1, false});
                }
                break;
            case PickleKind::object:
                // A module's attributes, by name, from the state it is built with.
                if (at(value.items[0]).kind == PickleKind::dict) {
                    const auto& state = at(value.items[0]).items;
                    seen.insert(value.items[0]);
                    for (std::size_t i = 0; i + 1 < state.size(); i += 2) {
                        const PickleValue& key = at(state[i]);
                        const std::string child = key.kind == PickleKind::text ? join(visit.name, key.text) : visit.name + "[?]";
                        pending.push_back({state[i], child, visit.depth + 1, false});
                        pending.push_back({state[i + 1], child, visit.depth + 1, false});
                    }
                } else {
                    pending.push_back({value.items[0], visit.name, visit.depth + 1, false});
                }
                break;
            case PickleKind::dict:
                for (std::size_t i = 0; i + 1 < value.items.size(); i += 2) {
                    const PickleValue& key = at(value.items[i]);
                    const std::string child = cut(visit.name + "[" + (key.kind == PickleKind::text ? key.text : "?") + "]");
                    pending.push_back({value.items[i], child, visit.depth + 1, false});
                    pending.push_back({value.items[i + 1], child, visit.depth + 1, false});
                }
                break;
            default: break;
        }
    }
    return found;
}

}  // namespace

PickledTensors readPickledTensors(std::string_view pickle, const std::string& storageFolder, const std::string& rootName) {
    PickleMachine machine(pickle, storageFolder);
    const std::size_t root = machine.run();
    return machine.tensorsReachedFrom(root, rootName);
}

}  // namespace StableDiffusion::runtime
