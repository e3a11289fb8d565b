// Pickled weight files read without running them: what torch.save writes (made by python3-torch
// in both of its formats) reads to the same tensors torch holds; hostile pickles and archives,
// written byte by byte, are refused with one line naming what they ask for, and nothing of them
// runs or is written.

#include "weights/SafeTensors.h"

#include <testsupport/ModelFolder.h>
#include <testsupport/TorchSaveFiles.h>
#include <testsupport/ZipFixture.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

using StableDiffusion::weights::RefusedPickleError;
using StableDiffusion::weights::SafeTensor;
using StableDiffusion::weights::SafeTensorsError;
using StableDiffusion::weights::SafeTensorsFile;
using testsupport::TemporaryDirectory;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace torch_save_files {

// ---- pickles byte by byte (protocol 2, as torch.save writes them) ----

std::string le(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(char((value >> (8 * i)) & 0xff));
    return out;
}
std::string text(const std::string& s) { return "X" + le(s.size(), 4) + s; }
std::string integer(std::int64_t v) { return "\x8a\x08" + le(std::uint64_t(v), 8); }
std::string global(const std::string& module, const std::string& name) { return "c" + module + "\n" + name + "\n"; }
std::string integers(const std::vector<std::int64_t>& values) {
    std::string out = "(";
    for (auto v : values) out += integer(v);
    return out + "t";
}
std::string storage(const std::string& key, std::int64_t elements, const std::string& type = "FloatStorage") {
    return "(" + text("storage") + global("torch", type) + text(key) + text("cpu") + integer(elements) + "tQ";
}
std::string tensor(const std::string& storageOf, std::int64_t offset, const std::vector<std::int64_t>& sizes,
                   const std::vector<std::int64_t>& strides) {
    return global("torch._utils", "_rebuild_tensor_v2") + "(" + storageOf + integer(offset) + integers(sizes) + integers(strides) +
           "\x89" + global("collections", "OrderedDict") + ")Rt" + "R";
}
// {"w": value}
std::string dictOf(const std::string& value) { return "}(" + text("w") + value + "u"; }
std::string floats(std::initializer_list<float> values) {
    std::string out;
    for (const float v : values) out += std::string(reinterpret_cast<const char*>(&v), 4);
    return out;
}

// A file as torch.save writes it today: the pickle and its storages in one archive.
std::string archiveOf(const std::string& pickle, const std::vector<std::pair<std::string, std::string>>& storages = {{"0", floats({1, 2, 3, 4})}}) {
    std::vector<testsupport::ZipEntry> entries{{.name = "archive/data.pkl", .data = "\x80\x02" + pickle + "."}};
    for (const auto& [key, data] : storages) entries.push_back({.name = "archive/data/" + key, .data = data});
    return testsupport::zipArchiveBytes(entries);
}
// The legacy file: magic number, protocol and system pickles, the object, its storage keys, then
// each storage as its element count and its bytes.
std::string legacyOf(const std::string& pickle, const std::vector<std::pair<std::string, std::string>>& storages = {{"0", floats({1, 2, 3, 4})}},
                     std::int64_t countDelta = 0) {
    std::string out = "\x80\x02\x8a\x0a\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19."s + "\x80\x02M\xe9\x03." +
                      "\x80\x02}(" + text("little_endian") + "\x88u." + "\x80\x02" + pickle + "." + "\x80\x02(";
    for (const auto& [key, data] : storages) out += text(key);
    out += "l.";
    for (const auto& [key, data] : storages) out += le(std::uint64_t(std::int64_t(data.size() / 4) + countDelta), 8) + data;
    return out;
}

const std::string plainWeight = dictOf(tensor(storage("0", 4), 0, {2, 2}, {2, 1}));

void writeFile(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes; }

// The message of the failure, "refused: ..." or "damaged: ...", or "" when the file reads.
std::string failureOf(const fs::path& file) {
    try {
        SafeTensorsFile read(file);
    } catch (const RefusedPickleError& e) {
        return "refused: "s + e.what();
    } catch (const SafeTensorsError& e) {
        return "damaged: "s + e.what();
    }
    return "";
}

std::vector<double> valuesOf(const SafeTensor& tensor) {
    std::vector<double> values;
    const auto* bytes = reinterpret_cast<const unsigned char*>(tensor.bytes.data());
    for (std::int64_t i = 0; i < tensor.elementCount(); ++i) {
        if (tensor.dtype == "F32") {
            float v;
            std::memcpy(&v, bytes + 4 * i, 4);
            values.push_back(v);
        } else if (tensor.dtype == "F16" || tensor.dtype == "BF16") {
            const std::uint16_t h = std::uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
            if (tensor.dtype == "BF16") {
                const std::uint32_t bits = std::uint32_t(h) << 16;
                float v;
                std::memcpy(&v, &bits, 4);
                values.push_back(v);
            } else {
                const int exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ff;
                const double magnitude = exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(1024 + mantissa, exponent - 25);
                values.push_back(h & 0x8000 ? -magnitude : magnitude);
            }
        } else if (tensor.dtype == "I64") {
            std::int64_t v;
            std::memcpy(&v, bytes + 8 * i, 8);
            values.push_back(double(v));
        }
    }
    return values;
}

// Every form torch.save writes reads to the tensors torch holds: values, types and shapes, views
// at an offset or out of order, parameters, one tensor under two names, and the nesting the
// checkpoints, DataParallel and the embedding trainers use.
TEST(TorchSaveFile, ReadsWhatTorchSaveWritesInEachFormAsTorchHoldsIt) {
    if (const std::string missing = testsupport::torchSaveMissing(); !missing.empty()) GTEST_SKIP() << missing;
    const std::string checkpoint = R"(
base = torch.arange(24, dtype=torch.float32) * 0.25 - 2
weights = collections.OrderedDict()
weights['conv.weight'] = base[:12].reshape(2, 2, 3)
weights['half'] = base[:6].half()
weights['bf'] = base[6:10].bfloat16()
weights['transposed'] = base[:6].reshape(2, 3).t()
weights['slice'] = base[5:9]
weights['ids'] = torch.arange(5)
weights['scalar'] = torch.tensor(3.5)
weights['empty'] = torch.zeros(0, 4)
weights['param'] = torch.nn.Parameter(base[10:14].clone())
weights['tied'] = weights['conv.weight']
saved = {'state_dict': weights, 'global_step': 7, 'name': 'x', 'rate': 0.5, 'tags': {'a', 'b'}, 'raw': b'\x00\x01',
         'pair': (1, None, True), 'nested': {'list': [1, 2]}}
expected = weights
)";
    struct Case {
        const char* name;
        std::string program;   // makes `saved` and `expected` (name -> tensor)
        std::string options;   // torch.save's
    };
    const Case cases[] = {
        {"a checkpoint in the archive format", checkpoint, ""},
        {"a checkpoint in the legacy format", checkpoint, "_use_new_zipfile_serialization=False"},
        {"protocol 4 (STACK_GLOBAL, MEMOIZE, FRAME)", checkpoint, "pickle_protocol=4"},
        {"the legacy format at protocol 4", checkpoint, "_use_new_zipfile_serialization=False, pickle_protocol=4"},
        {"DataParallel's module. names",
         "w = torch.randn(3, 4)\nsaved = collections.OrderedDict([('module.a.weight', w), ('module.b', w[0])])\n"
         "expected = {'a.weight': w, 'b': w[0]}\n", ""},
        {"an embedding of the textual-inversion trainers",
         "p = torch.randn(2, 768)\nsaved = {'string_to_token': {'*': torch.tensor(265)}, 'string_to_param': {'*': p}, 'name': 'x', "
         "'step': 10}\nexpected = {'string_to_param.*': p, 'string_to_token.*': torch.tensor(265)}\n", "_use_new_zipfile_serialization=False"},
        {"a lone tensor", "saved = torch.randn(4, 768).half()\nexpected = {'tensor': saved}\n", ""},
    };
    // One interpreter makes every file: starting one costs seconds.
    std::string program = "names = {torch.float32: 'F32', torch.float16: 'F16', torch.bfloat16: 'BF16', torch.int64: 'I64'}\n";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::istringstream lines(cases[i].program);
        program += "def case" + std::to_string(i) + "():\n";
        for (std::string line; std::getline(lines, line);) program += "    " + line + "\n";
        program += "    torch.save(saved, '" + std::to_string(i) + ".pt'" + (cases[i].options.empty() ? "" : ", " + cases[i].options) + ")\n" +
                   "    json.dump({k: [names[v.dtype], list(v.shape), v.detach().double().flatten().tolist()] for k, v in expected.items()}, "
                   "open('" + std::to_string(i) + ".json', 'w'))\n" + "case" + std::to_string(i) + "()\n";
    }
    TemporaryDirectory folder;
    ASSERT_EQ(testsupport::runTorchPython(program, folder.path()), 0);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        std::ifstream expectedFile(folder / (std::to_string(i) + ".json"));
        const nlohmann::json expected = nlohmann::json::parse(expectedFile);
        const SafeTensorsFile file(folder / (std::to_string(i) + ".pt"));
        EXPECT_EQ(file.weights().size() + file.others().size(), expected.size());
        for (const auto& [name, entry] : expected.items()) {
            SCOPED_TRACE(name);
            const SafeTensor* tensor = file.find(name);
            if (!tensor && file.others().contains(name)) tensor = &file.others().at(name);
            ASSERT_NE(tensor, nullptr);
            EXPECT_EQ(tensor->dtype, entry[0].get<std::string>());
            EXPECT_EQ(tensor->shape, entry[1].get<std::vector<std::int64_t>>());
            EXPECT_EQ(valuesOf(*tensor), entry[2].get<std::vector<double>>());
        }
    }
}

