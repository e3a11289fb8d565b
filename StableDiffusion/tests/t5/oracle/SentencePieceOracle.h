#pragma once

// Runs the SentencePieceOracle program (see SentencePieceOracle.cpp) for tests and benchmarks.

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef SENTENCEPIECE_ORACLE_PROGRAM
#error "SENTENCEPIECE_ORACLE_PROGRAM must name the oracle program"
#endif

namespace oracle {

// Quoted for the shell; the arguments here are paths and options the tests make themselves.
inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline void run(const std::string& arguments, const std::filesystem::path& output = {}) {
    std::string command = quoted(SENTENCEPIECE_ORACLE_PROGRAM) + " " + arguments;
    command += output.empty() ? " >/dev/null 2>&1" : " >" + quoted(output.string()) + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("sentencepiece oracle failed: " + command);
}

// Trains a model; `options` are sentencepiece's training options.
inline void train(const std::string& options) { run("train " + quoted(options)); }

struct Description {
    nlohmann::json pieces;   // [[text, score, kind]...]
    std::vector<std::vector<int>> encoded;
    std::vector<std::string> decoded;
};

inline std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The model's pieces, and each text encoded and decoded again.
inline Description describe(const std::filesystem::path& model, const std::vector<std::string>& texts,
                            const std::filesystem::path& scratch) {
    const auto textsFile = scratch / "oracle-texts.json";
    const auto outFile = scratch / "oracle-out.json";
    std::ofstream(textsFile) << nlohmann::json(texts).dump();
    run("describe " + quoted(model.string()) + " " + quoted(textsFile.string()) + " " + quoted(outFile.string()));
    const auto out = nlohmann::json::parse(readFile(outFile));
    return {out["pieces"], out["encoded"].get<std::vector<std::vector<int>>>(),
            out["decoded"].get<std::vector<std::string>>()};
}

}  // namespace oracle
