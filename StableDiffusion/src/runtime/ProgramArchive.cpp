/*
 * Two readings of a model program's archive, neither of which unpacks a record. The first takes
 * the ZIP directory from the end of the file and turns it into a list of records, named relative
 * to the archive's one top folder and found by name without ASCII case. The second runs a pickle
 * through PickleMachine with ProgramPickle as its dialect, which notes storages and tensors as
 * they are made, then walks the finished value to name the tensors it holds. Values, storages and
 * tensors refer to each other by index, so the walk comes after the run. Problems leave as
 * ArchiveFault, whose flag tells a refused archive (true) from a malformed one (false).
 */
#include "ProgramArchive.h"

#include "runtime/PickleMachine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace StableDiffusion::runtime {

namespace {

// Bytes are joined one at a time, lowest first, so the result depends neither on the host's byte
// order nor on the alignment of p. The bytes 0x34 0x12 give 0x1234.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
// The upper half is widened before the shift; as a 16-bit value it would be promoted to a signed
// int, which a shift by 16 can overflow.
std::uint32_t le32(const unsigned char* p) { return le16(p) | static_cast<std::uint32_t>(le16(p + 2)) << 16; }
std::uint64_t le64(const unsigned char* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

// The reader looks names up without ASCII case.
std::string foldedName(std::string_view name) {
    // Only A to Z change, whatever the process's locale; bytes of other alphabets stay as they
    // are.
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

[[noreturn]] void malformed(const std::string& why) { throw ArchiveFault(false, why); }
[[noreturn]] void refused(const std::string& why) { throw ArchiveFault(true, why); }

}  // namespace

// Works from the end of the file backwards: end record, ZIP64 end record if there is one, then the
// directory they point to. Each position and size taken from the file is checked against the file
// before it is used to allocate or read. An archive whose end record counts no entries gives an
// empty directory.
ArchiveDirectory ArchiveDirectory::read(const ReadAt& read, std::uint64_t fileSize) {
    const auto readExactly = [&](std::uint64_t position, void* buffer, std::size_t count) {
        // The room left is found by subtraction, since position + count could wrap around. In a
        // file of 100 bytes, 20 bytes at 90 fail because only 10 are left. A callback that returns
        // fewer bytes than asked counts as the same fault.
        if (position > fileSize || count > fileSize - position || read(position, buffer, count) != count) {
            malformed("the archive ends early");
        }
    };
    constexpr std::uint64_t endRecordSize = 22, zip64LocatorSize = 20, zip64EndRecordSize = 56;
    if (fileSize < endRecordSize) malformed("not a ZIP archive");
    // The end record is the last one in the file with room for itself, within a comment's reach.
    const std::uint64_t tailSize = std::min<std::uint64_t>(fileSize, 0xFFFF + endRecordSize);
    // For a file of 100,000 bytes the tail is 65,535 + 22 = 65,557 bytes and starts at 34,443. A
    // file shorter than that is read whole, from 0.
    const std::uint64_t tailStart = fileSize - tailSize;
    std::vector<unsigned char> tail(tailSize);
    readExactly(tailStart, tail.data(), tail.size());
    std::optional<std::uint64_t> endAt;
    // Starts at tailSize - 22, the last place where a whole end record fits, and goes down to 0
    // inclusive; the test before the decrement keeps the unsigned counter from wrapping. The 22
    // bytes of room also keep the fixed fields read below inside the tail.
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
    // The ZIP64 locator, when present, lies directly before the end record. This test keeps the
    // subtraction below from wrapping, and as the file is then longer than 56 bytes, the one that
    // bounds the record's position too.
    if (endPosition >= zip64LocatorSize + zip64EndRecordSize) {
        unsigned char locator[zip64LocatorSize];
        readExactly(endPosition - zip64LocatorSize, locator, sizeof locator);
        if (le32(locator) == 0x07064b50) {
            const std::uint64_t at = le64(locator + 8);
            if (at > fileSize - zip64EndRecordSize) malformed("the ZIP64 end record lies outside the archive");
            unsigned char record[zip64EndRecordSize];
            readExactly(at, record, sizeof record);
            // Without this signature the values of the ordinary end record stay in force.
            if (le32(record) == 0x06064b50) {
                entries = le64(record + 32);
                directorySize = le64(record + 40);
                directoryOffset = le64(record + 48);
            }
        }
    }
    // A program's directory lists a few thousand records.
    constexpr std::uint64_t largestDirectory = 64u << 20;
    // Checked before the vector is allocated, so that a size written in the file cannot ask for
    // more than 64 MiB.
    if (directorySize > largestDirectory) refused("its ZIP directory is larger than any program's");
    if (directoryOffset > fileSize || directorySize > fileSize - directoryOffset) malformed("the ZIP directory lies outside the archive");
    std::vector<unsigned char> directory(directorySize);
    readExactly(directoryOffset, directory.data(), directory.size());

    ArchiveDirectory result;
    std::string folder;
    std::size_t at = 0;
    // The entry count comes from the file and may be any 64-bit number, but every turn uses up at
    // least 46 bytes of the directory, so a count too large ends at the header check instead of
    // running on.
    for (std::uint64_t i = 0; i < entries; ++i) {
        constexpr std::size_t headerSize = 46;
        // The size is compared first because &directory[at] is valid only when a whole header is
        // left. It also keeps the subtraction of headerSize a few lines down from wrapping.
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
            // The extra area is a run of fields, each with a 2-byte id, a 2-byte size and its
            // data. A field that claims more than is left ends the search, and the entry then
            // fails as one without its ZIP64 sizes.
            for (std::size_t e = 0; e + 4 <= extraSize && !found;) {
                const std::size_t id = le16(extra + e), fieldSize = le16(extra + e + 2);
                if (fieldSize > extraSize - e - 4) break;
                if (id == 1) {
                    found = true;
                    const unsigned char* field = extra + e + 4;
                    std::size_t left = fieldSize;
                    // The order of this list is the order of the values in the field. When only
                    // localOffset is full, its value is the first 8 bytes; when size and
                    // localOffset are, they take bytes 0 to 7 and 8 to 15.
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
        // The first entry sets the folder for the whole archive, slash included: "model/data.pkl"
        // gives "model/" and is kept as "data.pkl". Every later name must begin with the same
        // folder, matched with its case.
        if (i == 0) {
            const auto slash = name.find('/');
            if (slash == std::string::npos) malformed("file in archive is not in a subdirectory: " + name);
            folder = name.substr(0, slash + 1);
        }
        if (!name.starts_with(folder)) malformed("file in archive is not in " + folder + ": " + name);
        result.records_.push_back({name.substr(folder.size()), size, compressed, method, localOffset});
        // The index maps a folded name to a position in records_, which holds the name as written.
        // "Data.pkl" and "data.pkl" fold alike, so an archive with both is refused: a lookup could
        // not tell which one is meant.
        if (!result.byFoldedName_.emplace(foldedName(result.records_.back().name), result.records_.size() - 1).second) {
            refused("its archive lists " + name + " twice");
        }
    }
    result.folder_ = folder;
    return result;
}

// Takes the name without the archive's folder. The pointer leads into records_, so it lasts no
// longer than the directory it came from; null means no such record.
const ArchiveRecord* ArchiveDirectory::find(std::string_view name) const {
    const auto it = byFoldedName_.find(foldedName(name));
    return it == byFoldedName_.end() ? nullptr : &records_[it->second];
}

// ---------------------------------------------------------------------------------------------
// Pickles

namespace {

// The program reader keeps what GLOBAL names as the index of a function it calls on REDUCE or
// BUILD; storage types as the number of their element type.
enum class Callable { rebuildTensor, passFirst, orderedDict, device, object, elementType };

// A view of one storage: `storage` is an index into ProgramPickle's storages_, and the rest is
// what the pickle states, without a check here that it fits the storage.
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

// Takes the class name without its "torch." prefix. The numbers are those elementSizeOf
// understands, so a type added here needs its size there too.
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

// Text or bytes, which the program reader takes alike.
bool isText(const PickleValue& value) { return value.kind == PickleKind::text || value.kind == PickleKind::bytes; }

// The dialect of the pickles a model program holds (its modules and constants): the opcodes the
// program reader speaks, tensors rebuilt over the archive's storages, module objects by their
// TorchScript classes, and nothing else.
class ProgramPickle final : public PickleDialect {
public:
    // Keeps a view of the pickle, not a copy: the bytes must outlive run(). storageFolder goes in
    // front of each storage's name as it stands, so it must bring its own slash if one is needed.
    ProgramPickle(std::string_view pickle, std::string storageFolder) : pickle_(pickle), storageFolder_(std::move(storageFolder)) {}

    // Runs to STOP; returns the result's value.
    std::size_t run() {
        std::uint64_t position = 0;
        return machine_.run(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(pickle_.data()), pickle_.size()), position);
    }

    PickledTensors tensorsReachedFrom(std::size_t root, const std::string& rootName) const;

    // A module's pickle makes some tens of values per weight. Ids are handed out one by one; the
    // reader makes room for every id below the one given.
    Limits limits() const override { return {4'000'000, UINT64_MAX, pickle_.size(), false}; }
    bool speaks(unsigned char op) const override {
        // The literal is in pieces because a hex escape takes in every hex digit after it: "\x87"
        // joined to "aesuqr" in one piece would read the a and the e as part of the number. The
        // view ends at the first zero byte, so opcode 0 could not be added this way.
        static constexpr std::string_view spoken("\x80" "\x95" ".(N" "\x88" "\x89" "KMJ" "\x8a" "GX" "\x8c" "UC" "\x8d" "\x8e" "TB)]}t" "\x85" "\x86" "\x87"
                                                   "aesuqr" "\x94" "hjcQRb" "\x81" "02");
        return spoken.find(static_cast<char>(op)) != std::string_view::npos;
    }
    [[noreturn]] void malformed(const std::string& problem) const override { throw ArchiveFault(false, problem); }
    [[noreturn]] void refused(const std::string& problem) const override { throw ArchiveFault(true, problem); }
    [[noreturn]] void unknownOpcode(unsigned char op) const override {
        char code[8];
        std::snprintf(code, sizeof code, "0x%02x", op);
        malformed(std::string("the pickle uses the unknown opcode ") + code);
    }
    [[noreturn]] void exceeded(Limit limit) const override {
        switch (limit) {
            case Limit::values: refused("its pickle makes more values than any program's");
            case Limit::memoId: refused("its pickle keeps a value under an id no pickle of that size reaches");
            case Limit::integerWidth: refused("its pickle holds an integer wider than 64 bits");
            case Limit::references: break;
        }
        // The references case comes here, as would a limit added without a message of its own; a
        // [[noreturn]] function must not run off its end.
        refused("its pickle holds more than any program's");
    }
    PickleValue global(const std::string& module, const std::string& name) override;
    std::size_t call(PickleMachine&, std::size_t callable, std::size_t arguments) override { return apply(callable, arguments); }
    // The class stays for BUILD.
    std::size_t newObject(PickleMachine&, std::size_t type, std::size_t) override { return type; }
    // The reader calls the function under the state.
    std::size_t build(PickleMachine&, std::size_t instance, std::size_t state) override { return apply(instance, state); }
    std::size_t persistentLoad(PickleMachine&, std::size_t id) override { return storage(id); }

private:
    const PickleValue& at(std::size_t index) const { return machine_.at(index); }
    std::size_t make(PickleValue value) { return machine_.make(std::move(value)); }
    std::size_t apply(std::size_t callable, std::size_t argument);
    std::size_t storage(std::size_t id);
    std::int64_t integer(std::size_t index, const char* what) const {
        if (at(index).kind != PickleKind::integer) malformed(std::string("the pickle gives a tensor's ") + what + " that is not an integer");
        return at(index).number;
    }
    // An empty tuple gives an empty list, which is how the sizes and strides of a tensor without
    // dimensions arrive.
    std::vector<std::int64_t> integers(std::size_t index, const char* what) const {
        if (at(index).kind != PickleKind::tuple) malformed(std::string("the pickle gives a tensor's ") + what + " that is not a tuple");
        std::vector<std::int64_t> list;
        for (std::size_t item : at(index).items) list.push_back(integer(item, what));
        return list;
    }

    std::string_view pickle_;
    std::string storageFolder_;
    // Calls back into this object for opcodes, limits and functions, so it stands after pickle_,
    // which limits() reads, in the order members are constructed.
    PickleMachine machine_{*this};
    std::vector<PickledStorage> storages_;
    std::vector<MadeTensor> tensors_;
};

// The list of every name a pickle may mention; one that matches nothing is refused and no code is
// looked up by name. A function is kept as its Callable number, and apply() later picks the action
// by it. A storage type also carries its element type number in `element`, and a program's own
// class its full name in `text`.
PickleValue ProgramPickle::global(const std::string& module, const std::string& name) {
    const auto callable = [&](Callable kind, std::string text = {}) {
        return PickleValue{PickleKind::global, static_cast<std::int64_t>(kind), -1, std::move(text), {}};
    };
    if (module == "torch._utils" && name == "_rebuild_tensor_v2") return callable(Callable::rebuildTensor);
    if (module == "torch.jit._pickle" &&
        (name == "restore_type_tag" || name == "build_intlist" || name == "build_tensorlist" ||
         name == "build_doublelist" || name == "build_boollist")) {
        return callable(Callable::passFirst);
    }
    if (module == "collections" && name == "OrderedDict") return callable(Callable::orderedDict);
    if (module == "torch" && name == "device") return callable(Callable::device);
    if (module == "torch" && name.ends_with("Storage")) {
        const auto type = storageElementType(name);
        if (!type) refused("it stores a tensor as torch." + name + ", which the runtime does not run");
        return PickleValue{PickleKind::global, static_cast<std::int64_t>(Callable::elementType), static_cast<int>(*type), "torch." + name, {}};
    }
    if (module == "__torch__" || module.starts_with("__torch__.")) return callable(Callable::object, module + "." + name);
    refused("its pickle makes " + module + "." + name + ", which model programs may not hold");
}

// Answers a persistent id, a tuple of "storage", element type, name, a fourth item that is not
// read, and element count. The element type may be a torch storage class or a plain type number.
// Each call adds an entry, so a storage loaded twice under one name stands twice in storages_.
std::size_t ProgramPickle::storage(std::size_t id) {
    const PickleValue& key = at(id);
    if (key.kind != PickleKind::tuple || key.items.size() < 5 || !isText(at(key.items[0])) || at(key.items[0]).text != "storage") {
        malformed("the pickle loads something other than a storage");
    }
    const PickleValue& type = at(key.items[1]);
    const bool storageType = type.kind == PickleKind::global && type.number == static_cast<std::int64_t>(Callable::elementType);
    if (!storageType && type.kind != PickleKind::integer) malformed("a storage of the pickle has no element type");
    const std::int64_t elementType = storageType ? type.element : type.number;
    const int elementSize = elementSizeOf(elementType);
    if (elementSize == 0) refused("it holds a storage of element type " + std::to_string(elementType) + ", which the runtime does not run");
    if (!isText(at(key.items[2]))) malformed("a storage of the pickle has no name");
    const std::int64_t elements = integer(key.items[4], "element count");
    storages_.push_back({storageFolder_ + at(key.items[2]).text, elementSize, elements});
    // The storage itself becomes a tensor over all its elements, so that a rebuild can take it as
    // its source: 12 elements give sizes {12} and strides {1} at offset 0.
    tensors_.push_back({storages_.size() - 1, 0, {elements}, {1}});
    return make({PickleKind::tensor, static_cast<std::int64_t>(tensors_.size() - 1)});
}

// Carries out REDUCE and BUILD alike. For an object, BUILD arrives with the class that newObject()
// left in place of an instance, and its state becomes the new object's only item, which
// tensorsReachedFrom() relies on.
std::size_t ProgramPickle::apply(std::size_t callable, std::size_t argument) {
    // An integer the reader would take for a function (its functions are numbered) is refused
    // rather than guessed at; so is a storage type, which the reader never calls.
    const PickleValue& function = at(callable);
    // After this test the number is one that global() gave out, so the cast to Callable below
    // meets only values of the enum.
    if (function.kind != PickleKind::global || function.number == static_cast<std::int64_t>(Callable::elementType)) {
        refused("its pickle calls something that is not a function it names");
    }
    const auto tupleArgument = [&](std::size_t least) -> const PickleValue& {
        if (at(argument).kind != PickleKind::tuple || at(argument).items.size() < least) {
            malformed("the pickle calls a function with the wrong arguments");
        }
        return at(argument);
    };
    switch (static_cast<Callable>(function.number)) {
        case Callable::rebuildTensor: {
            // Six arguments are required, as _rebuild_tensor_v2 takes them, though only the first
            // four matter here: source, offset, sizes and strides.
            const PickleValue& arguments = tupleArgument(6);
            const PickleValue& source = at(arguments.items[0]);
            if (source.kind != PickleKind::tensor) malformed("the pickle rebuilds a tensor over something that is not a storage");
            // Only the storage index comes from the source; offset, sizes and strides are the
            // call's own. A 3 by 4 tensor over 12 elements would come with offset 0, sizes (3, 4)
            // and strides (4, 1).
            MadeTensor made{tensors_[static_cast<std::size_t>(source.number)].storage, integer(arguments.items[1], "offset"),
                            integers(arguments.items[2], "sizes"), integers(arguments.items[3], "strides")};
            tensors_.push_back(std::move(made));
            return make({PickleKind::tensor, static_cast<std::int64_t>(tensors_.size() - 1)});
        }
        // These helpers only tag or convert their first argument, so the value itself stands for
        // the result and a tensor list inside stays reachable.
        case Callable::passFirst: return tupleArgument(1).items[0];
        // The arguments are dropped and a default value takes the result's place, so nothing
        // passed to OrderedDict or device is reached by the walk.
        case Callable::orderedDict: return make({});
        case Callable::device: return make({});
        case Callable::object: return make({PickleKind::object, 0, -1, function.text, {argument}});
        case Callable::elementType: break;
    }
    malformed("the pickle calls an unknown function");
}

// Walks the values with a stack of its own instead of recursion, so a deeply nested pickle costs
// heap and not call stack. The last value pushed is taken first, so the tensors of a list come out
// from its end to its start.
PickledTensors ProgramPickle::tensorsReachedFrom(std::size_t root, const std::string& rootName) const {
    // Deeper than any program's modules and lists; the reader's own recursion over values must
    // not meet a structure deep enough to exhaust its stack.
    constexpr std::size_t deepest = 256;
    PickledTensors found;
    // All storages are copied, including those no reached tensor uses, so that the indices held by
    // the tensors stay right.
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
        // A longer name becomes its first 200 characters and "...", 203 in all, and is cut back to
        // that length again if a child's name is added.
        if (name.size() > longestName) name = name.substr(0, longestName) + "...";
        return name;
    };
    const auto join = [&](const std::string& parent, const std::string& child) {
        return cut(parent.empty() ? child : parent + "." + child);
    };
    while (!pending.empty()) {
        Visit visit = std::move(pending.back());
        pending.pop_back();
        // Each value is handled once. This ends cycles, which a memo can make, and lists a tensor
        // shared by several attributes once, under the first name that reaches it.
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
                    // Items of the root are numbered straight after rootName: with rootName "c",
                    // the third is "c2" and the first item within it "c2[0]". With no rootName it
                    // is "[2]".
                    const std::string name = visit.root && !rootName.empty() ? rootName + std::to_string(i)
                                                                             : cut(visit.name + "[" + std::to_string(i) + "]");
                    pending.push_back({value.items[i], name, visit.depth + 1, false});
                }
                break;
            case PickleKind::object:
                // A module's attributes, by name, from the state it is built with.
                if (at(value.items[0]).kind == PickleKind::dict) {
                    const auto& state = at(value.items[0]).items;
                    // The state dictionary is taken apart here, so it is marked as seen; met again
                    // elsewhere, it would otherwise be opened a second time. Its entries are
                    // joined with dots, like "encoder.weight", where a plain dictionary's read
                    // "encoder[weight]".
                    seen.insert(value.items[0]);
                    // A dictionary's items alternate key and value, so the loop goes by pairs.
                    // Keys are visited too, since a tuple used as a key can hold a tensor.
                    for (std::size_t i = 0; i + 1 < state.size(); i += 2) {
                        const PickleValue& key = at(state[i]);
                        const std::string child = isText(key) ? join(visit.name, key.text) : visit.name + "[?]";
                        pending.push_back({state[i], child, visit.depth + 1, false});
                        pending.push_back({state[i + 1], child, visit.depth + 1, false});
                    }
                } else {
                    // A state that is not a dictionary passes on the object's own name, so a
                    // tensor that is the whole state is listed under the object.
                    pending.push_back({value.items[0], visit.name, visit.depth + 1, false});
                }
                break;
            case PickleKind::dict:
                for (std::size_t i = 0; i + 1 < value.items.size(); i += 2) {
                    const PickleValue& key = at(value.items[i]);
                    const std::string child = cut(visit.name + "[" + (isText(key) ? key.text : "?") + "]");
                    pending.push_back({value.items[i], child, visit.depth + 1, false});
                    pending.push_back({value.items[i + 1], child, visit.depth + 1, false});
                }
                break;
            // The remaining kinds hold no items to follow.
            default: break;
        }
    }
    return found;
}

}  // namespace

// The result owns its names and numbers, so it may outlive both the pickle's bytes and the reader.
// rootName names the result itself when that is a tensor, and begins the names of its items when
// it is a list or tuple.
PickledTensors readPickledTensors(std::string_view pickle, const std::string& storageFolder, const std::string& rootName) {
    ProgramPickle reader(pickle, storageFolder);
    const std::size_t root = reader.run();
    return reader.tensorsReachedFrom(root, rootName);
}

}  // namespace StableDiffusion::runtime
