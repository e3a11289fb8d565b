/*
 * Exercises the safetensors reader on small files put together byte by byte, and the pattern
 * matcher that renames weights. The helpers build the length field, header and data separately, so
 * a case can make them disagree, and one helper turns the reader's exception into text that tables
 * of cases can compare. The tests go from a sound file read in place, through refused contents and
 * special files, to recognition by the first bytes and a file cut short while mapped. Each reader
 * test writes to its own temporary folder, so they don't depend on the order they run in.
 */
#include "weights/NamePattern.h"
#include "weights/SafeTensors.h"

#include <testsupport/ModelFolder.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using StableDiffusion::weights::looksLikeSafeTensors;
using StableDiffusion::weights::SafeTensorsDType;
using StableDiffusion::weights::SafeTensorsError;
using StableDiffusion::weights::SafeTensorsFile;
using namespace std::string_literals;

namespace {

// Writes the length as eight bytes, lowest first, whatever the machine's byte order: 1000 is 0x3E8
// and becomes E8 03 followed by six zeros. It takes a number and not the header, so a case can
// announce a length that its header doesn't have.
std::string headerLength(std::uint64_t length) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = char((length >> (8 * i)) & 0xff);
    return bytes;
}

// A safetensors file: the header's length, the header, then `data`.
std::string safeTensorsBytes(const std::string& header, const std::string& data) {
    // The length field is truthful here. Cases that need a wrong one call `headerLength`
    // themselves.
    return headerLength(header.size()) + header + data;
}

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before a reader opens it. Opening also truncates, which lets a loop reuse one file name without
// leftovers from a longer case.
void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// Values step by 7 modulo 256 (1, 8, 15, …). As 7 is odd, they repeat only after 256 bytes, so a
// range read from a slightly wrong offset doesn't compare equal.
std::string sequentialBytes(std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i) bytes[i] = char(i * 7 + 1);
    return bytes;
}

// Passes the length along, since weight bytes may contain zeros that would end a C string early.
std::string bytesOf(std::span<const std::byte> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The message of the error reading `file` throws, or "" when it reads.
std::string safeTensorsFailure(const std::filesystem::path& file) {
    try {
        SafeTensorsFile read(file);
    } catch (const SafeTensorsError& error) {
        return error.what();
    }
    return "";
}

}  // namespace

