// The tokenizer against sentencepiece: a small Unigram model is trained here, its pieces and scores
// are written into a "tokenizer.json", and both must give the same IDs.

#include <StableDiffusion/T5Tokenizer.h>

#include <SentencePieceOracle.h>
#include <testsupport/ModelFolder.h>

#include <gtest/gtest.h>

#include <fstream>

using namespace StableDiffusion;

namespace {

// A corpus of made-up words, the same on every run.
std::string corpus() {
    // The draws below pick by index, so changing the order or number of entries changes the
    // corpus, and with it the trained pieces and scores.
    static const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "an", "el", "or", "un",
                                      "st", "pr", "th", "qu", "ing", "er", "ed", "ly", "x", "z", ",", "."};
    std::uint32_t state = 12345;
    // A linear congruential generator: the unsigned state wraps at 2^32, and the low 8 bits are
    // dropped because they repeat with short periods. The result lies in 0 to n - 1, so n must not
    // be 0.
    auto next = [&](std::uint32_t n) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % n;
    };
    std::string text;
    for (int line = 0; line < 3000; ++line) {
        const auto words = 3 + next(8);
        for (std::uint32_t w = 0; w < words; ++w) {
            if (w > 0) text += ' ';
            const auto length = 1 + next(4);
            for (std::uint32_t s = 0; s < length; ++s) text += syllables[next(std::size(syllables))];
        }
        text += '\n';
    }
    return text;
}

// Texts free of adjacent unknown characters (sentencepiece joins those into one unknown piece).
const std::vector<std::string> texts{
    "kalomi",
    "the quick thing, sa ruvied.",
    "plain lines, sa kalo.",
    "  leading and   repeated   spaces ",
    "stranger words: prthxz quorning",
    "one \u0436 unknown letter",
    "",
};

// A model trained on the corpus with `options`, described with `probes` encoded and decoded.
struct TrainedModel {
    nlohmann::json vocab;  // [[piece, score], ...] in ID order
    // Its pieces are indexed by ID; encoded and decoded follow the order of the probes.
    oracle::Description description;
};

TrainedModel train(const testsupport::TemporaryDirectory& dir, const std::string& name, const std::string& options,
                   const std::vector<std::string>& probes) {
    const auto input = dir / "corpus.txt";
    // Training runs that share a directory use the same corpus, written by the first of them.
    // Their model files are kept apart by name alone, so it must differ from run to run.
    if (!std::filesystem::exists(input)) std::ofstream(input) << corpus();
    const auto prefix = (dir / name).string();
    // Identity normalization leaves the text as written, matching the null normalizer in
    // t5TokenizerData. The padding, end and unknown IDs must equal the 0, 1 and 2 used there; a
    // beginning ID of -1 turns that token off. One thread keeps training repeatable.
    oracle::train("--input=" + input.string() + " --model_prefix=" + prefix +
                  " --model_type=unigram --normalization_rule_name=identity --character_coverage=1.0"
                  " --pad_id=0 --eos_id=1 --unk_id=2 --bos_id=-1 --num_threads=1 " + options);
    auto description = oracle::describe(prefix + ".model", probes, dir.path());
    // This must start as an array: pushing a two-element list onto a JSON object would add a key
    // and its value instead of a [piece, score] row.
    nlohmann::json vocab = nlohmann::json::array();
    for (const auto& piece : description.pieces) vocab.push_back({piece[0], piece[1]});
    return {std::move(vocab), std::move(description)};
}

nlohmann::json t5TokenizerData(const nlohmann::json& vocab, const nlohmann::json& decoder) {
    return {
        {"added_tokens", nlohmann::json::array({
             {{"id", 0}, {"content", "<pad>"}, {"special", true}},
             {{"id", 1}, {"content", "</s>"}, {"special", true}},
             {{"id", 2}, {"content", "<unk>"}, {"special", true}},
         })},
        {"normalizer", nullptr},
        {"pre_tokenizer", {{"type", "Sequence"}, {"pretokenizers", nlohmann::json::array({
             {{"type", "WhitespaceSplit"}},
             {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"add_prefix_space", true}, {"prepend_scheme", "always"}},
         })}}},
        {"post_processor", {{"type", "TemplateProcessing"},
             {"single", nlohmann::json::array({{{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                               {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}}})},
             {"pair", nlohmann::json::array({{{"Sequence", {{"id", "A"}}}}, {{"SpecialToken", {{"id", "</s>"}}}},
                                             {{"Sequence", {{"id", "B"}}}}, {{"SpecialToken", {{"id", "</s>"}}}}})}}},
        {"decoder", decoder},
        {"model", {{"type", "Unigram"}, {"unk_id", 2}, {"vocab", vocab}}},
    };
}

