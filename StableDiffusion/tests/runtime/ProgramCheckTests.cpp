// Hostile model programs, written byte by byte: archives whose tensors reach outside the data
// stored for them, pickles that make what no program holds, directories that list a record twice
// or claim records of gigabytes. Each is refused at load, named, before any of it runs; the
// archives a saved module makes load as before.

#include <StableDiffusion/MLModel.h>

#include <testsupport/ModelFolder.h>

#include <caffe2/serialize/inline_container.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace StableDiffusion;
using testsupport::TemporaryDirectory;
using testsupport::TinyModel;
using ::testing::HasSubstr;

namespace hostile_programs {

// ---- ZIP archives of stored records, sizes as declared ------------------------------------------

std::string le(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}

std::uint32_t crc32(const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (unsigned char byte : data) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

// `zeros` zero bytes as one deflate block of fixed codes: a literal zero, then copies of 258 bytes
// at distance 1, 13 bits each.
std::string deflatedZeros(std::size_t copies) {
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    const auto put = [&](std::uint32_t value, int width, bool huffman) {
        for (int i = 0; i < width; ++i) {
            const int bit = huffman ? (value >> (width - 1 - i)) & 1 : (value >> i) & 1;
            bits |= static_cast<std::uint32_t>(bit) << count;
            if (++count == 8) {
                out.push_back(static_cast<char>(bits));
                bits = 0;
                count = 0;
            }
        }
    };
    put(1, 1, false);  // the last block
    put(1, 2, false);  // of fixed codes
    put(0x30, 8, true);  // literal 0
    for (std::size_t i = 0; i < copies; ++i) {
        put(0xC5, 8, true);  // length 258
        put(0, 5, true);     // distance 1
    }
    put(0, 7, true);  // end of block
    if (count > 0) out.push_back(static_cast<char>(bits));
    return out;
}

struct Record {
    std::string name;  // full name, top folder included
    std::string data;
    std::optional<std::uint32_t> declaredSize = std::nullopt;
    // Set: `data` is this, deflated.
    std::optional<std::string> inflated = std::nullopt;
};

std::string zipOf(const std::vector<Record>& records) {
    std::string body, directory;
    for (const auto& r : records) {
        const std::string& plain = r.inflated ? *r.inflated : r.data;
        const std::uint32_t size = r.declaredSize.value_or(static_cast<std::uint32_t>(plain.size()));
        const std::string common = le(20, 2) + le(0, 2) + le(r.inflated ? 8 : 0, 2) + le(0, 2) + le(0, 2) + le(crc32(plain), 4) +
                                   le(r.data.size(), 4) + le(size, 4) + le(r.name.size(), 2) + le(0, 2);
        const std::size_t offset = body.size();
        body += le(0x04034b50, 4) + common + r.name + r.data;
        directory += le(0x02014b50, 4) + le(20, 2) + common + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 4) + le(offset, 4) + r.name;
    }
    return body + directory + le(0x06054b50, 4) + le(0, 2) + le(0, 2) + le(records.size(), 2) + le(records.size(), 2) +
           le(directory.size(), 4) + le(body.size(), 4) + le(0, 2);
}

// The records of a saved program, by name without the top folder.
std::map<std::string, std::string> recordsOf(const std::filesystem::path& program) {
    caffe2::serialize::PyTorchStreamReader reader(program.string());
    std::map<std::string, std::string> records;
    for (const auto& name : reader.getAllRecords()) {
        auto [data, size] = reader.getRecord(name);
        records[name] = std::string(static_cast<const char*>(data.get()), size);
    }
    return records;
}

void writeArchive(const std::filesystem::path& program, const std::map<std::string, std::string>& records,
                  std::vector<Record> extra = {}) {
    std::vector<Record> all;
    for (const auto& [name, data] : records) all.push_back({"archive/" + name, data});
    all.insert(all.end(), extra.begin(), extra.end());
    std::ofstream(program, std::ios::binary | std::ios::trunc) << zipOf(all);
}

// ---- Pickles in the program reader's dialect ------------------------------------------------------

std::string text(const std::string& s) { return "X" + le(s.size(), 4) + s; }
std::string integer(std::int64_t v) { return "\x8a\x08" + le(static_cast<std::uint64_t>(v), 8); }
std::string global(const std::string& module, const std::string& name) { return "c" + module + "\n" + name + "\n"; }
std::string integers(const std::vector<std::int64_t>& values) {
    std::string out = "(";
    for (auto v : values) out += integer(v);
    return out + "t";
}
std::string storage(const std::string& type, const std::string& key, std::int64_t elements) {
    return "(" + text("storage") + global("torch", type) + text(key) + text("cpu") + integer(elements) + "tQ";
}
std::string tensor(const std::string& storageOf, std::int64_t offset, const std::vector<std::int64_t>& sizes,
                   const std::vector<std::int64_t>& strides, const std::string& rebuild = global("torch._utils", "_rebuild_tensor_v2")) {
    return rebuild + "(" + storageOf + integer(offset) + integers(sizes) + integers(strides) + "\x89" +
           global("collections", "OrderedDict") + ")Rt" + "R";
}
// The TinyModel with the attributes given as pickled values.
std::string modulePickle(const std::vector<std::pair<std::string, std::string>>& attributes) {
    std::string out = std::string("\x80\x02") + global("__torch__", "TinyModel") + ")\x81}(";
    for (const auto& [name, value] : attributes) out += text(name) + value;
    return out + "ub.";
}

const std::string w16 = storage("FloatStorage", "0", 16);  // w's own storage: data/0, 64 bytes
const std::string v4 = storage("FloatStorage", "1", 4);    // v's: data/1, 16 bytes
std::string plainW() { return tensor(w16, 0, {4, 4}, {4, 1}); }
std::string plainV() { return tensor(v4, 0, {4}, {1}); }

// w and v of ones: the output is x + w.sum() + v.sum().
const TinyModel twoWeights{"def forward(self, x):\n    return x + self.w.sum() + self.v.sum()\n",
                           {{"x", {1}}},
                           {{"y", {1}}},
                           {{"w", {4, 4}, 1.0}, {"v", {4}, 1.0}}};

float predict(const MLModel& model, float x) {
    const auto out = model.prediction(MLFeatureProvider({{"x", MLMultiArray(MLShapedArray<float>({x}, {1}))}}));
    return out.featureValue("y")->shapedArray<float>().scalarsCopy().at(0);
}

// Every tensor of a program must lie inside the data its archive stores for it: offset, sizes and
// strides against the storage, and the storage against its record's bytes. Views into a shared
// storage, and empty tensors over empty storages, load as they are.
TEST(ProgramChecks, EveryTensorLiesInsideTheDataStoredForIt) {
    TemporaryDirectory dir;
    const auto saved = testsupport::writeModelFolder(dir / "Saved.mlmodelc", twoWeights);
    const auto records = recordsOf(saved / "model.pt");
    ASSERT_TRUE(records.count("data/0") && records.count("data/1") && records.count("data.pkl"));
    const std::string huge = std::to_string(std::int64_t(1) << 62);

    struct Case {
        const char* why;
        std::string w, v;                        // the pickled attributes
        std::map<std::string, std::string> edit;  // records replaced
        std::optional<float> predicts;           // x = 1; none: refused
        const char* named = "";                  // the tensor the refusal names
    };
    const std::vector<Case> cases{
        {"as saved", plainW(), plainV(), {}, 21.f},
        {"v a view into w's storage", plainW(), tensor("h\x03", 12, {4}, {1}), {}, 21.f},
        {"v empty over an empty storage", plainW(), tensor(storage("FloatStorage", "9", 0), 0, {0}, {1}), {}, 17.f},
        {"w's record cut to 4 bytes", plainW(), plainV(), {{"data/0", std::string(4, '\0')}}, std::nullopt, "w"},
        {"w starting before its storage", tensor(w16, -1, {4, 4}, {4, 1}), plainV(), {}, std::nullopt, "w"},
        {"w one element past its storage", tensor(w16, 1, {4, 4}, {4, 1}), plainV(), {}, std::nullopt, "w"},
        {"w with a negative stride reaching before its start", tensor(w16, 0, {4, 4}, {-4, 1}), plainV(), {}, std::nullopt, "w"},
        {"w with a stride past the storage", tensor(w16, 0, {2}, {std::int64_t(1) << 62}), plainV(), {}, std::nullopt, "w"},
        {"w with size times stride past 64 bits", tensor(w16, 0, {std::int64_t(1) << 40}, {std::int64_t(1) << 40}), plainV(), {},
         std::nullopt, "w"},
        {"w of more elements than 64 bits count, over one", tensor(w16, 0, {std::int64_t(1) << 32, std::int64_t(1) << 32}, {0, 0}),
         plainV(), {}, std::nullopt, "w"},
        {"w of a negative size", tensor(w16, 0, {-1}, {1}), plainV(), {}, std::nullopt, "w"},
        {"w with fewer strides than sizes", tensor(w16, 0, {4, 4}, {1}), plainV(), {}, std::nullopt, "w"},
        {"v a view into w's storage, one past its end", plainW(), tensor("h\x03", 13, {4}, {1}), {}, std::nullopt, "v"},
        {"w's storage of doubles over a record of 16 floats", tensor(storage("DoubleStorage", "0", 16), 0, {4, 4}, {4, 1}), plainV(),
         {}, std::nullopt, "w"},
        {"w's storage declaring 2^62 elements", tensor(storage("FloatStorage", "0", std::int64_t(1) << 62), 0, {4, 4}, {4, 1}),
         plainV(), {}, std::nullopt, "w"},
        {"w's storage declaring a negative size", tensor(storage("FloatStorage", "0", -16), 0, {0}, {1}), plainV(), {}, std::nullopt, "w"},
        {"v over an empty storage", plainW(), tensor(storage("FloatStorage", "9", 0), 0, {1}, {1}), {}, std::nullopt, "v"},
        {"w over a record the archive lacks", tensor(storage("FloatStorage", "7", 16), 0, {4, 4}, {4, 1}), plainV(), {}, std::nullopt, "w"},
        {"a tensor constant inside its storage", plainW(), plainV(),
         {{"constants.pkl", "\x80\x02(" + tensor(storage("FloatStorage", "0", 4), 0, {4}, {1}) + "t."},
          {"constants/0", std::string(16, '\0')}},
         21.f},
        {"a tensor constant past its storage", plainW(), plainV(),
         {{"constants.pkl", "\x80\x02(" + tensor(storage("FloatStorage", "0", 4), 2, {4}, {1}) + "t."},
          {"constants/0", std::string(16, '\0')}},
         std::nullopt, "CONSTANTS.c0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto edited = records;
        // The storage w reads is memoised as 3, for v's views into it.
        std::string w = c.w;
        if (const auto q = w.find("tQ"); q != std::string::npos) w.insert(q + 2, "q\x03");
        edited["data.pkl"] = modulePickle({{"w", w}, {"v", c.v}});
        for (const auto& [name, data] : c.edit) edited[name] = data;
        const auto folder = testsupport::writeModelFolder(dir / "Hostile.mlmodelc", twoWeights);
        writeArchive(folder / "model.pt", edited);
        try {
            auto model = MLModel::load(folder, MLModelConfiguration{MLComputeUnits::cpuOnly});
            ASSERT_TRUE(c.predicts) << "loaded";
            EXPECT_EQ(predict(*model, 1.f), *c.predicts);
        } catch (const MLModelError& error) {
            ASSERT_FALSE(c.predicts) << error.what();
            EXPECT_EQ(error.kind(), MLModelError::Kind::programRefused) << error.what();
            EXPECT_THAT(error.what(), HasSubstr(std::string("the tensor ") + c.named + " ")) << error.what();
            EXPECT_THAT(error.what(), HasSubstr("Hostile.mlmodelc")) << error.what();
        }
        std::filesystem::remove_all(folder);
    }
}

// What the reader would make of a pickle or a directory that no saved program holds is refused
// (or, where the file is plainly broken, reported unreadable) before the reader meets it.
TEST(ProgramChecks, PicklesAndDirectoriesNoProgramHoldsAreRefused) {
    TemporaryDirectory dir;
    const auto saved = testsupport::writeModelFolder(dir / "Saved.mlmodelc", twoWeights);
    const auto records = recordsOf(saved / "model.pt");
    std::string deep = "]";
    for (int i = 0; i < 300; ++i) deep += "]";
    deep += std::string(300, 'a');

    struct Case {
        const char* why;
        std::string pickle;
        std::vector<Record> extra;
        MLModelError::Kind kind;
        const char* mentions;
    };
    const auto withV = [&](const std::string& v) { return modulePickle({{"w", plainW()}, {"v", v}}); };
    const std::vector<Case> cases{
        {"a sparse tensor", withV(tensor(v4, 0, {4}, {1}, global("torch._utils", "_rebuild_sparse_tensor"))), {},
         MLModelError::Kind::programRefused, "torch._utils._rebuild_sparse_tensor"},
        {"a quantized storage", withV(tensor(storage("QInt8Storage", "1", 4), 0, {4}, {1})), {},
         MLModelError::Kind::programRefused, "torch.QInt8Storage"},
        {"a global of the host's language", withV(global("builtins", "eval") + "(" + text("1") + "tR"), {},
         MLModelError::Kind::programRefused, "builtins.eval"},
        {"a function called through a number", withV(integer(1) + "(" + v4 + integer(0) + integers({4}) + integers({1}) + "\x89)tR"), {},
         MLModelError::Kind::programRefused, "not a function"},
        {"values nested 300 deep", modulePickle({{"w", plainW()}, {"v", plainV()}, {"deep", deep}}), {},
         MLModelError::Kind::programRefused, "nests values deeper"},
        {"a value kept under an id of billions", withV(plainV() + "r\xf0\xff\xff\x0f"), {},
         MLModelError::Kind::programRefused, "under an id"},
        {"an opcode the reader does not know", withV("\xfe"), {}, MLModelError::Kind::programUnreadable, "unknown opcode 0xfe"},
        {"data.pkl listed twice, in another case", withV(plainV()), {{"archive/DATA.PKL", "\x80\x02N."}},
         MLModelError::Kind::programRefused, "lists archive/DATA.PKL twice"},
        // Declared, not written: the checks must refuse it from the directory, inflating nothing.
        {"a record claiming 2 GB", withV(plainV()), {{"archive/code/huge.py", "x", 2u << 30}},
         MLModelError::Kind::programRefused, "code/huge.py is larger than any program's"},
        {"the first program format", withV(plainV()), {{"archive/model.json", "{}"}}, MLModelError::Kind::programRefused,
         "first program format"},
        // The reader finds data.pkl without regard to case: a second module pickle under another
        // case is checked too, or it would pass unseen.
        {"the module's pickle under another case", "", {{"archive/Data.Pkl", withV(tensor(v4, 1, {4}, {1}))}},
         MLModelError::Kind::programRefused, "the tensor v "},
        // A few kilobytes in the file, a megabyte inflated, for a storage of 16 bytes.
        {"a storage's record far longer than the storage", withV(tensor(storage("FloatStorage", "2", 4), 0, {4}, {1})),
         {{"archive/data/2", deflatedZeros(4064), std::nullopt, std::string(1 + 258 * 4064, '\0')}},
         MLModelError::Kind::programRefused, "data/2 holds 1048513 bytes for a storage of 16"},
        {"a record outside the archive's folder", withV(plainV()), {{"other/x", "x"}}, MLModelError::Kind::programUnreadable,
         "other/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto edited = records;
        edited["data.pkl"] = c.pickle;
        if (c.pickle.empty()) edited.erase("data.pkl");
        const auto folder = testsupport::writeModelFolder(dir / "Hostile.mlmodelc", twoWeights);
        writeArchive(folder / "model.pt", edited, c.extra);
        try {
            MLModel::load(folder, MLModelConfiguration{MLComputeUnits::cpuOnly});
            ADD_FAILURE() << "loaded";
        } catch (const MLModelError& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
            EXPECT_THAT(error.what(), HasSubstr(c.mentions)) << error.what();
        }
        std::filesystem::remove_all(folder);
    }
}

// A program that writes in place is handed copies of the caller's arrays, so no call changes what
// the caller holds; an allocation it leaves unfilled comes back as zeros, never as what the
// process's memory held before (the freed sum just before it, here).
TEST(ProgramChecks, ProgramsNeitherWriteTheCallersArraysNorReturnUnfilledMemory) {
    TemporaryDirectory dir;
    struct Case {
        const char* why;
        std::string body;
        std::vector<float> expected;
    };
    const std::string freed = "    g = (x * 0.0 + 12345.0).sum()\n";
    const std::vector<Case> cases{
        {"filling its input", "    x.fill_(7.0)\n    return x * 1.0\n", {7, 7, 7, 7}},
        {"adding into a view of its input", "    v = x.view([2, 2])\n    v.add_(1.0)\n    return x + 0.0\n", {2, 3, 4, 5}},
        {"writing its input as an output argument", "    torch.add(x, x, out=x)\n    return x + 0.0\n", {2, 4, 6, 8}},
        {"copying into its input", "    x.copy_(torch.zeros([4]))\n    return x + 1.0\n", {1, 1, 1, 1}},
        {"an empty tensor", freed + "    return torch.empty([4]) + g * 0.0\n", {0, 0, 0, 0}},
        {"an empty tensor like its input", freed + "    return torch.empty_like(x) + g * 0.0\n", {0, 0, 0, 0}},
        {"an empty tensor a product ignores (traced attention)",
         "    s = torch.baddbmm(torch.empty([1, 4, 4]), x.view([1, 4, 1]), x.view([1, 1, 4]), beta=0, alpha=0.5)\n"
         "    return s.sum(2).view([4])\n",
         {5, 10, 15, 20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto folder = testsupport::writeModelFolder(
            dir / "Writing.mlmodelc", TinyModel{"def forward(self, x):\n" + c.body, {{"x", {4}}}, {{"y", {4}}}, {}});
        auto model = MLModel::load(folder, MLModelConfiguration{MLComputeUnits::cpuOnly});
        const MLShapedArray<float> input({1, 2, 3, 4}, {4});
        const float* callers = input.scalars().data();
        for (int call = 0; call < 2; ++call) {
            const auto out = model->prediction(MLFeatureProvider({{"x", MLMultiArray(input)}}));
            EXPECT_EQ(out.featureValue("y")->shapedArray<float>().scalarsCopy(), c.expected) << "call " << call;
        }
        EXPECT_EQ(input.scalars().data(), callers);
        EXPECT_EQ(std::vector<float>(callers, callers + 4), (std::vector<float>{1, 2, 3, 4})) << "the caller's array changed";
        std::filesystem::remove_all(folder);
    }
}

}  // namespace hostile_programs
