#include <StableDiffusion/PromptWeighting.h>

#include "text/PromptCharacters.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace StableDiffusion {

namespace {

constexpr double bracketFactor = 1.1;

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

}  // namespace StableDiffusion
