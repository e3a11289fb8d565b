#pragma once

// Making CLIP's tokenizer files (vocab.json, merges.txt) from its published byte-pair vocabulary
// text, which reaches the build as a string literal inside a JavaScript module. The module is only
// read as text.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ClipVocabulary {

class ClipVocabularyError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The merges CLIP takes from its vocabulary text: 49152 symbols less the 256 bytes and the 2
// special tokens.
inline constexpr std::size_t clipMergeCount = 48894;

// The value of the string literal that follows `key` (a quoted property name) and a colon in
// JavaScript source, with its escapes undone and \u escapes written as UTF-8.
std::string javaScriptStringAfterKey(std::string_view source, std::string_view key);

struct ClipTokenizerFiles {
    std::vector<std::string> vocabulary;  // tokens in ID order
    std::vector<std::string> merges;      // "first second", in rank order
};

// The vocabulary text's lines 1 .. `mergeCount` (its first line is a version line) are the merges;
// the vocabulary is the 256 byte symbols in GPT-2 byte order, the same each ending a word ("</w>"),
// each merge joined, then "<|startoftext|>" and "<|endoftext|>".
ClipTokenizerFiles deriveClipTokenizer(std::string_view vocabularyText, std::size_t mergeCount = clipMergeCount);

// vocab.json: one JSON object of token to ID, in ID order.
std::string vocabularyJson(const std::vector<std::string>& vocabulary);
// merges.txt: a "#version: 0.2" line, then one merge a line.
std::string mergesText(const std::vector<std::string>& merges);

}  // namespace ClipVocabulary