TEST(SafeTensorsFile, ReadsFloatWeightsInPlaceSkipsOtherEntriesAndKeepsStringMetadata) {
    testsupport::TemporaryDirectory folder;
    // Ranges out of order and with a gap, as writers may leave them.
    const std::string header = R"({
        "__metadata__": {"format": "pt", "note": "hello", "count": 5},
        "b.f16": {"dtype": "F16", "shape": [3], "data_offsets": [16, 22]},
        "a.f32": {"dtype": "F32", "shape": [2, 2], "data_offsets": [0, 16]},
        "c.bf16": {"dtype": "BF16", "shape": [1, 2], "data_offsets": [24, 28]},
        "scalar": {"dtype": "F32", "shape": [], "data_offsets": [28, 32]},
        "empty": {"dtype": "F16", "shape": [4, 0], "data_offsets": [32, 32]},
        "position_ids": {"dtype": "I64", "shape": [1, 2], "data_offsets": [32, 48]}
    })";
    // The data ends exactly where the last entry does, at byte 48; bytes 22 and 23 belong to no
    // entry.
    const std::string data = sequentialBytes(48);
    writeBytes(folder / "model.safetensors", safeTensorsBytes(header, data));

    SafeTensorsFile moved(folder / "model.safetensors");
    const SafeTensorsFile file(std::move(moved));  // spans stay valid across a move
    EXPECT_EQ(file.fileSize(), 8 + header.size() + data.size());
    EXPECT_EQ(file.path(), folder / "model.safetensors");
    // The "count" entry is missing because its value is the number 5 and not a string; it is
    // dropped without refusing the file.
    EXPECT_EQ(file.metadata(), (std::map<std::string, std::string>{{"format", "pt"}, {"note", "hello"}}));
    // An I64 entry is valid but not a float weight. It is listed by name here, and `find` answers
    // null for it just as for a name that isn't in the file.
    EXPECT_EQ(file.skipped(), std::vector<std::string>{"position_ids"});
    // The scalar and the empty tensor count as weights too.
    EXPECT_EQ(file.weights().size(), 5u);
    EXPECT_EQ(file.find("position_ids"), nullptr);
    EXPECT_EQ(file.find("missing"), nullptr);

    struct Expected {
        const char* name;
        const char* dtype;
        SafeTensorsDType type;
        std::vector<std::int64_t> shape;
        // Offsets into the data, end exclusive, not into the file: b.f16 has three elements of two
        // bytes and so runs from 16 to 22.
        std::size_t begin, end;
        std::int64_t elements;
    };
    // The last two rows are the edge cases of the element count. An empty shape is a product of no
    // factors, so it gives 1 element and 4 bytes, while a zero extent gives 0 elements and a range
    // that ends where it begins.
    for (const Expected& expected : {
             Expected{"a.f32", "F32", SafeTensorsDType::F32, {2, 2}, 0, 16, 4},
             Expected{"b.f16", "F16", SafeTensorsDType::F16, {3}, 16, 22, 3},
             Expected{"c.bf16", "BF16", SafeTensorsDType::BF16, {1, 2}, 24, 28, 2},
             Expected{"scalar", "F32", SafeTensorsDType::F32, {}, 28, 32, 1},
             Expected{"empty", "F16", SafeTensorsDType::F16, {4, 0}, 32, 32, 0},
         }) {
        SCOPED_TRACE(expected.name);
        const auto* tensor = file.find(expected.name);
        ASSERT_NE(tensor, nullptr);
        EXPECT_EQ(tensor->name, expected.name);
        EXPECT_EQ(tensor->dtype, expected.dtype);
        EXPECT_EQ(tensor->type, expected.type);
        EXPECT_EQ(tensor->shape, expected.shape);
        EXPECT_EQ(tensor->elementCount(), expected.elements);
        EXPECT_EQ(bytesOf(tensor->bytes), data.substr(expected.begin, expected.end - expected.begin));
        // Released pages are read again from the file when touched.
        file.release(*tensor);
        EXPECT_EQ(bytesOf(tensor->bytes), data.substr(expected.begin, expected.end - expected.begin));
    }
}

