#include <StableDiffusion/PromptWeighting.h>

#include "text/PromptCharacters.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <stdexcept>

namespace StableDiffusion {

namespace {

std::vector<std::int64_t> tokenIDs(const BPETokenizer& tokenizer, std::string_view text) {
    auto ids = tokenizer.tokenize(text).tokenIDs;
    // Without the start and end tokens tokenize() frames every text with.
    if (ids.size() < 2) return {};
    return {ids.begin() + 1, ids.end() - 1};
}

// A segment's text as pieces: plain text, or an embedding standing as a whole word.
struct TextPiece {
    std::string_view text;
    const PromptEmbeddings::Entry* embedding = nullptr;
};

std::vector<TextPiece> splitAtEmbeddings(std::string_view text, const PromptEmbeddings* embeddings) {
    if (!embeddings || embeddings->empty()) return {{text}};
    std::vector<TextPiece> pieces;
    std::size_t plainStart = 0;
    std::size_t i = 0;
    // The end of the run of word characters and hyphens `i` is in, once found.
    std::size_t end = 0;
    while (i < text.size()) {
        if (i > 0 && isWordByte(text[i - 1])) {
            ++i;
            continue;
        }
        if (end <= i) {
            end = i;
            while (end < text.size() && (isWordByte(text[end]) || text[end] == '-')) ++end;
        }
        // The longest run of word characters (and hyphens, common in file names) is the word; no
        // name is longer than the longest entry's, so only that much of a run is looked up.
        const PromptEmbeddings::Entry* entry = nullptr;
        std::size_t matched = std::min(end, i + embeddings->longestName());
        for (; matched > i; --matched) {
            if (matched < text.size() && isWordByte(text[matched])) continue;
            if ((entry = embeddings->find(text.substr(i, matched - i)))) break;
        }
        if (!entry) {
            i = std::max(end, i + 1);
            continue;
        }
        if (i > plainStart) pieces.push_back({text.substr(plainStart, i - plainStart)});
        pieces.push_back({text.substr(i, matched - i), entry});
        plainStart = i = matched;
    }
    if (plainStart < text.size() || pieces.empty()) pieces.push_back({text.substr(plainStart)});
    return pieces;
}

// Text tokenized a slice at a time, so tokenizing stops soon after the last chunk is full. A slice
// ends at a space between two printable ASCII characters, where the tokenizer splits words anyway
// and nothing around the space joins with it; a longer word than any real one is cut where it
// would grow too long to tokenize cheaply.
constexpr std::size_t sliceLength = 2048;
constexpr std::size_t longestWord = 256;

bool isPrintableASCII(char c) { return c > ' ' && c < 0x7F; }

template <typename Take>
bool forEachSlice(std::string_view text, const Take& take) {
    std::size_t start = 0;
    std::size_t wordStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool cut = text[i] == ' ' && i > 0 && i + 1 < text.size() && isPrintableASCII(text[i - 1]) &&
                         isPrintableASCII(text[i + 1]);
        if (cut) {
            wordStart = i + 1;
            if (i - start >= sliceLength) {
                if (!take(text.substr(start, i - start))) return false;
                start = i + 1;
            }
        } else if (text[i] == ' ') {
            wordStart = i + 1;
        } else if (i - wordStart >= longestWord && (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (!take(text.substr(start, i - start))) return false;
            start = wordStart = i;
        }
    }
    return start == text.size() || take(text.substr(start));
}

// A full chunk whose last comma is this close to its end is cut after the comma instead, so the
// words of one comma-separated item stay in one chunk.
constexpr std::size_t commaBacktrack = 20;

std::optional<std::int64_t> commaID(const BPETokenizer& tokenizer) {
    const auto ids = tokenIDs(tokenizer, ",");
    return ids.size() == 1 ? std::optional(ids.front()) : std::nullopt;
}

class ChunkBuilder {
public:
    ChunkBuilder(const BPETokenizer& tokenizer, int length, std::size_t maximumChunks = maximumPromptChunks)
        : capacity_(static_cast<std::size_t>(length - 2)),
          maximumChunks_(maximumChunks),
          startID_(tokenizer.tokenID(tokenizer.startToken()).value_or(0)),
          endID_(tokenizer.tokenID(tokenizer.endToken()).value_or(0)),
          padID_(tokenizer.tokenID(tokenizer.padToken()).value_or(endID_)),
          commaID_(commaID(tokenizer)) {}

    void addToken(std::int64_t id, float weight) {
        if (beyondLast()) return;
        const bool isComma = commaID_ && id == *commaID_;
        // A comma that would overflow the chunk starts the next one; no earlier comma is looked for.
        if (current_.ids.size() == capacity_) {
            if (isComma)
                close();
            else
                closeFull();
            if (beyondLast()) return;
        }
        if (isComma) lastComma_ = current_.ids.size();
        current_.ids.push_back(id);
        current_.weights.push_back(weight);
    }

    void addEmbedding(const PromptEmbeddings::Entry& entry, int width, float weight) {
        const auto rows = static_cast<std::size_t>(std::min<std::size_t>(static_cast<std::size_t>(entry.rows), capacity_));
        if (beyondLast()) return;
        if (current_.ids.size() == capacity_) closeFull();
        if (current_.ids.size() + rows > capacity_) close();
        if (beyondLast()) return;
        for (std::size_t r = 0; r < rows; ++r) {
            const int position = static_cast<int>(current_.ids.size()) + 1;  // after the start token
            const auto* row = entry.values.data() + r * static_cast<std::size_t>(width);
            current_.vectors.emplace(position, std::vector<float>(row, row + width));
            // Any ordinary token holds the place; its embedding is replaced.
            current_.ids.push_back(padID_);
            current_.weights.push_back(weight);
        }
    }

