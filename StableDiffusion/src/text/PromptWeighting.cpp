#include <StableDiffusion/PromptWeighting.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <span>
#include <stdexcept>

namespace StableDiffusion {

namespace {

constexpr double bracketFactor = 1.1;

bool isWordByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string lowered(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

// Plain text, cut at each "BREAK" standing as a word; the spaces around a BREAK go with it.
void appendText(std::vector<PromptSegment>& out, std::string_view text) {
    static constexpr std::string_view keyword = "BREAK";
    std::size_t start = 0;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find(keyword, from);
        if (at == std::string_view::npos) break;
        const std::size_t end = at + keyword.size();
        const bool wordStart = at == 0 || !isWordByte(text[at - 1]);
        const bool wordEnd = end == text.size() || !isWordByte(text[end]);
        if (!wordStart || !wordEnd) {
            from = at + 1;
            continue;
        }
        std::size_t before = at;
        while (before > start && isSpace(text[before - 1])) --before;
        std::size_t after = end;
        while (after < text.size() && isSpace(text[after])) ++after;
        out.push_back({std::string(text.substr(start, before - start)), 1.0, false});
        out.push_back({"BREAK", -1.0, true});
        start = after;
        from = after;
    }
    out.push_back({std::string(text.substr(start)), 1.0, false});
}

// ":1.5)" at `at` (spaces allowed around the number): the number and the length taken.
std::optional<std::pair<double, std::size_t>> explicitWeight(std::string_view text, std::size_t at) {
    std::size_t i = at + 1;
    while (i < text.size() && isSpace(text[i])) ++i;
    const std::size_t numberStart = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && (text[i] == '.' || (text[i] >= '0' && text[i] <= '9'))) ++i;
    const std::size_t numberEnd = i;
    if (numberEnd == numberStart) return std::nullopt;
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i >= text.size() || text[i] != ')') return std::nullopt;
    std::string_view number = text.substr(numberStart, numberEnd - numberStart);
    if (number.front() == '+') number.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // A run of digits and points that is no number ("1.2.3") is not a weight.
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return std::pair{value, i + 1 - at};
}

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
    while (i < text.size()) {
        if (i > 0 && isWordByte(text[i - 1])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && (isWordByte(text[end]) || text[end] == '-')) ++end;
        // The longest run of word characters (and hyphens, common in file names) is the word.
        const PromptEmbeddings::Entry* entry = nullptr;
        std::size_t matched = end;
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

// A full chunk whose last comma is this close to its end is cut after the comma instead, so the
// words of one comma-separated item stay in one chunk.
constexpr std::size_t commaBacktrack = 20;

std::optional<std::int64_t> commaID(const BPETokenizer& tokenizer) {
    const auto ids = tokenIDs(tokenizer, ",");
    return ids.size() == 1 ? std::optional(ids.front()) : std::nullopt;
}

class ChunkBuilder {
public:
    ChunkBuilder(const BPETokenizer& tokenizer, int length)
        : capacity_(static_cast<std::size_t>(length - 2)),
          startID_(tokenizer.tokenID(tokenizer.startToken()).value_or(0)),
          endID_(tokenizer.tokenID(tokenizer.endToken()).value_or(0)),
          padID_(tokenizer.tokenID(tokenizer.padToken()).value_or(endID_)),
          commaID_(commaID(tokenizer)) {}

    void addToken(std::int64_t id, float weight) {
        const bool isComma = commaID_ && id == *commaID_;
        // A comma that would overflow the chunk starts the next one; no earlier comma is looked for.
        if (current_.ids.size() == capacity_) {
            if (isComma)
                close();
            else
                closeFull();
        }
        if (isComma) lastComma_ = current_.ids.size();
        current_.ids.push_back(id);
        current_.weights.push_back(weight);
    }

    void addEmbedding(const PromptEmbeddings::Entry& entry, int width, float weight) {
        const auto rows = static_cast<std::size_t>(std::min<std::size_t>(static_cast<std::size_t>(entry.rows), capacity_));
        if (current_.ids.size() == capacity_) closeFull();
        if (current_.ids.size() + rows > capacity_) close();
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

    std::vector<PromptChunk> finish() {
        if (!current_.ids.empty() || chunks_.empty()) close();
        return std::move(chunks_);
    }

private:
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

std::vector<PromptSegment> parsePromptWeights(std::string_view prompt) {
    std::vector<PromptSegment> result;
    std::vector<std::size_t> round;
    std::vector<std::size_t> square;
    const auto multiplyFrom = [&](std::size_t start, double factor) {
        // A BREAK inside brackets still breaks: its mark carries no weight.
        for (std::size_t i = start; i < result.size(); ++i) {
            if (!result[i].isBreak) result[i].weight *= factor;
        }
    };

    std::size_t i = 0;
    while (i < prompt.size()) {
        const char c = prompt[i];
        if (c == '\\') {
            // An escaped bracket or backslash stands for itself; a lone backslash for nothing.
            if (i + 1 < prompt.size() && std::string_view("()[]\\").find(prompt[i + 1]) != std::string_view::npos) {
                result.push_back({std::string(1, prompt[i + 1]), 1.0, false});
                i += 2;
            } else {
                i += 1;
            }
        } else if (c == '(') {
            round.push_back(result.size());
            ++i;
        } else if (c == '[') {
            square.push_back(result.size());
            ++i;
        } else if (c == ':') {
            const auto weight = explicitWeight(prompt, i);
            if (weight && !round.empty()) {
                multiplyFrom(round.back(), weight->first);
                round.pop_back();
                i += weight->second;
            } else if (weight) {
                appendText(result, prompt.substr(i, weight->second));
                i += weight->second;
            } else {
                appendText(result, ":");
                ++i;
            }
        } else if (c == ')') {
            if (round.empty()) {
                appendText(result, ")");
            } else {
                multiplyFrom(round.back(), bracketFactor);
                round.pop_back();
            }
            ++i;
        } else if (c == ']') {
            if (square.empty()) {
                appendText(result, "]");
            } else {
                multiplyFrom(square.back(), 1.0 / bracketFactor);
                square.pop_back();
            }
            ++i;
        } else {
            std::size_t end = i;
            while (end < prompt.size() && std::string_view("\\()[]:").find(prompt[end]) == std::string_view::npos) ++end;
            appendText(result, prompt.substr(i, end - i));
            i = end;
        }
    }
    // Brackets left open weigh everything after them.
    for (const std::size_t start : round) multiplyFrom(start, bracketFactor);
    for (const std::size_t start : square) multiplyFrom(start, 1.0 / bracketFactor);

    // Runs left empty around a BREAK or by empty brackets carry no tokens.
    std::erase_if(result, [](const PromptSegment& segment) { return !segment.isBreak && segment.text.empty(); });
    if (result.empty()) result.push_back({"", 1.0, false});
    for (std::size_t k = 0; k + 1 < result.size();) {
        if (result[k].weight == result[k + 1].weight && result[k].isBreak == result[k + 1].isBreak && !result[k].isBreak) {
            result[k].text += result[k + 1].text;
            result.erase(result.begin() + static_cast<std::ptrdiff_t>(k + 1));
        } else {
            ++k;
        }
    }
    return result;
}

void PromptEmbeddings::add(std::string name, std::vector<float> values) {
    if (width_ <= 0 || values.empty() || values.size() % static_cast<std::size_t>(width_) != 0) {
        throw std::invalid_argument("embedding \"" + name + "\" does not hold whole rows of " + std::to_string(width_));
    }
    const int rows = static_cast<int>(values.size() / static_cast<std::size_t>(width_));
    std::string key = lowered(name);
    entries_.insert_or_assign(std::move(key), Entry{std::move(name), rows, std::move(values)});
}

const PromptEmbeddings::Entry* PromptEmbeddings::find(std::string_view word) const {
    const auto found = entries_.find(lowered(word));
    return found == entries_.end() ? nullptr : &found->second;
}

PromptEmbeddings embeddingsFor(const TextualInversions& inversions, int width,
                               std::initializer_list<std::string_view> keys) {
    PromptEmbeddings embeddings(width);
    for (const TextualInversion& inversion : inversions) {
        for (const std::string_view key : keys) {
            const auto found = inversion.rows.find(std::string(key));
            if (found == inversion.rows.end()) continue;
            const Shape& shape = found->second.shape();
            if (shape.size() == 2 && shape[1] == width && shape[0] > 0) {
                const auto values = found->second.scalars();
                embeddings.add(inversion.name, std::vector<float>(values.begin(), values.end()));
            }
            break;
        }
    }
    return embeddings;
}

bool PromptChunk::isWeighted() const {
    return std::any_of(weights.begin(), weights.end(), [](float w) { return w != 1.0f; });
}

std::vector<PromptChunk> promptChunks(const BPETokenizer& tokenizer, std::string_view prompt, int length,
                                      const PromptEmbeddings* embeddings) {
    if (length < 3) throw std::invalid_argument("a text encoder of " + std::to_string(length) + " tokens has no room for chunks");
    ChunkBuilder builder(tokenizer, length);
    for (const PromptSegment& segment : parsePromptWeights(prompt)) {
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
            for (const std::int64_t id : tokenIDs(tokenizer, piece.text)) builder.addToken(id, weight);
        }
    }
    return builder.finish();
}

PromptChunk emptyPromptChunk(const BPETokenizer& tokenizer, int length) {
    return ChunkBuilder(tokenizer, length).finish().front();
}

MLShapedArray<float> weightedHiddenStates(const MLShapedArray<float>& hidden, const std::vector<float>& weights) {
    if (std::all_of(weights.begin(), weights.end(), [](float w) { return w == 1.0f; })) return hidden;
    const Shape& shape = hidden.shape();
    if (shape.size() != 3 || shape[0] != 1 || static_cast<std::size_t>(shape[1]) != weights.size()) {
        throw ShapeError("weights for " + std::to_string(weights.size()) + " tokens cannot scale hidden states " +
                         describeShape(shape));
    }
    const auto tokens = static_cast<std::size_t>(shape[1]);
    const auto channels = static_cast<std::size_t>(shape[2]);
    const std::span<const float> in = hidden.scalars();
    double originalSum = 0;
    for (const float v : in) originalSum += v;
    std::vector<float> scaled(in.size());
    double scaledSum = 0;
    for (std::size_t t = 0; t < tokens; ++t) {
        for (std::size_t c = 0; c < channels; ++c) {
            const float v = in[t * channels + c] * weights[t];
            scaled[t * channels + c] = v;
            scaledSum += v;
        }
    }
    // Sums over the same count: their ratio is the ratio of the means. A weighted output whose
    // mean is zero cannot be brought back to any other mean.
    const double ratio = originalSum / scaledSum;
    if (std::isfinite(ratio)) {
        const auto factor = static_cast<float>(ratio);
        for (float& v : scaled) v *= factor;
    }
    return MLShapedArray<float>(std::move(scaled), shape);
}

}  // namespace StableDiffusion