// A case passes when the reader throws its own error, names the file first, gives the expected
// fault and stays on one line. Many cases are sound in all but one respect, so that the check
// under test is the one that answers.
TEST(SafeTensorsFile, RefusesHostileAndDamagedFilesWithOneLineNamingFileAndFault) {
    // Four elements of four bytes need 16 bytes; the case that uses this header supplies 12.
    const std::string f32x4 = R"({"w": {"dtype": "F32", "shape": [4], "data_offsets": [0, 16]}})";
    // About 200,000 bytes, well under the header limit, so the file gets as far as the nesting
    // check. A parser that recursed for each bracket would need 100,000 stack frames.
    const std::string deep = "{\"w\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    std::string crowded = "{";
    // Gives 70,000 entries against a limit of 65,536, in less than 1 MiB, so the size limit
    // doesn't answer first. The entries are empty objects without a dtype, so the count has to be
    // refused before entries are looked at one by one.
    for (int i = 0; i < 70000; ++i) crowded += (i ? ",\"" : "\"") + std::to_string(i) + "\":{}";
    crowded += "}";
    struct Case {
        const char* why;
        std::string bytes;
        const char* message;  // part of the expected message
    };
    // Some numbers are picked to slip past a simpler check. 4294967296 × 4294967296 is 2^64, which
    // wraps to 0 in 64 bits and would match the empty range [0, 0]. The far offsets are 16 apart,
    // just what U8 with shape [16] needs, so only their position is wrong. Nine extents of 1 still
    // make one element of 4 bytes, leaving the rank as the fault. The 9 MiB header is really
    // present, so the limit and not truncation refuses it.
    const Case cases[] = {
        {"nothing in the file", "", "is empty"},
        {"shorter than the length field", "\x10\0\0"s, "is truncated"},
        {"zero header length", headerLength(0) + "{}", "header length is 0"},
        {"huge header length is refused before any allocation", headerLength(1ull << 62) + "{}", "over the limit"},
        {"header longer than the file", headerLength(1000) + "{}", "is truncated: the header needs 1000 bytes"},
        {"header is not JSON", safeTensorsBytes("{not json", ""), "header is not valid JSON"},
        {"header is invalid UTF-8", safeTensorsBytes("{\"\xff\": {}}", ""), "header is not valid JSON"},
        {"header is an array", safeTensorsBytes("[1, 2]", ""), "header is not a JSON object"},
        {"deep nesting", safeTensorsBytes(deep, ""), "nested too deep"},
        {"entry is not an object", safeTensorsBytes(R"({"w": 5})", ""), "tensor \"w\" is not a JSON object"},
        {"dtype missing", safeTensorsBytes(R"({"w": {"shape": [], "data_offsets": [0, 0]}})", ""), "no dtype"},
        {"unknown dtype", safeTensorsBytes(R"({"w": {"dtype": "F13", "shape": [1], "data_offsets": [0, 2]}})", "xx"),
         "tensor \"w\" has unknown dtype \"F13\""},
        {"control characters in names stay on the line",
         safeTensorsBytes(R"({"a\nb": {"dtype": "F\r13", "shape": [1], "data_offsets": [0, 2]}})", "xx"),
         R"(tensor "a\nb" has unknown dtype "F\r13")"},
        {"shape missing", safeTensorsBytes(R"({"w": {"dtype": "F32", "data_offsets": [0, 0]}})", ""), "no shape"},
        {"negative extent", safeTensorsBytes(R"({"w": {"dtype": "F32", "shape": [-1], "data_offsets": [0, 4]}})", "xxxx"),
         "not a non-negative integer"},
        {"fractional extent", safeTensorsBytes(R"({"w": {"dtype": "F32", "shape": [1.5], "data_offsets": [0, 4]}})", "xxxx"),
         "not a non-negative integer"},
        {"element count overflows",
         safeTensorsBytes(R"({"w": {"dtype": "F32", "shape": [4294967296, 4294967296], "data_offsets": [0, 0]}})", ""),
         "shape too large"},
        {"offsets missing", safeTensorsBytes(R"({"w": {"dtype": "F32", "shape": [1]}})", "xxxx"), "no data_offsets"},
        {"one offset", safeTensorsBytes(R"({"w": {"dtype": "F32", "shape": [1], "data_offsets": [0]}})", "xxxx"),
         "no data_offsets"},
        {"negative offset", safeTensorsBytes(R"({"w": {"dtype": "F32", "shape": [1], "data_offsets": [-4, 0]}})", "xxxx"),
         "data_offsets that are not non-negative integers"},
        {"offsets reversed", safeTensorsBytes(R"({"w": {"dtype": "F32", "shape": [0], "data_offsets": [8, 4]}})", sequentialBytes(16)),
         "end before they begin"},
        {"data cut short", safeTensorsBytes(f32x4, sequentialBytes(12)), "data_offsets [0, 16] past the end of the data (12 bytes)"},
        {"offsets far past the end",
         safeTensorsBytes(R"({"w": {"dtype": "U8", "shape": [16], "data_offsets": [9223372036854775000, 9223372036854775016]}})",
                          sequentialBytes(16)),
         "past the end of the data"},
        {"size differs from dtype and shape",
         safeTensorsBytes(R"({"w": {"dtype": "F16", "shape": [4], "data_offsets": [0, 16]}})", sequentialBytes(16)),
         "has 16 bytes of data but its dtype F16 and shape need 8"},
        {"overlapping ranges",
         safeTensorsBytes(R"({"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]},
                              "b": {"dtype": "I32", "shape": [2], "data_offsets": [4, 12]}})",
                          sequentialBytes(12)),
         "tensor \"a\" and tensor \"b\" share bytes"},
        {"same range twice",
         safeTensorsBytes(R"({"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]},
                              "b": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]}})",
                          sequentialBytes(8)),
         "share bytes"},
        {"metadata not an object", safeTensorsBytes(R"({"__metadata__": ["a"]})", ""), "\"__metadata__\" is not a JSON object"},
        {"a header larger than any checkpoint's", headerLength(9u << 20) + std::string(9u << 20, ' '), "over the limit of 8388608"},
        {"more entries than any checkpoint, refused before parsing", safeTensorsBytes(crowded, ""), "more than 65536 entries"},
        {"a name far longer than any weight's",
         safeTensorsBytes("{\"" + std::string(200000, 'a') + R"(": {"dtype": "F32", "shape": [], "data_offsets": [0, 4]}})", "xxxx"),
         "200000 bytes long, over the limit of 1024"},
        {"a rank no weight has",
         safeTensorsBytes(R"({"w": {"dtype": "F32", "shape": [1, 1, 1, 1, 1, 1, 1, 1, 1], "data_offsets": [0, 4]}})", "xxxx"),
         "has 9 dimensions, over the limit of 8"},
    };
    testsupport::TemporaryDirectory folder;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.why);
        const auto file = folder / "hostile.safetensors";
        writeBytes(file, test.bytes);
        const std::string message = safeTensorsFailure(file);
        // `rfind` with position 0 tests for a prefix. A file that reads without an error yields ""
        // and fails here too.
        EXPECT_EQ(message.rfind(file.string() + ": ", 0), 0u) << message;
        EXPECT_NE(message.find(test.message), std::string::npos) << message;
        // Names from the header end up in the message, so a line break in a tensor name has to be
        // escaped, as in the "a\nb" case.
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
}