// A pickle that asks for anything but data, an archive that names what is not its own, and
// sizes that reach past the file are each refused with one line; the valid forms beside them read.
TEST(TorchSaveFile, RefusesHostilePicklesAndArchivesWithOneLineRunningNothing) {
    TemporaryDirectory folder;
    const fs::path marker = folder / "ran";
    const std::string runs = global("os", "system") + "(" + text("touch " + marker.string()) + "tR";
    const std::string selfList = "]q\x00h\x00"s + "a";  // a list that holds itself
    std::string laughs = "]q\x00"s;                    // each list holding the one before twice, 40 deep
    for (int i = 1; i <= 40; ++i) laughs += "](h" + std::string(1, char(i - 1)) + "h" + std::string(1, char(i - 1)) + "eq" + std::string(1, char(i));
    struct Case {
        const char* why;
        std::string bytes;
        std::string failure;  // "" when it reads; else the start of failureOf's message after the path
    };
    const Case cases[] = {
        {"a state dict in the archive format reads", archiveOf(plainWeight), ""},
        {"and in the legacy format", legacyOf(plainWeight), ""},
        {"GLOBAL of os.system, called", archiveOf(runs), "refused: this file asks to run `os.system`: refused"},
        {"in the legacy format", legacyOf(runs), "refused: this file asks to run `os.system`: refused"},
        {"STACK_GLOBAL of builtins.eval", archiveOf(text("builtins") + text("eval") + "\x93" + "(" + text("1") + "tR"),
         "refused: this file asks to run `builtins.eval`: refused"},
        {"Python 2's name for a builtin", archiveOf(global("__builtin__", "exec")), "refused: this file asks to run `builtins.exec`: refused"},
        {"a name with a line break stays on one line", archiveOf(text("os\r") + text("system") + "\x93"),
         "refused: this file asks to run `os\\x0d.system`: refused"},
        {"REDUCE on a storage type", archiveOf(global("torch", "FloatStorage") + ")R"),
         "refused: this file asks to call `torch.FloatStorage`: refused"},
        {"REDUCE on a string", archiveOf(text("os.system") + ")R"), "refused: this file asks to call a string: refused"},
        {"BUILD on a type", archiveOf(global("torch", "Size") + "}b"), "refused: this file asks to set the state of `torch.Size` with BUILD"},
        {"BUILD on a list", archiveOf("]}b"), "refused: this file asks to set the state of a list with BUILD"},
        {"INST", archiveOf("(iio\nopen\n"), "refused: this file asks to run `io.open`: refused"},
        {"OBJ", archiveOf("(" + global("collections", "OrderedDict") + "o"),
         "refused: this file asks to make `collections.OrderedDict` with OBJ"},
        {"NEWOBJ of a storage type", archiveOf(global("torch", "FloatStorage") + ")\x81"),
         "refused: this file asks to make `torch.FloatStorage` with NEWOBJ"},
        {"EXT1", archiveOf("\x82\x01"), "refused: this file asks to run a function of Python's extension registry"},
        {"a persistent id that is no storage", archiveOf("(" + text("module") + "tQ"),
         "refused: this file asks to load a persistent object that is not a storage"},
        {"a storage key climbing out of the archive", archiveOf(dictOf(tensor(storage("../../etc/passwd", 4), 0, {4}, {1}))),
         "refused: this file points at `../../etc/passwd`, outside its own storages"},
        {"a storage the archive does not hold", archiveOf(dictOf(tensor(storage("7", 4), 0, {4}, {1}))), "damaged: the archive holds no `data/7`"},
        {"a storage larger than its record", archiveOf(dictOf(tensor(storage("0", 10), 0, {4}, {1}))),
         "damaged: storage `0` declares 40 bytes, its record holds 16"},
        {"a 2 GB tensor declared in a file of a few hundred bytes", archiveOf(dictOf(tensor(storage("0", 1ll << 29), 0, {1ll << 29}, {1}))),
         "damaged: storage `0` declares 536870912 elements, more than the whole file holds"},
        {"a tensor past the end of its storage", archiveOf(dictOf(tensor(storage("0", 4), 2, {4}, {1}))),
         "damaged: tensor `w` reaches byte 24 of a storage of 16"},
        {"a negative size", archiveOf(dictOf(tensor(storage("0", 4), 0, {-4}, {1}))), "damaged: tensor `w` has a negative size"},
        {"a negative stride", archiveOf(dictOf(tensor(storage("0", 4), 3, {4}, {-1}))), "damaged: tensor `w` has a negative stride"},
        {"a negative offset", archiveOf(dictOf(tensor(storage("0", 4), -1, {4}, {1}))), "damaged: tensor `w` starts at a negative offset"},
        {"sizes that overflow", archiveOf(dictOf(tensor(storage("0", 4), 0, {1ll << 40, 1ll << 40}, {0, 0}))),
         "damaged: tensor `w` has sizes and strides too large for any file"},
        {"strides that overflow", archiveOf(dictOf(tensor(storage("0", 4), 0, {2, 2}, {1ll << 62, 1ll << 62}))),
         "damaged: tensor `w` has sizes and strides too large for any file"},
        {"a stride of 0 that repeats elements", archiveOf(dictOf(tensor(storage("0", 4), 0, {1000, 4}, {0, 1}))),
         "damaged: tensor `w` repeats the elements of its storage"},
        {"a rank no weight has", archiveOf(dictOf(tensor(storage("0", 4), 0, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1}))),
         "damaged: the pickle gives a tensor of 9 dimensions"},
        {"a list that holds itself", archiveOf(selfList), "damaged: the pickle nests values deeper than 64 levels"},
        {"lists that hold each other twice, 40 deep", archiveOf(laughs), "damaged: the pickle reaches its values over and over"},
        {"a memo recalled but never kept", archiveOf("h\x05"), "damaged: the pickle recalls a value it never kept (memo 5)"},
        {"two million values", archiveOf(std::string(2'000'001, 'N')), "damaged: the pickle makes more values than any weight file's"},
        {"one value on the stack eight million times", archiveOf("N" + std::string(8'000'000, '2')),
         "damaged: the pickle refers to its values more often than any weight file's"},
        {"a mark never set", archiveOf("t"), "damaged: the pickle takes items from a mark it never set"},
        {"an opcode torch.save never writes", archiveOf("S'x'\n"), "damaged: the pickle uses opcode 0x53"},
        {"a pickle that never stops", archiveOf(plainWeight).substr(0, 60), "damaged: "},
        {"a duplicate record name", testsupport::zipArchiveBytes({{.name = "archive/data.pkl", .data = "\x80\x02" + plainWeight + "."},
                                                                   {.name = "archive/data/0", .data = floats({1, 2, 3, 4})},
                                                                   {.name = "archive/data/0", .data = floats({5, 6, 7, 8})}}),
         "refused: its archive lists archive/data/0 twice: refused"},
        {"a record name that climbs out", testsupport::zipArchiveBytes({{.name = "archive/data.pkl", .data = "\x80\x02" + plainWeight + "."},
                                                                         {.name = "archive/data/0", .data = floats({1, 2, 3, 4})},
                                                                         {.name = "archive/../../evil", .data = "x"}}),
         "refused: this archive names `archive/../../evil`, outside itself"},
        {"a compressed storage", testsupport::zipArchiveBytes({{.name = "archive/data.pkl", .data = "\x80\x02" + plainWeight + "."},
                                                                {.name = "archive/data/0", .data = floats({1, 2, 3, 4}), .deflate = true}}),
         "damaged: the archive stores `data/0` compressed"},
        {"a legacy storage of another size than declared", legacyOf(plainWeight, {{"0", floats({1, 2, 3, 4})}}, 1),
         "damaged: storage `0` holds 5 elements, its pickle declares 4"},
        {"a legacy storage cut short", legacyOf(plainWeight).substr(0, legacyOf(plainWeight).size() - 3),
         "damaged: storage `0` runs past the end of the file"},
        {"a legacy file without its magic number", "\x80\x02K\x01." + legacyOf(plainWeight).substr(15),
         "damaged: is a pickle, but not one torch.save writes"},
        {"a sparse tensor", archiveOf(global("torch._utils", "_rebuild_sparse_tensor") + ")R"),
         "damaged: it holds a tensor made by `torch._utils._rebuild_sparse_tensor`"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.why);
        const fs::path file = folder / "weights.ckpt";
        writeFile(file, test.bytes);
        const std::string failure = failureOf(file);
        if (test.failure.empty()) {
            EXPECT_EQ(failure, "");
        } else {
            const std::string kind = test.failure.substr(0, test.failure.find(' ') + 1);
            EXPECT_EQ(failure.rfind(kind + file.string() + ": " + test.failure.substr(kind.size()), 0), 0u) << failure;
        }
        EXPECT_EQ(failure.find('\n'), std::string::npos) << failure;
        EXPECT_FALSE(fs::exists(marker));
        fs::remove(file);
        EXPECT_TRUE(fs::is_empty(folder.path())) << "the reader wrote beside the file";
    }
}

// A file that is valid to torch.load, and prints when loaded without weights_only, is refused
// by the name of what it would run.
TEST(TorchSaveFile, RefusesAValidFileThatRunsCodeOnARealTorch) {
    if (const std::string missing = testsupport::torchSaveMissing(); !missing.empty()) GTEST_SKIP() << missing;
    TemporaryDirectory folder;
    const std::string program = R"(class Greeting:
    def __reduce__(self):
        return (print, ('this ran',))
for form in ('archive', 'legacy'):
    torch.save({'state_dict': {'w': torch.ones(2)}, 'greeting': Greeting()}, form + '.ckpt',
               _use_new_zipfile_serialization=form == 'archive')
)";
    ASSERT_EQ(testsupport::runTorchPython(program, folder.path()), 0);
    for (const char* form : {"archive", "legacy"}) {
        SCOPED_TRACE(form);
        const fs::path file = folder / (std::string(form) + ".ckpt");
        EXPECT_EQ(failureOf(file), "refused: " + file.string() + ": this file asks to run `builtins.print`: refused");
    }
}

}  // namespace torch_save_files
