// Loading a full-size CLIP vocabulary against tokenizing one full-length prompt with it. Loading
// happens once per pipeline and tokenizing once per prompt, so the prompt should cost a tiny
// fraction of the load: nothing may be rebuilt per prompt.

#include <StableDiffusion/BPETokenizer.h>

#include <testsupport/ModelFolder.h>

#include "PipelineOverhead.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace BPETokenizerBench {

using namespace StableDiffusion;

namespace {

constexpr std::size_t mergeCount = 48894;
constexpr std::size_t vocabularySize = 49408;
constexpr std::size_t promptTokens = 77;

void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The shape of a real CLIP vocabulary: 256 base characters, each also with the word-end marker,
// one new token per merge, and the two special tokens. Merges mostly join lower-case letter
// tokens, as English text does, so prompts made of merged words exercise long merge chains.
struct GeneratedFiles {
    testsupport::TemporaryDirectory dir;
    std::filesystem::path merges = dir / "merges.txt";
    std::filesystem::path vocabulary = dir / "vocab.json";
    std::string prompt;

    GeneratedFiles() {
        std::vector<std::string> base;
        for (char32_t c = 33; c <= 126; ++c) base.emplace_back(), appendUTF8(base.back(), c);
        for (char32_t c = 161; base.size() < 256; ++c) base.emplace_back(), appendUTF8(base.back(), c);

        std::vector<std::string> tokens = base;
        for (const auto& b : base) tokens.push_back(b + "</w>");
        std::unordered_set<std::string> known(tokens.begin(), tokens.end());
        std::vector<std::string> letterTokens;  // lower-case letters, no marker
        std::vector<std::string> letterWordEnds;
        for (char c = 'a'; c <= 'z'; ++c) {
            letterTokens.emplace_back(1, c);
            letterWordEnds.push_back(std::string(1, c) + "</w>");
        }

        std::mt19937_64 random(42);
        auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
        std::string mergesText = "#version: 0.2\n";
        while (tokens.size() < 512 + mergeCount) {
            std::string first, second;
            if (random() % 10 < 9) {
                first = pick(letterTokens);
                second = random() % 3 ? pick(letterTokens) : pick(letterWordEnds);
            } else {
                first = pick(base);
                second = pick(tokens);
            }
            if (first.size() + second.size() > 14) continue;
            std::string joined = first + second;
            if (!known.insert(joined).second) continue;
            mergesText += first + " " + second + "\n";
            tokens.push_back(joined);
            if (joined.ends_with("</w>")) {
                if (joined.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == joined.size() - 4) {
                    letterWordEnds.push_back(joined);
                }
            } else if (joined.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos) {
                letterTokens.push_back(joined);
            }
        }
        tokens.push_back("<|startoftext|>");
        tokens.push_back("<|endoftext|>");
        if (tokens.size() != vocabularySize) throw std::logic_error("generated vocabulary has the wrong size");

        std::string json = "{";
        for (std::size_t id = 0; id < tokens.size(); ++id) {
            if (id) json += ",";
            std::string escaped;
            for (char c : tokens[id]) {
                if (c == '"' || c == '\\') escaped += '\\';
                escaped += c;
            }
            json += "\"" + escaped + "\":" + std::to_string(id);
        }
        json += "}";
        std::ofstream(merges, std::ios::binary) << mergesText;
        std::ofstream(vocabulary, std::ios::binary) << json;

        // Words made by merges, added while they fit, then one-token words to exactly fill the model.
        const BPETokenizer tokenizer(merges, vocabulary, "<|endoftext|>");
        for (std::size_t i = letterWordEnds.size() - 1; i > 26; --i) {
            const std::string word = letterWordEnds[i].substr(0, letterWordEnds[i].size() - 4);
            const std::string candidate = prompt.empty() ? word : prompt + " " + word;
            const std::size_t count = tokenizer.tokenize(candidate).tokens.size();
            if (count > promptTokens) break;
            prompt = candidate;
        }
        while (tokenizer.tokenize(prompt).tokens.size() < promptTokens) prompt += " a";
        if (tokenizer.tokenize(prompt).tokens.size() != promptTokens) throw std::logic_error("prompt has the wrong length");
    }
};

GeneratedFiles& files() {
    static GeneratedFiles generated;
    return generated;
}

double seconds(auto&& body, int repeats) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; ++i) body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / repeats;
}

void BM_TokenizeVersusLoad(benchmark::State& state) {
    const GeneratedFiles& f = files();
    const BPETokenizer loaded(f.merges, f.vocabulary, "<|endoftext|>");
    auto load = [&] { benchmark::DoNotOptimize(BPETokenizer(f.merges, f.vocabulary, "<|endoftext|>")); };
    auto tokenize = [&] { benchmark::DoNotOptimize(loaded.tokenize(f.prompt, 77)); };
    load();
    tokenize();

    double loadTime = 0, tokenizeTime = 0;
    for (auto _ : state) {
        // Interleaved in one run so machine noise falls on both sides alike.
        loadTime += seconds(load, 1);
        tokenizeTime += seconds(tokenize, 50);
    }
    state.counters["load_ms"] = 1e3 * loadTime / state.iterations();
    state.counters["tokenize_us"] = 1e6 * tokenizeTime / state.iterations();
    state.counters["tokenize_percent_of_load"] = 100 * tokenizeTime / loadTime;
}

void registerBenchmarks() {
    benchmark::RegisterBenchmark("BM_TokenizeVersusLoad", BM_TokenizeVersusLoad)->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    registerBenchmarks();
    return pipelinebench::runBenchmarks(argc, argv);
}

}  // namespace BPETokenizerBench

KAVRO_BENCH_PROGRAM(BPETokenizerBench);
