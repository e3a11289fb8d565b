// Reading prompts that once cost time growing with the square of their length: "a:" repeated,
// brackets left open, hyphenated runs beside an embedding, BREAKs by the thousand. Each case is
// read at n and at 4n bytes in the same run; a linear reader takes about 4 times as long for 4n
// ("ratio_4n_over_n"), a quadratic one about 16 times. n is 1 MB, past the sizes whose working
// set still fits the caches (below it a larger prompt also pays for leaving them). Chunks stop at
// the last one there may be, so making them costs no more than reading the prompt.

#include <StableDiffusion/PromptWeighting.h>

#include "PipelineOverhead.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace PromptParseBench {

using namespace StableDiffusion;

namespace {

std::string repeated(std::string_view piece, std::size_t bytes) {
    std::string text;
    text.reserve(bytes + piece.size());
    while (text.size() < bytes) text += piece;
    return text;
}

// The shortest of a few timings, in seconds: the least disturbed by other work on the machine.
// The allocator keeps what is freed, so the repeats time the reading rather than the kernel
// handing out fresh pages for the larger prompt each time.
double shortest(const std::function<void()>& work) {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

const char* const pieces[] = {"a:", "(a ", "[a (b ", "a BREAK ", "(cat:1.2) "};

BPETokenizer tokenizer() {
    return BPETokenizer(BPETokenizer::Merges{},
                        BPETokenizer::Vocabulary{{"a</w>", 3}, {"b</w>", 4}, {",</w>", 5}, {"<|startoftext|>", 1}, {"<|endoftext|>", 2}},
                        "<|endoftext|>");
}

void BM_ParseAtNAnd4N(benchmark::State& state) {
    const std::string piece = pieces[state.range(0)];
    const auto n = static_cast<std::size_t>(state.range(1));
    const std::string small = repeated(piece, n);
    const std::string large = repeated(piece, 4 * n);
    double ratio = 0;
    for (auto _ : state) {
        const double atN = shortest([&] { benchmark::DoNotOptimize(parsePromptWeights(small)); });
        const double at4N = shortest([&] { benchmark::DoNotOptimize(parsePromptWeights(large)); });
        ratio = at4N / atN;
        state.counters["n_ms"] = 1e3 * atN;
        state.counters["4n_ms"] = 1e3 * at4N;
    }
    state.counters["ratio_4n_over_n"] = ratio;
    state.SetLabel("\"" + piece + "\" x " + std::to_string(n / piece.size()));
}

void BM_ChunksAtNAnd4N(benchmark::State& state) {
    const std::string piece = state.range(0) == 0 ? "b-" : state.range(0) == 1 ? "easything-" : "a b , ";
    const auto n = static_cast<std::size_t>(state.range(1));
    const std::string small = repeated(piece, n);
    const std::string large = repeated(piece, 4 * n);
    const auto t = tokenizer();
    PromptEmbeddings embeddings(2);
    embeddings.add("EasyThing", {7, 8, 9, 10});
    double ratio = 0;
    for (auto _ : state) {
        const double atN = shortest([&] { benchmark::DoNotOptimize(promptChunks(t, small, 77, &embeddings)); });
        const double at4N = shortest([&] { benchmark::DoNotOptimize(promptChunks(t, large, 77, &embeddings)); });
        ratio = at4N / atN;
        state.counters["n_ms"] = 1e3 * atN;
        state.counters["4n_ms"] = 1e3 * at4N;
    }
    state.counters["chunks_ratio_4n_over_n"] = ratio;
    state.SetLabel("\"" + piece + "\" x " + std::to_string(n / piece.size()));
}

void registerBenchmarks() {
    benchmark::RegisterBenchmark("BM_ParseAtNAnd4N", BM_ParseAtNAnd4N)
        ->ArgsProduct({{0, 1, 2, 3, 4}, {1 << 20}})
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ChunksAtNAnd4N", BM_ChunksAtNAnd4N)
        ->ArgsProduct({{0, 1, 2}, {1 << 20}})
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    registerBenchmarks();
    return pipelinebench::runBenchmarks(argc, argv);
}

}  // namespace PromptParseBench

KAVRO_BENCH_PROGRAM(PromptParseBench);
