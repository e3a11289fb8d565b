// sentencepiece as a separate program, run by the T5 tests and the Unigram benchmark.
//
// sentencepiece carries its own copy of protobuf; in a process that also loads the tensor
// runtime's protobuf, one copy's symbols replace the other's and the process crashes at start-up.
// A process of its own keeps the two apart.
//
//   SentencePieceOracle train <sentencepiece training options>
//   SentencePieceOracle describe <model> <texts.json> <out.json>
//       out: {"pieces": [[text, score, kind]...], "encoded": [[ids]...], "decoded": [text...]}
//       kind: 0 ordinary, 1 unknown, 2 control, 3 byte
//   SentencePieceOracle time <model> <text file> <iterations>
//       prints the mean nanoseconds of one encode of the whole text

#include <sentencepiece_processor.h>
#include <sentencepiece_trainer.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

std::unique_ptr<sentencepiece::SentencePieceProcessor> load(const char* file) {
    auto processor = std::make_unique<sentencepiece::SentencePieceProcessor>();
    const auto status = processor->Load(file);
    if (!status.ok()) throw std::runtime_error(status.ToString());
    return processor;
}

std::string readFile(const char* file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int describe(const char* model, const char* textsFile, const char* outFile) {
    auto owned = load(model);
    auto& processor = *owned;
    nlohmann::json out;
    out["pieces"] = nlohmann::json::array();
    for (int id = 0; id < processor.GetPieceSize(); ++id) {
        const int kind = processor.IsUnknown(id) ? 1 : processor.IsControl(id) ? 2 : processor.IsByte(id) ? 3 : 0;
        out["pieces"].push_back({processor.IdToPiece(id), processor.GetScore(id), kind});
    }
    out["encoded"] = nlohmann::json::array();
    out["decoded"] = nlohmann::json::array();
    for (const auto& text : nlohmann::json::parse(readFile(textsFile))) {
        std::vector<int> ids;
        if (!processor.Encode(text.get<std::string>(), &ids).ok()) throw std::runtime_error("cannot encode");
        std::string decoded;
        if (!processor.Decode(ids, &decoded).ok()) throw std::runtime_error("cannot decode");
        out["encoded"].push_back(ids);
        out["decoded"].push_back(decoded);
    }
    std::ofstream(outFile) << out.dump();
    return 0;
}

int time(const char* model, const char* textFile, const char* iterationsText) {
    auto owned = load(model);
    auto& processor = *owned;
    const std::string text = readFile(textFile);
    const long iterations = std::stol(iterationsText);
    std::vector<int> ids;
    std::size_t checksum = 0;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < iterations; ++i) {
        processor.Encode(text, &ids);
        checksum += ids.size();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::cout << std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(iterations) << ' '
              << checksum / static_cast<std::size_t>(iterations) << '\n';
    return 0;
}

}  // namespace

int main(int argc, char** argv) try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "train" && argc == 3) {
        const auto status = sentencepiece::SentencePieceTrainer::Train(argv[2]);
        if (!status.ok()) throw std::runtime_error(status.ToString());
        return 0;
    }
    if (command == "describe" && argc == 5) return describe(argv[2], argv[3], argv[4]);
    if (command == "time" && argc == 5) return time(argv[2], argv[3], argv[4]);
    std::cerr << "usage: SentencePieceOracle train|describe|time ...\n";
    return 2;
} catch (const std::exception& e) {
    std::cerr << "SentencePieceOracle: " << e.what() << '\n';
    return 1;
}