    void close() {
        if (chunks_.size() == maximumChunks_) {
            cut_ = true;
            current_ = {};
            lastComma_.reset();
            return;
        }
        PromptChunk chunk;
        chunk.ids.reserve(capacity_ + 2);
        chunk.ids.push_back(startID_);
        chunk.ids.insert(chunk.ids.end(), current_.ids.begin(), current_.ids.end());
        chunk.ids.push_back(endID_);
        chunk.ids.resize(capacity_ + 2, padID_);
        chunk.weights.push_back(1.0f);
        chunk.weights.insert(chunk.weights.end(), current_.weights.begin(), current_.weights.end());
        chunk.weights.resize(capacity_ + 2, 1.0f);
        chunk.vectors = std::move(current_.vectors);
        chunks_.push_back(std::move(chunk));
        current_ = {};
        lastComma_.reset();
    }

    // Whether text was left out past the last chunk there may be.
    bool isCut() const { return cut_; }

    std::vector<PromptChunk> finish() {
        if (!current_.ids.empty() || chunks_.empty()) close();
        return std::move(chunks_);
    }

private:
    // With every chunk there may be closed, whatever comes (and whatever a closing moved on) is
    // left out.
    bool beyondLast() {
        if (chunks_.size() < maximumChunks_) return false;
        if (!current_.ids.empty()) current_ = {};
        cut_ = true;
        return true;
    }

    // Closes a full chunk before more comes: after its last comma when that is near the end, the
    // tokens behind the comma (and the embedding rows among them) moving on to the next chunk.
    void closeFull() {
        if (!lastComma_ || capacity_ - *lastComma_ > commaBacktrack) {
            close();
            return;
        }
        const std::size_t keep = *lastComma_ + 1;
        const auto cut = static_cast<std::ptrdiff_t>(keep);
        PromptChunk moved;
        moved.ids.assign(current_.ids.begin() + cut, current_.ids.end());
        moved.weights.assign(current_.weights.begin() + cut, current_.weights.end());
        for (auto it = current_.vectors.begin(); it != current_.vectors.end();) {
            if (static_cast<std::size_t>(it->first) > keep) {
                moved.vectors.emplace(it->first - static_cast<int>(keep), std::move(it->second));
                it = current_.vectors.erase(it);
            } else {
                ++it;
            }
        }
        current_.ids.resize(keep);
        current_.weights.resize(keep);
        close();
        current_ = std::move(moved);
    }

    std::size_t capacity_;
    std::size_t maximumChunks_;
    bool cut_ = false;
    std::int64_t startID_;
    std::int64_t endID_;
    std::int64_t padID_;
    std::optional<std::int64_t> commaID_;
    // The index in `current_` of its last comma, if any.
    std::optional<std::size_t> lastComma_;
    PromptChunk current_;
    std::vector<PromptChunk> chunks_;
};

}  // namespace

PromptAdjustments promptAdjustments(std::string_view prompt, int length) {
    PromptAdjustments adjustments;
    const auto segments = parsePromptWeights(prompt, &adjustments);
    // Every word gives a token at least, and a BREAK ends a chunk: the fewest chunks there can be.
    const std::size_t capacity = static_cast<std::size_t>(std::max(length - 2, 1));
    std::size_t chunks = 0;
    std::size_t words = 0;
    for (const PromptSegment& segment : segments) {
        if (segment.isBreak) {
            chunks += std::max<std::size_t>(1, (words + capacity - 1) / capacity);
            words = 0;
            continue;
        }
        bool inWord = false;
        for (const char c : segment.text) {
            if (isSpace(c)) {
                inWord = false;
            } else if (!inWord) {
                inWord = true;
                ++words;
            }
        }
    }
    chunks += (words + capacity - 1) / capacity;
    adjustments.cut = chunks > maximumPromptChunks;
    return adjustments;
}

bool PromptChunk::isWeighted() const {
    return std::any_of(weights.begin(), weights.end(), [](float w) { return w != 1.0f; });
}

std::vector<PromptChunk> promptChunks(const BPETokenizer& tokenizer, std::string_view prompt, int length,
                                      const PromptEmbeddings* embeddings, PromptAdjustments* adjustments) {
    if (length < 3) throw std::invalid_argument("a text encoder of " + std::to_string(length) + " tokens has no room for chunks");
    ChunkBuilder builder(tokenizer, length);
    for (const PromptSegment& segment : parsePromptWeights(prompt, adjustments)) {
        if (builder.isCut()) break;
        if (segment.isBreak) {
            builder.close();
            continue;
        }
        const auto weight = static_cast<float>(segment.weight);
        for (const TextPiece& piece : splitAtEmbeddings(segment.text, embeddings)) {
            if (piece.embedding) {
                builder.addEmbedding(*piece.embedding, embeddings->width(), weight);
                continue;
            }
            forEachSlice(piece.text, [&](std::string_view slice) {
                for (const std::int64_t id : tokenIDs(tokenizer, slice)) builder.addToken(id, weight);
                return !builder.isCut();
            });
        }
    }
    if (builder.isCut()) {
        std::cout << "The prompt is longer than " << maximumPromptChunks << " chunks of " << (length - 2)
                  << " tokens; the rest is left out" << std::endl;
        if (adjustments) adjustments->cut = true;
    }
    return builder.finish();
}

PromptChunk emptyPromptChunk(const BPETokenizer& tokenizer, int length) {
    return ChunkBuilder(tokenizer, length).finish().front();
}

}  // namespace StableDiffusion
