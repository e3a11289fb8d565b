// Unigram encoding against sentencepiece on the same 32,000-piece model and the same 500-character
// prompt. sentencepiece runs in its own process (see tests/t5/oracle), which times its encodes there;
// the figure that matters is the ratio of the two means from the same run. Target: at most 3.

#include <StableDiffusion/T5Tokenizer.h>

#include <SentencePieceOracle.h>
#include <testsupport/ModelFolder.h>

#include "PipelineOverhead.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <cstdint>
#include <set>
#include <sstream>

namespace UnigramBench {

using namespace StableDiffusion;

namespace {

// Generates one synthetic vocabulary and expresses it twice, as a binary model file for
// sentencepiece and as JSON for PreTrainedTokenizer. A piece's position in the list is its ID in
// both forms, so the two encoders can be compared ID by ID. The shared fixture writes the model
// and the prompt to disk before a benchmark hands them to the sentencepiece process. One benchmark
// checks that the IDs agree and then reports the ratio of times, while the other two time the
// Unigram model alone and the building of a tokenizer.
constexpr int pieceCount = 32000;

// Serialized sentencepiece model file, written by hand: a list of pieces with scores and types,
// Unigram, identity normalization with the usual word-start marker.
class ProtoWriter {
public:
    void varint(std::uint32_t field, std::uint64_t value) {
        key(field, 0);
        raw(value);
    }
    void int32(std::uint32_t field, std::int32_t value) {  // negatives take ten bytes, as in protobuf
        // Widening to 64 bits first copies the sign upwards: -1 becomes 64 one-bits, which fill
        // nine groups of seven plus one last bit.
        varint(field, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
    }
    // Length-prefixed data serves for strings and for nested messages alike. A nested message must
    // be complete before it is passed here, because its size is written first.
    void bytes(std::uint32_t field, std::string_view value) {
        key(field, 2);
        raw(value.size());
        out_.append(value);
    }
    // Fixed four-byte field, lowest byte first. Shifting the bits instead of copying memory gives
    // the same order on any host.
    void float32(std::uint32_t field, float value) {
        key(field, 5);
        std::uint32_t bits;
        std::memcpy(&bits, &value, 4);
        for (int i = 0; i < 4; ++i) out_ += static_cast<char>((bits >> (8 * i)) & 0xFF);
    }
    const std::string& str() const { return out_; }

private:
    // Field number and wire type share one varint: field 1 as bytes gives 0x0A, while field 40 as
    // varint gives 320, which takes two bytes, 0xC0 0x02.
    void key(std::uint32_t field, std::uint32_t wire) { raw((field << 3) | wire); }
    // Writes seven bits at a time, lowest group first, with the top bit set while more follow: 300
    // becomes 0xAC 0x02. The loop tests at its end so that zero still writes one byte.
    void raw(std::uint64_t value) {
        do {
            char byte = static_cast<char>(value & 0x7F);
            value >>= 7;
            if (value) byte = static_cast<char>(byte | 0x80);
            out_ += byte;
        } while (value);
    }
    std::string out_;
};

// The ID is not stored: it is the index in the vector, so reordering the list changes the IDs.
struct Piece {
    std::string text;
    float score;
    int type;  // 1 normal, 2 unknown, 3 control
};

// The three reserved pieces take IDs 0, 1 and 2, which serializedModel and tokenizerData repeat as
// literals; all three places must change together. The generator's seed is fixed, so each run gets
// the same vocabulary.
std::vector<Piece> makePieces() {
    std::vector<Piece> pieces{{"<pad>", 0, 3}, {"</s>", 0, 3}, {"<unk>", 0, 2}};
    std::set<std::string> seen;
    auto add = [&](const std::string& text, float score) {
        // A repeated text is dropped and keeps its first score, so the loop below counts pieces in
        // the list, not draws.
        if (seen.insert(text).second) pieces.push_back({text, score, 1});
    };
    add("\u2581", -2.5f);
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789,.;:!?'\"()-";
    for (char c : alphabet) add(std::string(1, c), -8.0f);
    // Letter strings drawn with English-like frequencies, so longer pieces match real words.
    const std::string weighted = "eeeeeeetttttaaaaooooiiiinnnnsssshhhrrrrdddlllcccuumwfgypbvk";
    // Xorshift state; it must not start at zero, since shifts and XORs would then yield zero for
    // ever.
    std::uint64_t state = 88172645463325252ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    while (pieces.size() < static_cast<std::size_t>(pieceCount)) {
        // Two to eight letters, with the word-start marker in front of two pieces in three on
        // average.
        const std::size_t length = 2 + next() % 7;
        std::string text = next() % 3 ? "\u2581" : "";
        for (std::size_t i = 0; i < length; ++i) text += weighted[next() % weighted.size()];
        // Longer pieces score lower, yet far above their letters taken singly. Four letters with a
        // draw of 500 give -(3 + 2.8 + 1) = -6.8, against 4 x -8 = -32, so the best path prefers
        // the long piece where one matches.
        add(text, -(3.0f + 0.7f * static_cast<float>(length) + static_cast<float>(next() % 1000) / 500.0f));
    }
    return pieces;
}

// Each nested message is built in a writer of its own and then embedded as a bytes field, once per
// piece for field 1.
std::string serializedModel(const std::vector<Piece>& pieces) {
    ProtoWriter model;
    for (const auto& piece : pieces) {
        ProtoWriter p;
        p.bytes(1, piece.text);
        p.float32(2, piece.score);
        p.varint(3, static_cast<std::uint64_t>(piece.type));
        model.bytes(1, p.str());
    }
    ProtoWriter trainer;
    trainer.varint(3, 1);  // Unigram
    trainer.int32(4, pieceCount);
    // These IDs are positions in makePieces: unknown at 2, end at 1, padding at 0.
    trainer.int32(40, 2);   // unk
    trainer.int32(41, -1);  // no bos
    trainer.int32(42, 1);   // eos
    trainer.int32(43, 0);   // pad
    model.bytes(2, trainer.str());
    ProtoWriter normalizer;
    normalizer.bytes(1, "identity");
    normalizer.varint(3, 1);  // add the word-start marker in front
    normalizer.varint(4, 1);  // collapse runs of spaces
    normalizer.varint(5, 1);  // spaces become the marker
    model.bytes(3, normalizer.str());
    return model.str();
}

// The vocabulary keeps the list's order and so its IDs. Piece types are not carried over; unk_id
// and added_tokens mark the reserved entries instead. The post-processor template puts the end
// token after the text.
nlohmann::json tokenizerData(const std::vector<Piece>& pieces) {
    nlohmann::json vocab = nlohmann::json::array();
    for (const auto& piece : pieces) vocab.push_back({piece.text, piece.score});
    return {
        {"pre_tokenizer", {{"type", "Sequence"}, {"pretokenizers", nlohmann::json::array({
             {{"type", "WhitespaceSplit"}},
             {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"add_prefix_space", true}, {"prepend_scheme", "always"}},
         })}}},
        {"post_processor", {{"type", "TemplateProcessing"},
             {"single", nlohmann::json::array({{{"Sequence", {{"id", "A"}}}}, {{"SpecialToken", {{"id", "</s>"}}}}})},
             {"pair", nlohmann::json::array()}}},
        {"decoder", {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"add_prefix_space", true}}},
        {"added_tokens", nlohmann::json::parse(R"([{"id": 0, "content": "<pad>", "special": true},
            {"id": 1, "content": "</s>", "special": true}, {"id": 2, "content": "<unk>", "special": true}])")},
        {"model", {{"type", "Unigram"}, {"unk_id", 2}, {"vocab", vocab}}},
    };
}

std::string prompt() {
    const std::string base =
        "A breathtaking photograph of an astronaut riding a white horse across the surface of the moon, "
        "dramatic lighting, highly detailed, cinematic composition, sharp focus, 8k resolution, trending on "
        "artstation, volumetric fog, golden hour, intricate armor with engraved patterns, reflections in the "
        "visor showing distant galaxies, soft shadows, ultra realistic textures, shot on a 35mm lens, depth of "
        "field, muted colour palette with vivid orange accents, masterpiece, award winning, concept art by a "
        "famous illustrator";
    // The text is plain ASCII, so 500 bytes are 500 characters and the cut cannot split one.
    return base.substr(0, 500);
}

// Member order matters: the paths need dir, and the tokenizer's initializer reads pieces.
struct Fixture {
    testsupport::TemporaryDirectory dir;
    std::vector<Piece> pieces = makePieces();
    std::string text = prompt();
    std::filesystem::path modelFile = dir / "bench.model";
    std::filesystem::path textFile = dir / "prompt.txt";
    PreTrainedTokenizer tokenizer{Config(nlohmann::json{{"eos_token", "</s>"}}), Config(tokenizerData(pieces))};

