#include <StableDiffusion/PromptWeighting.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>
#include <limits>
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

// ":1.5)" at `at`, the number right after the colon (spaces may follow it): the number and the
// length taken. A number too large for a double is infinite, one too small for it zero.
std::optional<std::pair<double, std::size_t>> explicitWeight(std::string_view text, std::size_t at) {
    std::size_t i = at + 1;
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
    if (end != number.data() + number.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        const std::size_t digit = number.find_first_of("123456789");
        const std::size_t point = number.find('.');
        const bool large = digit != std::string_view::npos && (point == std::string_view::npos || digit < point);
        const double magnitude = large ? std::numeric_limits<double>::infinity() : 0.0;
        value = number.front() == '-' ? -magnitude : magnitude;
    } else if (error != std::errc()) {
        return std::nullopt;
    }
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

// Brackets and the runs of text they weigh, in one pass: each run remembers the innermost round
// and square bracket open when it was written, and each bracket its parent, its factor and when
// it closed. A run's weight is then the product of its brackets' factors in the order they closed,
// as multiplying every run after an opening bracket when it closes would give, without rescanning.
class WeightParser {
public:
    explicit WeightParser(PromptAdjustments* adjustments) : adjustments_(adjustments) { runs_.push_back({}); }

    void parse(std::string_view prompt) {
        std::size_t i = 0;
        while (i < prompt.size()) {
            const char c = prompt[i];
            if (c == '\\') {
                // An escaped bracket or backslash stands for itself; a lone backslash for nothing.
                if (i + 1 < prompt.size() && std::string_view("()[]\\").find(prompt[i + 1]) != std::string_view::npos) {
                    runs_.back().text += prompt[i + 1];
                    i += 2;
                } else {
                    i += 1;
                }
            } else if (c == '(') {
                round_.push_back({roundTop_, bracketFactor, 0});
                roundTop_ = static_cast<int>(round_.size()) - 1;
                startRun();
                ++i;
            } else if (c == '[') {
                square_.push_back({squareTop_, 1.0 / bracketFactor, 0});
                squareTop_ = static_cast<int>(square_.size()) - 1;
                startRun();
                ++i;
            } else if (c == ':') {
                const auto weight = explicitWeight(prompt, i);
                if (weight && roundTop_ >= 0) {
                    closeRound(withinRange(weight->first, runs_.back().text));
                    i += weight->second;
                } else if (weight) {
                    appendText(prompt.substr(i, weight->second));
                    i += weight->second;
                } else {
                    appendText(":");
                    ++i;
                }
            } else if (c == ')') {
                if (roundTop_ < 0)
                    appendText(")");
                else
                    closeRound(bracketFactor);
                ++i;
            } else if (c == ']') {
                if (squareTop_ < 0) {
                    appendText("]");
                } else {
                    square_[static_cast<std::size_t>(squareTop_)].closedAt = ++closings_;
                    squareTop_ = square_[static_cast<std::size_t>(squareTop_)].parent;
                    startRun();
                }
                ++i;
            } else {
                std::size_t end = i;
                while (end < prompt.size() && std::string_view("\\()[]:").find(prompt[end]) == std::string_view::npos) ++end;
                appendText(prompt.substr(i, end - i));
                i = end;
            }
        }
    }

    std::vector<PromptSegment> segments() {
        // Brackets left open weigh everything after them: the round ones first, then the square
        // ones, each from the outermost in.
        std::vector<int> open;
        for (int b = roundTop_; b >= 0; b = round_[static_cast<std::size_t>(b)].parent) open.push_back(b);
        for (auto b = open.rbegin(); b != open.rend(); ++b) round_[static_cast<std::size_t>(*b)].closedAt = ++closings_;
        open.clear();
        for (int b = squareTop_; b >= 0; b = square_[static_cast<std::size_t>(b)].parent) open.push_back(b);
        for (auto b = open.rbegin(); b != open.rend(); ++b) square_[static_cast<std::size_t>(*b)].closedAt = ++closings_;
        prefixLogs();

        std::vector<PromptSegment> result;
        for (Run& run : runs_) {
            // Runs left empty around a BREAK or by empty brackets carry no tokens.
            if (!run.isBreak && run.text.empty()) continue;
            if (run.isBreak) {
                result.push_back({"BREAK", -1.0, true});
                continue;
            }
            const double weight = withinRange(weightOf(run), run.text);
            // Neighbours of equal weight are one run.
            if (!result.empty() && !result.back().isBreak && result.back().weight == weight) {
                result.back().text += run.text;
            } else {
                result.push_back({std::move(run.text), weight, false});
            }
        }
        if (result.empty()) result.push_back({"", 1.0, false});
        return result;
    }

private:
    struct Bracket {
        int parent;
        double factor;
        std::size_t closedAt;  // the closing's place among all closings
    };
    struct Run {
        std::string text;
        int round = -1;
        int square = -1;
        bool isBreak = false;
    };
    // For runs nested deeper than an exact product is worth: sums of logarithms from the root.
    struct Path {
        double logMagnitude = 0;
        bool negative = false;
        bool zero = false;
        std::size_t depth = 0;
    };

    // Deeper runs are weighed from logarithms summed once per bracket, so nesting costs no more
    // than its brackets; shallower ones multiply exactly as closing the brackets one by one would.
    static constexpr std::size_t exactDepth = 32;

    void startRun() {
        if (runs_.back().isBreak || !runs_.back().text.empty()) runs_.push_back({});
        runs_.back().round = roundTop_;
        runs_.back().square = squareTop_;
    }

    void closeRound(double factor) {
        Bracket& bracket = round_[static_cast<std::size_t>(roundTop_)];
        bracket.factor = factor;
        bracket.closedAt = ++closings_;
        roundTop_ = bracket.parent;
        startRun();
    }

    // Plain text, cut at each "BREAK" standing as a word; the spaces around a BREAK go with it.
    void appendText(std::string_view text) {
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
            runs_.back().text += text.substr(start, before - start);
            runs_.push_back({"", roundTop_, squareTop_, true});
            runs_.push_back({"", roundTop_, squareTop_, false});
            start = after;
            from = after;
        }
        runs_.back().text += text.substr(start);
    }

    void prefixLogs() {
        const auto fill = [](const std::vector<Bracket>& brackets, std::vector<Path>& paths) {
            paths.resize(brackets.size());
            // A parent always comes before its children.
            for (std::size_t b = 0; b < brackets.size(); ++b) {
                Path path = brackets[b].parent >= 0 ? paths[static_cast<std::size_t>(brackets[b].parent)] : Path{};
                const double factor = brackets[b].factor;
                path.zero = path.zero || factor == 0;
                path.negative = path.negative != (factor < 0);
                if (factor != 0) path.logMagnitude += std::log(std::abs(factor));
                ++path.depth;
                paths[b] = path;
            }
        };
        fill(round_, roundPaths_);
        fill(square_, squarePaths_);
    }

    double weightOf(const Run& run) const {
        const Path none;
        const Path& round = run.round >= 0 ? roundPaths_[static_cast<std::size_t>(run.round)] : none;
        const Path& square = run.square >= 0 ? squarePaths_[static_cast<std::size_t>(run.square)] : none;
        if (round.depth + square.depth > exactDepth) {
            if (round.zero || square.zero) return 0;
            const double magnitude = std::exp(round.logMagnitude + square.logMagnitude);
            return round.negative != square.negative ? -magnitude : magnitude;
        }
        // Both paths run from the innermost bracket out, each in the order its brackets closed.
        double weight = 1.0;
        int r = run.round;
        int s = run.square;
        while (r >= 0 || s >= 0) {
            const Bracket* roundBracket = r >= 0 ? &round_[static_cast<std::size_t>(r)] : nullptr;
            const Bracket* squareBracket = s >= 0 ? &square_[static_cast<std::size_t>(s)] : nullptr;
            if (roundBracket && (!squareBracket || roundBracket->closedAt < squareBracket->closedAt)) {
                weight *= roundBracket->factor;
                r = roundBracket->parent;
            } else {
                weight *= squareBracket->factor;
                s = squareBracket->parent;
            }
        }
        return weight;
    }

    // The weight itself when within the range, else the nearest end of it, and a note of the change.
    double withinRange(double weight, std::string_view text) {
        if (weight >= -maximumPromptWeight && weight <= maximumPromptWeight) return weight;
        const double used = weight > 0 ? maximumPromptWeight : -maximumPromptWeight;
        if (adjustments_) adjustments_->noteWeight(text, weight, used);
        return used;
    }

    PromptAdjustments* adjustments_;
    std::vector<Bracket> round_;
    std::vector<Bracket> square_;
    std::vector<Path> roundPaths_;
    std::vector<Path> squarePaths_;
    std::vector<Run> runs_;
    int roundTop_ = -1;
    int squareTop_ = -1;
    std::size_t closings_ = 0;
};

}  // namespace

void PromptAdjustments::noteWeight(std::string_view text, double written, double used) {
    ++weightCount;
    if (weights.size() >= notedWeights) return;
    // Enough of the text to find it by: its last words before the weight.
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    constexpr std::size_t shown = 40;
    if (text.size() > shown) {
        std::size_t from = text.size() - shown;
        while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
        text.remove_prefix(from);
    }
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    weights.push_back({std::string(text), written, used});
}

std::vector<PromptSegment> parsePromptWeights(std::string_view prompt, PromptAdjustments* adjustments) {
    WeightParser parser(adjustments);
    parser.parse(prompt);
    return parser.segments();
}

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

void PromptEmbeddings::add(std::string name, std::vector<float> values) {
    if (width_ <= 0 || values.empty() || values.size() % static_cast<std::size_t>(width_) != 0) {
        throw std::invalid_argument("embedding \"" + name + "\" does not hold whole rows of " + std::to_string(width_));
    }
    const int rows = static_cast<int>(values.size() / static_cast<std::size_t>(width_));
    std::string key = lowered(name);
    longestName_ = std::max(longestName_, key.size());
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