TEST(SafeTensorsFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
    testsupport::TemporaryDirectory folder;
    std::filesystem::create_directory(folder / "folder.safetensors");
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
    // reader that simply opened the path would hang the test. The assertion matters because
    // without the FIFO the case would meet a missing file instead.
    ASSERT_EQ(::mkfifo((folder / "fifo.safetensors").c_str(), 0600), 0);
    struct Case {
        const char* name;
        const char* message;
    };
    for (const Case& test : {Case{"folder.safetensors", "is a folder"}, Case{"fifo.safetensors", "is not a regular file"},
                             Case{"missing.safetensors", "cannot open: No such file"}}) {
        SCOPED_TRACE(test.name);
        const std::string message = safeTensorsFailure(folder / test.name);
        EXPECT_NE(message.find((folder / test.name).string() + ": " + test.message), std::string::npos) << message;
        // The quick check answers false for a folder, a FIFO and a missing path, without throwing
        // or waiting.
        EXPECT_FALSE(looksLikeSafeTensors(folder / test.name));
    }
}

TEST(SafeTensorsFile, RecognisesAHeaderByItsFirstBytes) {
    testsupport::TemporaryDirectory folder;
    struct Case {
        const char* why;
        std::string bytes;
        bool looksLike;
    };
    // Recognition needs a plausible length as well as a header start. The pickle's first eight
    // bytes, read as a length, have 0x05 at the top, at least 5 × 2^56 and far past the end of the
    // file. The last case announces 2 bytes of header and has none. The `s` suffix keeps the zero
    // bytes that would otherwise end the literal.
    const Case cases[] = {
        {"a checkpoint", safeTensorsBytes(R"({"w": {"dtype": "U8", "shape": [1], "data_offsets": [0, 1]}})", "x"), true},
        {"header padded in front", safeTensorsBytes("  {}", ""), true},
        {"text file", "this is not a checkpoint at all", false},
        {"a pickle", "\x80\x02}q\0(X\x05\0\0\0state_dictq"s, false},
        {"header length past the end", headerLength(500) + "{}", false},
        {"too short", "\x02\0\0\0\0\0\0\0"s, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.why);
        // The name has no extension, so the answer can come only from the contents.
        writeBytes(folder / "file", test.bytes);
        EXPECT_EQ(looksLikeSafeTensors(folder / "file"), test.looksLike);
    }
}