    Fixture() {
        // Each stream is a temporary that closes at the end of its statement, so the files are
        // flushed before another process opens them.
        std::ofstream(modelFile, std::ios::binary) << serializedModel(pieces);
        std::ofstream(textFile, std::ios::binary) << text;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Mean nanoseconds of one sentencepiece encode and the number of IDs it gives.
std::pair<double, double> sentencePieceEncode(long iterations) {
    auto& f = fixture();
    const auto out = f.dir / "timing.txt";
    oracle::run("time " + oracle::quoted(f.modelFile.string()) + " " + oracle::quoted(f.textFile.string()) + " " +
                    std::to_string(iterations),
                out);
    std::istringstream in(oracle::readFile(out));
    double nanoseconds = 0, ids = 0;
    in >> nanoseconds >> ids;
    return {nanoseconds, ids};
}

void BM_EncodeVsSentencePiece(benchmark::State& state) {
    auto& f = fixture();
    // A ratio means something only when both give the same IDs.
    auto expected = oracle::describe(f.modelFile, {f.text}, f.dir.path()).encoded.at(0);
    // The sentencepiece list comes without the end token, which our template appends as ID 1.
    expected.push_back(1);
    if (f.tokenizer.encode(f.text) != std::vector<TokenID>(expected.begin(), expected.end())) {
        state.SkipWithError("the tokenizer and sentencepiece disagree on the prompt");
        return;
    }
    std::size_t ids = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto encoded = f.tokenizer.encode(f.text);
        ids = encoded.size();
        benchmark::DoNotOptimize(encoded);
    }
    const double ours = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                        static_cast<double>(state.iterations());
    // This runs after the timed loop, so it does not count towards our time. Short runs are raised
    // to 20 encodes to steady the mean: 1 iteration here still asks for 20 there, while 5000 asks
    // for 5000.
    const auto [theirs, theirIds] = sentencePieceEncode(std::max<long>(static_cast<long>(state.iterations()), 20));
    state.counters["ours_us"] = ours / 1000;
    state.counters["sentencepiece_us"] = theirs / 1000;
    state.counters["ratio"] = ours / theirs;
    state.counters["ids"] = static_cast<double>(ids);
    state.counters["sentencepiece_ids"] = theirIds + 1;  // ours ends with the end token
}

// The Unigram model alone, on the pieces the pre-tokenizer makes of the prompt.
void BM_UnigramModelOnPieces(benchmark::State& state) {
    auto& f = fixture();
    // Pre-tokenizing once outside the loop leaves only the model's own work in the timing.
    const auto pieces = f.tokenizer.preTokenize(f.text, {PreTokenizerOption::firstSection});
    for (auto _ : state) {
        // Summing the ID counts gives the loop a result that depends on every piece, so the
        // compiler cannot drop the calls.
        std::size_t count = 0;
        for (const auto& piece : pieces) count += f.tokenizer.model().tokenize(piece).tokenIDs.size();
        benchmark::DoNotOptimize(count);
    }
}

void BM_BuildTokenizer(benchmark::State& state) {
    auto& f = fixture();
    const Config config(nlohmann::json{{"eos_token", "</s>"}});
    // The JSON is prepared once, outside the timing. The tokenizer is local to the loop body, so
    // each iteration covers its destruction as well as its construction.
    const Config data(tokenizerData(f.pieces));
    for (auto _ : state) {
        PreTrainedTokenizer tokenizer(config, data);
        benchmark::DoNotOptimize(&tokenizer);
    }
}

void registerBenchmarks() {
    benchmark::RegisterBenchmark("BM_EncodeVsSentencePiece", BM_EncodeVsSentencePiece)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_UnigramModelOnPieces", BM_UnigramModelOnPieces)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_BuildTokenizer", BM_BuildTokenizer)->Unit(benchmark::kMillisecond);
}

}  // namespace

// Registration comes first because the runner can only run benchmarks already registered.
int main(int argc, char** argv) {
    registerBenchmarks();
    return pipelinebench::runBenchmarks(argc, argv);
}

}  // namespace UnigramBench

KAVRO_BENCH_PROGRAM(UnigramBench);
