#pragma once

#include <filesystem>
#include <fstream>
#include <string_view>

namespace testsupport {

// A T5 tokenizer of ten pieces in the tokenizers library's layout: enough for "a", "b" and "c"
// to become pieces and the prompt to end with </s>.
inline constexpr std::string_view tinyT5TokenizerConfig = R"({"eos_token": "</s>"})";
inline constexpr std::string_view tinyT5Tokenizer = R"({
    "added_tokens": [{"id": 0, "content": "<pad>", "special": true}, {"id": 1, "content": "</s>", "special": true}],
    "normalizer": {"type": "Lowercase"},
    "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true},
    "post_processor": {"type": "TemplateProcessing",
        "single": [{"Sequence": {"id": "A"}}, {"SpecialToken": {"id": "</s>"}}], "pair": []},
    "decoder": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": true},
    "model": {"type": "Unigram", "unk_id": 2, "vocab": [["<pad>", 0], ["</s>", 0], ["<unk>", 0],
        ["\u2581", -2], ["\u2581a", -3], ["\u2581b", -3], ["\u2581c", -3], ["a", -4], ["b", -4], ["c", -4]]}
})";

// Writes tokenizer.json and tokenizer_config.json of that tokenizer into `folder`, made here.
inline void writeTinyT5Tokenizer(const std::filesystem::path& folder)
{
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "tokenizer_config.json") << tinyT5TokenizerConfig;
    std::ofstream(folder / "tokenizer.json") << tinyT5Tokenizer;
}

}  // namespace testsupport