// A file cut short while it is read (a download still being written): the pages past its new end
// read as zeros instead of ending the process, and the file says it is no longer whole.
TEST(SafeTensorsFile, AFileThatShrinksWhileMappedIsReportedNotFatal) {
    testsupport::TemporaryDirectory folder;
    // At 1 MiB the tensor reaches far beyond the 4096 bytes that remain after the cut, so its last
    // byte lies on a page the file no longer backs.
    const std::size_t size = 1 << 20;
    const std::string header = R"({"w": {"dtype": "U8", "shape": [)" + std::to_string(size) + R"(], "data_offsets": [0, )" +
                               std::to_string(size) + "]}}";
    writeBytes(folder / "model.safetensors", safeTensorsBytes(header, sequentialBytes(size)));
    const SafeTensorsFile file(folder / "model.safetensors");
    // Shows that the check passes on the untouched file, so the later error is due to the cut.
    EXPECT_NO_THROW(file.checkWhole());
    // Cuts the file through its path while `file` still has it mapped, as another process could.
    // The header fits in the 4096 bytes that stay.
    ASSERT_EQ(::truncate((folder / "model.safetensors").c_str(), 4096), 0);
    // U8 is not a float type, so the entry is found in `others()` and not among the weights.
    const auto& bytes = file.others().at("w").bytes;
    // The byte written there was 250 (255 × 7 + 1 = 1786, modulo 256), so a zero can't be the old
    // content. The read has to come before the check below, to show that touching the lost page is
    // survivable by itself.
    EXPECT_EQ(bytes[bytes.size() - 1], std::byte{0});  // would be SIGBUS
    // Called on the spot to turn the exception into text; with no exception the message is empty
    // and both searches below fail.
    const std::string message = [&] {
        try {
            file.checkWhole();
        } catch (const SafeTensorsError& error) {
            return std::string(error.what());
        }
        return std::string();
    }();
    EXPECT_NE(message.find("changed while it was read"), std::string::npos) << message;
    EXPECT_NE(message.find("it is now 4096 bytes"), std::string::npos) << message;
}

// The patterns capture an index with {n}, one of several words with {a|b} and the remainder with
// {*}; captures are numbered from the left, and the whole name has to match.
TEST(NamePattern, MatchesNamesOfAnyLengthWithoutRecursingPerCharacter) {
    using StableDiffusion::weights::NamePattern;
    const NamePattern resblock("transformer.resblocks.{n}.attn.in_proj_{weight|bias}");
    const NamePattern rest("down_blocks.{n}.{resnets|attentions}.{n}.{*}");
    // A 4 MiB name would exhaust the stack if the matcher made one nested call per character. It
    // is used both where the match fails and where {*} takes it whole.
    const std::string huge(4 << 20, 'a');
    struct Case {
        const NamePattern& pattern;
        std::string name;
        // Empty when the pattern doesn't match. A capture the pattern lacks is replaced by
        // nothing: `resblock` has two, so index 12 and "bias" give "12/bias//".
        std::optional<std::string> renamed;  // as "$1/$2/$3/$4"
    };
    // "biases" is refused although it begins with an allowed word, because nothing may follow the
    // last alternative. The last row ends right after the dot, which shows that {*} needs at least
    // one character.
    const Case cases[] = {
        {resblock, "transformer.resblocks.12.attn.in_proj_bias", "12/bias//"},
        {resblock, "transformer.resblocks.12.attn.in_proj_biases", std::nullopt},
        {resblock, "transformer.resblocks.1234567.attn.in_proj_bias", std::nullopt},  // an index of seven digits
        {resblock, "transformer.resblocks." + huge, std::nullopt},
        {rest, "down_blocks.1.attentions.0.proj_in.weight", "1/attentions/0/proj_in.weight"},
        {rest, "down_blocks.1.resnets.0." + huge, "1/resnets/0/" + huge},
        {rest, "down_blocks.1.resnets.0.", std::nullopt},
    };
    for (const Case& test : cases) {
        // Shortens the name, which may be 4 MiB long, so that a failure message stays readable.
        SCOPED_TRACE(test.name.substr(0, 60));
        EXPECT_EQ(test.pattern.rename(test.name, "$1/$2/$3/$4"), test.renamed);
    }
}
