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

// The prompt as runs of text with their weights, neighbours of equal weight merged; never empty
// (an empty prompt is one empty run of weight 1).
std::vector<PromptSegment> parsePromptWeights(std::string_view prompt);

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

private:
    int width_;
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

// The prompt's chunks for a text encoder of `length` tokens: at least one; a full chunk ends when
// the next token comes, so 75 tokens make one chunk and 76 two, and then ends after its last comma
// when that is among its last 20 tokens. An embedding's rows stay in one chunk.
std::vector<PromptChunk> promptChunks(const BPETokenizer& tokenizer, std::string_view prompt, int length,
                                      const PromptEmbeddings* embeddings = nullptr);

// A chunk of the empty prompt, which pads a negative prompt to the positive's chunk count.
PromptChunk emptyPromptChunk(const BPETokenizer& tokenizer, int length);

// The encoder's output of one chunk, [1, T, C], scaled per token by `weights` (T of them), then
// multiplied by one factor so that its mean is the unweighted output's mean. Unchanged when every
// weight is 1.
MLShapedArray<float> weightedHiddenStates(const MLShapedArray<float>& hidden, const std::vector<float>& weights);

}  // namespace StableDiffusion
