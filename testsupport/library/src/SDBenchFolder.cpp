/*
 * Writes a model folder with the inputs and outputs of a diffusion pipeline but much simpler
 * networks, whose cost is set by the numbers in SDBenchSize. Each builder returns a TinyModel made
 * of a script and the parameters it names, and writeSDBenchFolder writes the three beside a small
 * tokenizer. The text encoder and decoder get much of their size from a wide table of which a few
 * result columns are used. The UNet generates its script in loops and adds each layer's text and
 * parameters in the same step, so names and shapes have to be changed together.
 */
#include "testsupport/SDBenchFolder.h"

#include <cmath>
#include <fstream>
#include <string>

namespace testsupport {

const SDBenchSize sdBenchRealistic{64, 77, 768, {128, 256, 512, 1024}, 11, 4096, 32768, 6144, 20};
const SDBenchSize sdBenchMiniature{16, 8, 16, {8, 16}, 1, 32, 64, 64, 3};

namespace {

// Values are centred on 0 and reach 1/sqrt(fanIn) either way, so a fan-in of 36 gives a bound of
// 1/6.
Parameter uniform(const std::string& name, std::vector<std::int64_t> shape, std::int64_t fanIn, std::uint64_t seed) {
    return {name, std::move(shape), 0, 1.0 / std::sqrt(static_cast<double>(fanIn)), seed};
}

std::string str(int v) { return std::to_string(v); }

// Binary mode keeps line ends as they are on each platform. The stream is a temporary, so the file
// is closed when the statement ends.
void writeText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

}  // namespace

// Scaled ids times one embedding vector give 1 x tokens x c. The mean over the tokens is
// multiplied by the table and its first c columns are added to each token, so the table needs at
// least c columns; further ones add parameters and work without changing the result.
TinyModel sdBenchTextEncoder(const SDBenchSize& s) {
    const int c = s.textChannels;
    return TinyModel{
        "def forward(self, input_ids):\n"
        "    h = (input_ids * 0.001).unsqueeze(2) * self.embedding\n"
        "    h = torch.tanh(torch.matmul(h, self.w1))\n"
        "    pooled = torch.matmul(h.mean(1), self.table)\n"
        "    return h + pooled[:, 0:" + str(c) + "].unsqueeze(1)\n",
        {{"input_ids", {1, s.tokens}}},
        {{"last_hidden_state", {1, s.tokens, c}}},
        {uniform("embedding", {c}, 1, 1), uniform("w1", {c, c}, c, 2),
         uniform("table", {c, s.textTableColumns}, c, 3)},
    };
}

// Strided convolutions down to the deepest resolution, the text and timestep added there, a
// stack of feed-forward blocks over its pixels (where most parameters live, as in a real UNet's
// transformer blocks), then back up with nearest upsampling and 1x1 convolutions.
TinyModel sdBenchUnet(const SDBenchSize& s) {
    const int depth = static_cast<int>(s.levels.size());
    const int bottom = s.levels.back();
    // Each level after the first halves the side, so 64 with four levels ends at 8. The latent
    // side must divide evenly, because this number is written into the reshape further down.
    const int side = s.latent >> (depth - 1);
    std::vector<Parameter> parameters;
    // Parameters take seeds in the order they are added, so a new one in the middle changes the
    // values of those after it.
    std::uint64_t seed = 10;
    std::string body =
        "def forward(self, sample, timestep, encoder_hidden_states):\n"
        "    text = torch.matmul(encoder_hidden_states.mean([2, 3]), self.text_projection)\n"
        "    x = torch.conv2d(sample, self.w_in, self.b_in, [1, 1], [1, 1])\n";
    parameters.push_back(uniform("text_projection", {s.textChannels, bottom}, s.textChannels, seed++));
    // The fan-in 36 is 4 input channels times the 3x3 kernel.
    parameters.push_back(uniform("w_in", {s.levels[0], 4, 3, 3}, 36, seed++));
    parameters.push_back(uniform("b_in", {s.levels[0]}, 36, seed++));
    for (int i = 1; i < depth; ++i) {
        const std::string w = "w_down" + str(i), b = "b_down" + str(i);
        body += "    x = torch.silu(torch.conv2d(x, self." + w + ", self." + b + ", [2, 2], [1, 1]))\n";
        parameters.push_back(uniform(w, {s.levels[i], s.levels[i - 1], 3, 3}, s.levels[i - 1] * 9, seed++));
        parameters.push_back(uniform(b, {s.levels[i]}, s.levels[i - 1] * 9, seed++));
    }
    // The text gives one row of bottom values per sample and the timestep one value per sample.
    // Their sum is viewed with two sides of 1, so it shifts whole channels; then the pixels become
    // rows for the blocks.
    body += "    x = x + (text + timestep.view(-1, 1) * 0.001).view(-1, " + str(bottom) + ", 1, 1)\n"
            "    h = x.flatten(2).transpose(1, 2)\n";
    // Each block widens the rows to blockWidth, narrows them again and adds the result to h. The
    // index in the names keeps w_in0 apart from the first convolution's w_in.
    for (int i = 0; i < s.blocks; ++i) {
        const std::string k = str(i);
        body += "    h = h + torch.matmul(torch.silu(torch.matmul(h, self.w_in" + k + ") + self.b_in" + k +
                "), self.w_out" + k + ")\n";
        parameters.push_back(uniform("w_in" + k, {bottom, s.blockWidth}, bottom, seed++));
        parameters.push_back(uniform("b_in" + k, {s.blockWidth}, bottom, seed++));
        parameters.push_back(uniform("w_out" + k, {s.blockWidth, bottom}, s.blockWidth, seed++));
    }
    body += "    x = h.transpose(1, 2).reshape(-1, " + str(bottom) + ", " + str(side) + ", " + str(side) + ")\n";
    // Runs from the deepest level up, writing target sides as fixed numbers: with a latent side of
    // 64 they are 16, 32 and 64 for i = 3, 2 and 1.
    for (int i = depth - 1; i >= 1; --i) {
        const std::string w = "w_up" + str(i), b = "b_up" + str(i);
        const int upSide = s.latent >> (i - 1);
        body += "    x = torch.upsample_nearest2d(x, [" + str(upSide) + ", " + str(upSide) + "])\n"
                "    x = torch.silu(torch.conv2d(x, self." + w + ", self." + b + "))\n";
        parameters.push_back(uniform(w, {s.levels[i - 1], s.levels[i], 1, 1}, s.levels[i], seed++));
        parameters.push_back(uniform(b, {s.levels[i - 1]}, s.levels[i], seed++));
    }
    body += "    return torch.conv2d(x, self.w_out, self.b_out, [1, 1], [1, 1])\n";
    parameters.push_back(uniform("w_out", {4, s.levels[0], 3, 3}, s.levels[0] * 9, seed++));
    parameters.push_back(uniform("b_out", {4}, s.levels[0] * 9, seed++));
    return TinyModel{body,
                     {{"sample", {2, 4, s.latent, s.latent}},
                      {"timestep", {2}},
                      {"encoder_hidden_states", {2, s.textChannels, 1, s.tokens}}},
                     {{"noise_pred", {2, 4, s.latent, s.latent}}},
                     parameters};
}

// Eight-fold nearest upsampling behind a small convolution, with a pooled projection that holds
// most of the parameters.
TinyModel sdBenchDecoder(const SDBenchSize& s) {
    // The pooled vector has 32 values and is repeated to match the table's rows, so
    // decoderTableColumns must be a multiple of 32 and not zero; 64 would take two repeats. Of the
    // 4096 results the first 32 are added to the channels.
    const int side = s.latent * 8;
    return TinyModel{
        "def forward(self, z):\n"
        "    x = torch.conv2d(z, self.w_in, self.b_in, [1, 1], [1, 1])\n"
        "    pooled = torch.matmul(x.mean([2, 3]).repeat(1, " + str(s.decoderTableColumns / 32) + "), self.table)\n"
        "    x = x + pooled[:, 0:32].view(1, 32, 1, 1)\n"
        "    x = torch.conv2d(x, self.w_out, self.b_out)\n"
        "    x = torch.upsample_nearest2d(x, [" + str(side) + ", " + str(side) + "])\n"
        "    return torch.tanh(x)\n",
        {{"z", {1, 4, s.latent, s.latent}}},
        {{"image", {1, 3, side, side}}},
        {uniform("w_in", {32, 4, 3, 3}, 36, 40), uniform("b_in", {32}, 36, 41),
         uniform("table", {s.decoderTableColumns, 4096}, s.decoderTableColumns, 42),
         uniform("w_out", {3, 32, 1, 1}, 32, 43), uniform("b_out", {3}, 32, 44)},
    };
}

// Gives each letter two ids, one inside a word and one at its end: a is 2, a</w> is 3, and z</w>
// is 53. The merges file has just its header, so words stay split into letters.
void writeSDBenchTokenizer(const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    std::string vocabulary = R"({"<|startoftext|>": 0, "<|endoftext|>": 1)";
    int id = 2;
    for (char c = 'a'; c <= 'z'; ++c) {
        vocabulary += ", \"" + std::string(1, c) + "\": " + str(id++);
        vocabulary += ", \"" + std::string(1, c) + "</w>\": " + str(id++);
    }
    writeText(path / "vocab.json", vocabulary + "}");
    writeText(path / "merges.txt", "#version: 0.2\n");
}

// The folder is created by the tokenizer step, which therefore runs before the models are written.
void writeSDBenchFolder(const std::filesystem::path& path, const SDBenchSize& size) {
    writeSDBenchTokenizer(path);
    writeModelFolder(path / "TextEncoder.mlmodelc", sdBenchTextEncoder(size));
    writeModelFolder(path / "Unet.mlmodelc", sdBenchUnet(size));
    writeModelFolder(path / "VAEDecoder.mlmodelc", sdBenchDecoder(size));
}

}  // namespace testsupport
