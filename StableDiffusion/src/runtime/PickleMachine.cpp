/*
 * Interprets a pickle stream as a stack machine whose stack, memo and containers hold indices into
 * one growing table of values, not the values themselves. The loop reads an opcode, asks the
 * dialect whether its files use it, then moves indices or makes a value; names, calls, object
 * building and persistent ids go to the dialect's hooks, which answer with a value or an index to
 * put on the stack. Stack, marks and memo belong to one run, while the table and the count of
 * references carry over to the next run on the same machine. Errors leave through the dialect's
 * throwing hooks.
 */
#include "runtime/PickleMachine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

namespace StableDiffusion::runtime {

namespace {

// Assembled byte by byte, so neither the host's byte order nor the alignment of p matters: bytes
// 34 12 give 0x1234.
std::uint16_t littleEndian16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
// The high half is widened before the shift; shifted as a promoted 16-bit value it could run into
// the sign bit of int.
std::uint32_t littleEndian32(const unsigned char* p) { return littleEndian16(p) | static_cast<std::uint32_t>(littleEndian16(p + 2)) << 16; }
std::uint64_t littleEndian64(const unsigned char* p) { return littleEndian32(p) | static_cast<std::uint64_t>(littleEndian32(p + 4)) << 32; }

// Python 2's names for what Python 3 calls otherwise (torch.save writes protocol 2).
std::string python3ModuleName(const std::string& module) { return module == "__builtin__" ? "builtins" : module; }

// The dialect's refusal, known not to return where the switch below relies on it.
[[noreturn]] void refuse(const PickleDialect& dialect, const std::string& problem) {
    // Several cases of the switch end in this call without a break, so control must not come back
    // from it.
    dialect.refused(problem);
    throw std::logic_error("a pickle dialect's refusal returned");
}

}  // namespace

// The cut counts bytes of the input, before escaping: a newline counts as one byte and shows as
// the four characters \x0a. Bytes from 0x80 up pass unchanged.
std::string shownPickleText(std::string_view text) {
    std::string out;
    for (const char c : text.substr(0, 120)) {
        // Without the cast, a byte from 0x80 up would be negative where char is signed and would
        // be taken for a control byte.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    // A text of exactly 120 bytes is shown whole, without the dots.
    if (text.size() > 120) out += "...";
    return "`" + out + "`";
}

// The switch has no default, so a compiler can warn when a new kind lacks a name; the return after
// it serves values outside the enumeration.
const char* pickleKindName(PickleKind kind) {
    switch (kind) {
        case PickleKind::none: return "None";
        case PickleKind::boolean: return "a boolean";
        case PickleKind::integer: case PickleKind::bigInteger: return "an integer";
        case PickleKind::floating: return "a number";
        case PickleKind::text: return "a string";
        case PickleKind::bytes: return "bytes";
        case PickleKind::tuple: return "a tuple";
        case PickleKind::list: return "a list";
        case PickleKind::dict: return "a dict";
        case PickleKind::set: return "a set";
        case PickleKind::global: return "a name";
        case PickleKind::storage: return "a storage";
        case PickleKind::tensor: case PickleKind::blankTensor: return "a tensor";
        case PickleKind::object: return "an object";
    }
    return "a value";
}

// The bound is checked before the value is added, so the table holds at most mostValues. Indices
// stay good as it grows, but references from at() may dangle after a make, so code that makes
// values should fetch them again.
std::size_t PickleMachine::make(PickleValue value) {
    if (values_.size() >= limits_.mostValues) dialect_.exceeded(PickleDialect::Limit::values);
    values_.push_back(std::move(value));
    return values_.size() - 1;
}

// A running total that pops do not lower. With a bound of 10 and 8 counted, refer(2) passes and
// refer(3) is refused.
void PickleMachine::refer(std::uint64_t count) {
    if ((references_ += count) > limits_.mostReferences) dialect_.exceeded(PickleDialect::Limit::references);
}

std::size_t PickleMachine::run(std::span<const unsigned char> bytes, std::uint64_t& position) {
    const PickleDialect& d = dialect_;
    const unsigned char* data = bytes.data();
    const std::uint64_t limit = bytes.size();
    // Indices into values_, the last being the top. Each entry of marks is the height the stack
    // had when the mark was set.
    std::vector<std::size_t> stack;
    std::vector<std::size_t> marks;
    std::unordered_map<std::uint64_t, std::size_t> memo;
    // Comparing count with what remains, rather than adding it to position, keeps a huge 64-bit
    // length from wrapping round. The pointer returned lies in the caller's bytes.
    const auto take = [&](std::uint64_t count) -> const unsigned char* {
        if (position > limit || limit - position < count) d.malformed("the pickle ends early");
        const unsigned char* start = data + position;
        position += count;
        return start;
    };
    // Returns the line without its newline and moves past it: "os\n" gives "os" and advances by 3.
    // The search covers 4096 bytes with the newline, so a name has at most 4095.
    const auto line = [&]() -> std::string {
        if (position >= limit) d.malformed("the pickle ends early");
        const auto* start = data + position;
        // Names of modules and classes are short; a line without its end is no name.
        const auto* end = static_cast<const unsigned char*>(std::memchr(start, '\n', std::size_t(std::min<std::uint64_t>(limit - position, 4096))));
        if (!end) d.malformed("the pickle names a global without ending its line");
        position += std::uint64_t(end - start) + 1;
        return std::string(reinterpret_cast<const char*>(start), std::size_t(end - start));
    };
    // Takes the index off the stack; the value stays in the table, where the memo or a container
    // may still refer to it.
    const auto pop = [&]() -> std::size_t {
        if (stack.empty()) d.malformed("the pickle takes from an empty stack");
        const std::size_t top = stack.back();
        stack.pop_back();
        return top;
    };
    // A reference to the stack's slot, so that BUILD can replace what stands there. A push on the
    // stack may invalidate it.
    const auto top = [&]() -> std::size_t& {
        if (stack.empty()) d.malformed("the pickle reads an empty stack");
        return stack.back();
    };
    // Returns the items above the last mark, oldest first, and drops the mark. With a mark at
    // height 2 and a stack of 7 8 9 10, it returns 9 10 and leaves 7 8.
    const auto popToMark = [&]() -> std::vector<std::size_t> {
        if (marks.empty()) d.malformed("the pickle takes items from a mark it never set");
        const std::size_t start = marks.back();
        marks.pop_back();
        // Single pops do not look at marks, so they may have taken the stack below the height
        // recorded here.
        if (start > stack.size()) d.malformed("the pickle's mark lies beyond its stack");
        std::vector<std::size_t> items(stack.begin() + std::ptrdiff_t(start), stack.end());
        stack.resize(start);
        return items;
    };
    const auto push = [&](PickleValue value) {
        refer();
        stack.push_back(make(std::move(value)));
    };
    // The length is checked against the bytes left before the string is made, so a false length
    // cannot cause a large allocation.
    const auto pushText = [&](PickleKind kind, std::uint64_t size) {
        const auto* text = take(size);
        push({kind, 0, -1, std::string(reinterpret_cast<const char*>(text), std::size_t(size)), {}});
    };
    // Keeps the index of the top value, which stays on the stack. A second use of an id replaces
    // the first.
    const auto memoise = [&](std::uint64_t id) {
        if (id > limits_.largestMemoId) d.exceeded(PickleDialect::Limit::memoId);
        refer();
        memo[id] = top();
    };
    // Pushes the same index, not a copy: items later added to a list through one place show in
    // every other that refers to it.
    const auto recall = [&](std::uint64_t id) {
        const auto found = memo.find(id);
        if (found == memo.end()) d.malformed("the pickle recalls a value it never kept (memo " + std::to_string(id) + ")");
        refer();
        stack.push_back(found->second);
    };
    const auto global = [&](const std::string& module, const std::string& name) {
        refer();
        stack.push_back(make(dialect_.global(python3ModuleName(module), name)));
    };
    const auto textOf = [&](std::size_t index) -> const std::string& {
        if (at(index).kind != PickleKind::text) d.malformed("the pickle names a global by " + std::string(pickleKindName(at(index).kind)));
        return at(index).text;
    };

    // A stream without STOP ends in take's error, since each turn needs one more byte.
    for (;;) {
        const unsigned char op = *take(1);
        if (!d.speaks(op)) d.unknownOpcode(op);
        switch (op) {
            case 0x80: {  // PROTO
                if (*take(1) > 5) d.malformed("the pickle is of a protocol newer than 5");
                break;
            }
            case 0x95: take(8); break;  // FRAME: a hint for buffering
            case '.': {                 // STOP
                // Whatever lies below the top, and any mark still open, is dropped with the run.
                if (stack.empty()) d.malformed("the pickle stops with nothing made");
                return stack.back();
            }
            case '(': marks.push_back(stack.size()); break;
            case '1': popToMark(); break;
            case '0': pop(); break;
            case '2': {
                const std::size_t value = top();
                refer();
                stack.push_back(value);
                break;
            }
            case 'N': push({}); break;
            case 0x88: case 0x89: push({PickleKind::boolean, op == 0x88}); break;
            case 'K': push({PickleKind::integer, *take(1)}); break;
            case 'M': push({PickleKind::integer, littleEndian16(take(2))}); break;
            // The cast to a signed type restores negative numbers: ff ff ff ff is -1. K and M
            // above are unsigned.
            case 'J': push({PickleKind::integer, static_cast<std::int32_t>(littleEndian32(take(4)))}); break;
            case 0x8a: case 0x8b: {  // LONG1, LONG4: little-endian two's complement
                const std::uint64_t size = op == 0x8a ? *take(1) : littleEndian32(take(4));
                if (size > 8 && !limits_.bigIntegers) d.exceeded(PickleDialect::Limit::integerWidth);
                const unsigned char* value = take(size);
                // The length decides, not the value: a 1 written in nine bytes is still a
                // bigInteger.
                if (size > 8) {
                    push({PickleKind::bigInteger, 0, -1, std::string(reinterpret_cast<const char*>(value), std::size_t(size)), {}});
                    break;
                }
                std::uint64_t number = 0;
                for (std::uint64_t i = 0; i < size; ++i) number |= std::uint64_t(value[i]) << (8 * i);
                // Extends the sign of a short number: the single byte ff gives 0xff, then ones
                // from bit 8 up, so -1. Eight bytes are already full and a shift by 64 would be
                // undefined; no bytes at all mean 0.
                if (size > 0 && size < 8 && (value[size - 1] & 0x80)) number |= ~std::uint64_t(0) << (8 * size);
                push({PickleKind::integer, static_cast<std::int64_t>(number)});
                break;
            }
            // The eight bytes are skipped, so the value records that a float stood here but not
            // which one.
            case 'G': take(8); push({PickleKind::floating}); break;
            case 'X': pushText(PickleKind::text, littleEndian32(take(4))); break;
            case 0x8c: pushText(PickleKind::text, *take(1)); break;
            case 0x8d: pushText(PickleKind::text, littleEndian64(take(8))); break;
            // Python 2's strings come out as text, as torch.load reads them (its encoding is ASCII or latin1).
            case 'U': pushText(PickleKind::text, *take(1)); break;
            case 'T': pushText(PickleKind::text, littleEndian32(take(4))); break;
            case 'C': pushText(PickleKind::bytes, *take(1)); break;
            case 'B': pushText(PickleKind::bytes, littleEndian32(take(4))); break;
            case 0x8e: case 0x96: pushText(PickleKind::bytes, littleEndian64(take(8))); break;
            case ')': push({PickleKind::tuple}); break;
            case ']': push({PickleKind::list}); break;
            case '}': push({PickleKind::dict}); break;
            case 0x8f: push({PickleKind::set}); break;
            case 't': push({PickleKind::tuple, 0, -1, {}, popToMark()}); break;
            case 'l': push({PickleKind::list, 0, -1, {}, popToMark()}); break;
            case 0x91: push({PickleKind::set, 0, -1, {}, popToMark()}); break;
            case 'd': {
                auto items = popToMark();
                if (items.size() % 2 != 0) d.malformed("the pickle gives a key without a value");
                push({PickleKind::dict, 0, -1, {}, std::move(items)});
                break;
            }
            case 0x85: case 0x86: case 0x87: {
                std::vector<std::size_t> items(std::size_t(op - 0x84));
                // The last element is on top, so the tuple is filled from its end. Opcode 0x86
                // gives two places: with a below b on the stack, the result is (a, b).
                for (auto it = items.rbegin(); it != items.rend(); ++it) *it = pop();
                push({PickleKind::tuple, 0, -1, {}, std::move(items)});
                break;
            }
            case 'a': case 'e': case 0x90: {  // APPEND, APPENDS, ADDITEMS
                std::vector<std::size_t> items = op == 'a' ? std::vector<std::size_t>{pop()} : popToMark();
                // The target lies under the items, so they must come off first; it stays on the
                // stack. The reference holds because nothing is made before the insert.
                PickleValue& target = values_[top()];
                const PickleKind wanted = op == 0x90 ? PickleKind::set : PickleKind::list;
                if (target.kind != wanted) d.malformed(std::string("the pickle adds items to ") + pickleKindName(target.kind));
                refer(items.size());
                // A list recalled from the memo can be added to itself, so code that walks items
                // must allow for cycles.
                target.items.insert(target.items.end(), items.begin(), items.end());
                break;
            }
            case 's': case 'u': {  // SETITEM, SETITEMS
                std::vector<std::size_t> items;
                if (op == 's') {
                    // The value lies above its key, so it is popped first; the pair is then stored
                    // key first.
                    const std::size_t value = pop();
                    items = {pop(), value};
                } else {
                    items = popToMark();
                }
                if (items.size() % 2 != 0) d.malformed("the pickle gives a key without a value");
                PickleValue& target = values_[top()];
                if (target.kind != PickleKind::dict) d.malformed(std::string("the pickle sets items of ") + pickleKindName(target.kind));
                refer(items.size());
                // Keys are not compared: setting one key twice leaves both pairs, the later one
                // last.
                target.items.insert(target.items.end(), items.begin(), items.end());
                break;
            }
            case 'q': memoise(*take(1)); break;
            case 'r': memoise(littleEndian32(take(4))); break;
            // MEMOIZE carries no id and takes the number of entries so far: after ids 0, 1 and 2
            // it uses 3.
            case 0x94: memoise(memo.size()); break;
            case 'h': recall(*take(1)); break;
            case 'j': recall(littleEndian32(take(4))); break;
            case 'c': {
                // Read in a statement of its own because the order in which a call's arguments are
                // evaluated is not fixed, and the module's line comes first.
                const std::string module = line();
                global(module, line());
                break;
            }
            case 0x93: {  // STACK_GLOBAL
                const std::size_t name = pop();
                const std::size_t module = pop();
                // Both names are references into the table; the dialect is done with them before
                // make can move it.
                global(textOf(module), textOf(name));
                break;
            }
            case 'Q': {  // BINPERSID
                const std::size_t id = pop();
                stack.push_back(dialect_.persistentLoad(*this, id));
                break;
            }
            case 'R': {
                const std::size_t arguments = pop();
                const std::size_t callable = pop();
                // Hooks get indices, not references, since they may make values and so move the
                // table.
                stack.push_back(dialect_.call(*this, callable, arguments));
                break;
            }
            case 0x81: {  // NEWOBJ
                const std::size_t arguments = pop();
                const std::size_t type = pop();
                stack.push_back(dialect_.newObject(*this, type, arguments));
                break;
            }
            case 'b': {
                const std::size_t state = pop();
                std::size_t& instance = top();
                // The slot takes the index the hook returns, but memo entries keep the old one. A
                // dialect that answers with a new value leaves earlier recalls pointing at the
                // unbuilt instance.
                instance = dialect_.build(*this, instance, state);
                break;
            }
            // What calls by other means than the dialect's answers: never taken.
            case 'i': {  // INST: calls the class it names
                const std::string module = python3ModuleName(line());
                refuse(d, "this file asks to run " + shownPickleText(module + "." + line()) + ": refused");
            }
            case 'o': {  // OBJ: calls the class first after the mark
                const auto items = popToMark();
                const std::string what = !items.empty() && at(items.front()).kind == PickleKind::global ? shownPickleText(at(items.front()).text)
                                                                                                        : std::string("an object");
                refuse(d, "this file asks to make " + what + " with OBJ: refused");
            }
            case 0x92: {  // NEWOBJ_EX
                // The keyword arguments and the positional ones lie above the class, which is
                // needed for the message.
                pop();
                pop();
                const std::size_t type = pop();
                const std::string what = at(type).kind == PickleKind::global ? shownPickleText(at(type).text) : std::string("an object");
                refuse(d, "this file asks to make " + what + " with NEWOBJ_EX: refused");
            }
            case 0x82: case 0x83: case 0x84:
                refuse(d, "this file asks to run a function of Python's extension registry: refused");
            case 'P': refuse(d, "this file asks to load an object by a text id: refused");
            // Reached by opcodes the dialect accepts but this switch has no case for, such as
            // protocol 0's text integer I.
            default: d.unknownOpcode(op);
        }
    }
}

}  // namespace StableDiffusion::runtime
