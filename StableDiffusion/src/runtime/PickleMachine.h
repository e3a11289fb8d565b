#pragma once

// One interpreter of pickle streams for every reader of pickled files (the weight files torch.save
// writes, the pickles of model programs): it runs the opcodes over values of its own, and nothing of
// the stream is ever run. What a name may stand for, what calling, making or building a value does
// and which storages a persistent id may reach are the caller's, through a dialect: the allow-list
// is the dialect's, and a dialect that knows no answer refuses. The interpreter itself refuses what
// no dialect can take (INST, OBJ, NEWOBJ_EX, the extension registry, text persistent ids) and
// bounds what a stream can cost (values, references, memo ids, nesting of its lines).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace StableDiffusion::runtime {

enum class PickleKind : std::uint8_t {
    none, boolean, integer, bigInteger, floating, text, bytes, tuple, list, dict, set,
    global,       // what a name stands for: `number` the dialect's code for it, `text` its path
    storage,      // the dialect's storage `number`
    tensor,       // the dialect's tensor `number`
    blankTensor,  // a tensor made empty, to be filled by BUILD
    object,       // an instance of a class the dialect allows: `text` the class, `items` its state
};

struct PickleValue {
    PickleKind kind = PickleKind::none;
    std::int64_t number = 0;         // integer, boolean; a global's code; a storage's or tensor's index
    int element = -1;                // an element type, as the dialect numbers them
    std::string text;                // text, bytes, a big integer's bytes, a global's path, an object's class
    std::vector<std::size_t> items;  // tuple, list, set, object state; a dict's keys and values in turn
};

// "None", "a tuple", ...: a kind as a message names it.
const char* pickleKindName(PickleKind kind);
// Text from a pickle (a name, a key), as a message shows it: in backticks, control bytes escaped
// so it stays one line, cut short.
std::string shownPickleText(std::string_view text);

class PickleMachine;

// What one kind of file may hold, and what its calls make. Every hook either answers with a value
// of the machine or throws through `malformed`/`refused`.
class PickleDialect {
public:
    // The bounds the machine keeps for this kind of file.
    struct Limits {
        std::size_t mostValues = 0;
        std::uint64_t mostReferences = UINT64_MAX;  // values placed on the stack or in containers
        std::uint64_t largestMemoId = UINT64_MAX;
        bool bigIntegers = true;  // integers wider than 64 bits (kept as bytes)
    };
    enum class Limit { values, references, memoId, integerWidth };

    virtual ~PickleDialect() = default;
    virtual Limits limits() const = 0;
    // Whether the dialect's files use `opcode` at all; others are refused by `unknownOpcode`.
    virtual bool speaks(unsigned char opcode) const = 0;

    [[noreturn]] virtual void malformed(const std::string& problem) const = 0;
    [[noreturn]] virtual void refused(const std::string& problem) const = 0;
    [[noreturn]] virtual void unknownOpcode(unsigned char opcode) const = 0;
    [[noreturn]] virtual void exceeded(Limit limit) const = 0;

    // GLOBAL and STACK_GLOBAL: the value `module.name` stands for; a name off the list is refused.
    virtual PickleValue global(const std::string& module, const std::string& name) = 0;
    // REDUCE.
    virtual std::size_t call(PickleMachine& machine, std::size_t callable, std::size_t arguments) = 0;
    // NEWOBJ: what stands on the stack in place of the class and its arguments.
    virtual std::size_t newObject(PickleMachine& machine, std::size_t type, std::size_t arguments) = 0;
    // BUILD: what stands on the stack in place of `instance` once `state` is given to it.
    virtual std::size_t build(PickleMachine& machine, std::size_t instance, std::size_t state) = 0;
    // BINPERSID.
    virtual std::size_t persistentLoad(PickleMachine& machine, std::size_t id) = 0;
};

class PickleMachine {
public:
    explicit PickleMachine(PickleDialect& dialect) : dialect_(dialect), limits_(dialect.limits()) {}

    // Runs the pickle starting at `position` of `bytes` to its STOP; returns the index of its value
    // and moves `position` past it. Several pickles run one after another share the values.
    std::size_t run(std::span<const unsigned char> bytes, std::uint64_t& position);

    const PickleValue& at(std::size_t index) const { return values_[index]; }
    PickleValue& at(std::size_t index) { return values_[index]; }
    std::size_t make(PickleValue value);
    std::size_t valueCount() const { return values_.size(); }
    // Counts `count` more places holding values against the references' bound.
    void refer(std::uint64_t count = 1);

private:
    PickleDialect& dialect_;
    PickleDialect::Limits limits_;
    std::vector<PickleValue> values_;
    std::uint64_t references_ = 0;
};

}  // namespace StableDiffusion::runtime