const Config t5TokenizerConfig(nlohmann::json{{"eos_token", "</s>"}, {"pad_token", "<pad>"}, {"unk_token", "<unk>"}});

std::vector<TokenID> widened(const std::vector<int>& ids) { return {ids.begin(), ids.end()}; }

const std::vector<std::string> words{"kalomi", "stranger", "prthxzquorning", "x\u0436y", "thing,", "z"};

}  // namespace

class SentencePieceOracle : public ::testing::Test {
protected:
    // Trains once for the whole suite. The probes are texts followed by words, so the result for
    // words[i] sits at texts.size() + i: with 7 texts, "stranger" is at 8. The soft vocabulary
    // limit lets training finish when the corpus yields fewer than 400 pieces.
    static void SetUpTestSuite() {
        dir_ = new testsupport::TemporaryDirectory();
        std::vector<std::string> probes = texts;
        probes.insert(probes.end(), words.begin(), words.end());
        plain_ = new TrainedModel(train(*dir_, "plain", "--vocab_size=400 --hard_vocab_limit=false", probes));
    }
    static void TearDownTestSuite() {
        delete plain_;
        delete dir_;
    }

    static testsupport::TemporaryDirectory* dir_;
    static TrainedModel* plain_;
};

testsupport::TemporaryDirectory* SentencePieceOracle::dir_ = nullptr;
TrainedModel* SentencePieceOracle::plain_ = nullptr;

TEST_F(SentencePieceOracle, UnigramModelGivesTheSameIDs) {
    const UnigramTokenizer model(t5TokenizerConfig, Config(nlohmann::json{{"model", {{"unk_id", 2}, {"vocab", plain_->vocab}}}}));
    for (std::size_t i = 0; i < words.size(); ++i) {
        // sentencepiece marks the start of the text as a word start.
        const auto ours = model.tokenize("\u2581" + words[i]).tokenIDs;
        EXPECT_EQ(ours, widened(plain_->description.encoded[texts.size() + i])) << words[i];
    }
}

TEST_F(SentencePieceOracle, T5AssemblyGivesTheSameIDsAndText) {
    const nlohmann::json decoder{{"type", "Metaspace"}, {"replacement", "\u2581"}, {"add_prefix_space", true}};
    const PreTrainedTokenizer tokenizer(t5TokenizerConfig, Config(t5TokenizerData(plain_->vocab, decoder)));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto expected = widened(plain_->description.encoded[i]);
        // sentencepiece shows an unknown piece as " \u2047 " where the tokenizer gives "<unk>".
        if (std::count(expected.begin(), expected.end(), 2) == 0) {
            // Decoded before the end token is appended, since sentencepiece's text has none.
            EXPECT_EQ(tokenizer.decode(expected), plain_->description.decoded[i]) << texts[i];
        }
        expected.push_back(1);  // the template's end token
        EXPECT_EQ(tokenizer.encode(texts[i]), expected) << '"' << texts[i] << '"';
    }
}

TEST_F(SentencePieceOracle, ByteFallbackDecodesLikeSentencePiece) {
    const std::vector<std::string> probes{"ka \u0436\u0436 lo", "\u2603 snow", "emoji \U0001F600 end", "kalo mine"};
    // The byte pieces, one for each of 256 values, count toward the vocabulary size, so 600 leaves
    // at most 344 for the others.
    const TrainedModel model =
        train(*dir_, "bytes", "--vocab_size=600 --hard_vocab_limit=false --byte_fallback=true", probes);
    // The order matters: Replace turns markers into spaces, ByteFallback joins byte pieces into
    // characters, and Fuse makes one string, so Strip removes a single space at the front of the
    // text. Without Fuse it would strip each piece, and " kalo", " mine" would lose the space
    // between the words.
    const nlohmann::json decoder{{"type", "Sequence"}, {"decoders", nlohmann::json::array({
        {{"type", "Replace"}, {"pattern", {{"String", "\u2581"}}}, {"content", " "}},
        {{"type", "ByteFallback"}},
        {{"type", "Fuse"}},
        {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}},
    })}};
    const PreTrainedTokenizer tokenizer(t5TokenizerConfig, Config(t5TokenizerData(model.vocab, decoder)));
    for (std::size_t i = 0; i < probes.size(); ++i) {
        const auto& ids = model.description.encoded[i];
        const bool usesBytes = std::any_of(ids.begin(), ids.end(), [&](int id) { return model.description.pieces[id][2] == 3; });
        // The first three probes hold characters absent from the corpus and must use byte pieces;
        // "kalo mine" must not, so it has to stay last.
        EXPECT_EQ(usesBytes, i + 1 < probes.size()) << probes[i];
        EXPECT_EQ(tokenizer.decode(widened(ids)), model.description.decoded[i]) << probes[i];
    }
}
