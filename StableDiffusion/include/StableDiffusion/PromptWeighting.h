#pragma once

// The prompt syntax every popular tool reads, and long prompts.
//
// Weights: "(text)" multiplies the attention of its tokens by 1.1, "((text))" by 1.21, "[text]"
// divides it by 1.1, "(text:1.5)" sets 1.5 (nested brackets multiply); "\(", "\)", "\[", "\]" and
// "\\" are literal characters; a bracket left open weights the rest of the prompt. "BREAK" starts a
// new chunk.
//
// Chunks: a prompt's tokens are cut into chunks of the encoder's length less two (75 for CLIP's
// 77), each framed by its own start and end tokens and padded; a full chunk whose last comma is
// among its last 20 tokens ends after that comma, the tokens behind it opening the next. Each
// chunk is encoded on its own, its output scaled per token by the weights and then brought back
// to the mean it had unweighted; the chunks' outputs are joined along the tokens.

#include <StableDiffusion/BPETokenizer.h>
#include <StableDiffusion/MLShapedArray.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace StableDiffusion {

// One run of prompt text sharing one weight, or a chunk break.
struct PromptSegment {
    std::string text;
    double weight = 1.0;
    bool isBreak = false;

    bool operator==(const PromptSegment&) const = default;
};

// A weight beyond this either way is taken as this: a larger one only turns the picture to noise,
// and one too large for a float turns the text's states into NaN.
constexpr double maximumPromptWeight = 100;
// A prompt gives at most this many chunks (1,200 of CLIP's tokens, more than any encoder takes
// at once); the text after them is left out.
constexpr std::size_t maximumPromptChunks = 16;

// What reading a prompt changed from what it says, for the user to be told.
struct PromptAdjustments {
    struct Weight {
        std::string text;  // the last words it weighs, shortened
        double written;    // as written, or as nested brackets made it
        double used;
    };
    // The first few weights brought within the range, and how many there were in all.
    std::vector<Weight> weights;
    std::size_t weightCount = 0;
    // Text was left out past the last chunk.
    bool cut = false;

    static constexpr std::size_t notedWeights = 8;
    void noteWeight(std::string_view text, double written, double used);
    bool empty() const { return weightCount == 0 && !cut; }
};

// The prompt as runs of text with their weights, neighbours of equal weight merged; never empty
// (an empty prompt is one empty run of weight 1). Takes time in proportion to the prompt's length.
std::vector<PromptSegment> parsePromptWeights(std::string_view prompt, PromptAdjustments* adjustments = nullptr);

// What the weights and chunks of `prompt` change from what it says, without a tokenizer: every
// weight brought within the range, and a cut when the prompt has more words than the chunks of an
// encoder of `length` tokens can hold (a cut of fewer words shows only as the chunks are made).
PromptAdjustments promptAdjustments(std::string_view prompt, int length = 77);

// Textual-inversion embeddings for one text encoder: each name stands for rows of the encoder's
// token-embedding width. Names match whole words of a prompt, ignoring case.
class PromptEmbeddings {
public:
    struct Entry {
        std::string name;
        int rows = 0;
        std::vector<float> values;  // rows × width
    };

    explicit PromptEmbeddings(int width) : width_(width) {}

    int width() const { return width_; }
    // Replaces an entry of the same name. `values` must hold whole rows of the width.
    void add(std::string name, std::vector<float> values);
    // The entry named `word` (any case), if any.
    const Entry* find(std::string_view word) const;
    bool empty() const { return entries_.empty(); }
    // The length of the longest name, in bytes.
    std::size_t longestName() const { return longestName_; }

private:
    int width_;
    std::size_t longestName_ = 0;
    std::map<std::string, Entry, std::less<>> entries_;  // by lower-cased name
};

// A textual-inversion embedding as its file holds it: rows [n, width] under the file's keys
// ("emb_params" for SD 1.x and 2.x, "clip_l" and "clip_g" for SDXL); named by its file name.
struct TextualInversion {
    std::string name;
    std::map<std::string, MLShapedArray<float>> rows;
};
using TextualInversions = std::vector<TextualInversion>;

// The embeddings an encoder of `width` can take: of each, the rows under the first of `keys` it
// holds, when they are that wide. Others are left out.
PromptEmbeddings embeddingsFor(const TextualInversions& inversions, int width,
                               std::initializer_list<std::string_view> keys);

// One chunk as the text encoder takes it: the token IDs (start, tokens, end, padding), a weight
// per position, and the embedding rows that replace the token embedding at some positions.
struct PromptChunk {
    std::vector<std::int64_t> ids;
    std::vector<float> weights;
    // Position -> the row of the token-embedding table's width that stands there.
    std::map<int, std::vector<float>> vectors;

    bool isWeighted() const;
};

// The prompt's chunks for a text encoder of `length` tokens: at least one, at most
// `maximumPromptChunks`; a full chunk ends when the next token comes, so 75 tokens make one chunk
// and 76 two, and then ends after its last comma when that is among its last 20 tokens. An
// embedding's rows stay in one chunk. What was changed is added to `adjustments`.
std::vector<PromptChunk> promptChunks(const BPETokenizer& tokenizer, std::string_view prompt, int length,
                                      const PromptEmbeddings* embeddings = nullptr,
                                      PromptAdjustments* adjustments = nullptr);

// A chunk of the empty prompt, which pads a negative prompt to the positive's chunk count.
PromptChunk emptyPromptChunk(const BPETokenizer& tokenizer, int length);

// The encoder's output of one chunk, [1, T, C], scaled per token by `weights` (T of them), then
// multiplied by one factor so that its mean is the unweighted output's mean. Unchanged when every
// weight is 1.
MLShapedArray<float> weightedHiddenStates(const MLShapedArray<float>& hidden, const std::vector<float>& weights);

}  // namespace StableDiffusion
