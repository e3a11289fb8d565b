// kavro-make-clip-vocabulary MODULE.js OUTPUT_FOLDER
//
// Reads CLIP's byte-pair vocabulary text from the string literal of a JavaScript module (the
// "text" property; the module is read, never run) and writes vocab.json and merges.txt into
// OUTPUT_FOLDER. On failure: one line on standard error, a non-zero exit.

#include "ClipVocabulary.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

std::string readModule(const std::filesystem::path& file) {
    // The module is about 3.5 MB; anything far larger is not it.
    constexpr std::uintmax_t largestModule = 64 * 1024 * 1024;
    if (!std::filesystem::is_regular_file(file)) throw std::runtime_error(file.string() + " is not a file");
    if (std::filesystem::file_size(file) > largestModule) throw std::runtime_error(file.string() + " is too large");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

void writeText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), std::streamsize(text.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: kavro-make-clip-vocabulary MODULE.js OUTPUT_FOLDER\n";
        return 2;
    }
    try {
        const std::string module = readModule(argv[1]);
        const auto files = ClipVocabulary::deriveClipTokenizer(ClipVocabulary::javaScriptStringAfterKey(module, "\"text\""));
        const std::filesystem::path output = argv[2];
        std::filesystem::create_directories(output);
        writeText(output / "vocab.json", ClipVocabulary::vocabularyJson(files.vocabulary));
        writeText(output / "merges.txt", ClipVocabulary::mergesText(files.merges));
        std::cout << files.vocabulary.size() << " tokens, " << files.merges.size() << " merges\n";
    } catch (const std::exception& error) {
        std::cerr << argv[1] << ": " << error.what() << '\n';
        return 1;
    }
    return 0;
}
