/*
 * Imports tiny ControlNets made by the test helpers and checks both the files written and what the
 * models compute. One fixture supplies a temporary folder, a tokenizer and the import options; its
 * tests compare input layouts, compare the generated program with the UNet's, and expect refused
 * inputs to leave no output. A second fixture builds on it: it imports a small Stable Diffusion
 * model and two ControlNets, links them together as the app does, and paints whole pictures.
 * Weights, inputs and requests come from fixed seeds, so results can be compared by value, within
 * small tolerances for rounding.
 */
#include "ArrayDifference.h"
#include <StableDiffusion/CheckpointImporter.h>
#include <StableDiffusion/ControlNet.h>
#include <StableDiffusion/ImportPrecisionCheck.h>
#include <StableDiffusion/LoRA.h>
#include <StableDiffusion/MLModel.h>
#include <StableDiffusion/StableDiffusionPipeline.h>

#include "import/CheckpointLayout.h"

#include "testsupport/Checkpoints.h"
#include "testsupport/ControlNets.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/TorchSaveFiles.h"
#include "testsupport/SDBenchFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

using namespace StableDiffusion;
using testsupport::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

// SD 1.x and 2.x at tiny widths: UNet channels 32/64, the text 128 wide.
const testsupport::SDCheckpointSize tinySD1{{32, 64}, {true, false}, 128, 2, 49408, {32, 32, 32, 32}};
const testsupport::SDCheckpointSize tinySD2{{64, 128}, {true, false}, 128, 3, 49408, {32, 32, 32, 32}, true};
// The model the runs take: attention on the quarter-size level only, so that a run costs little.
const testsupport::SDCheckpointSize runSD1{{32, 64}, {false, true}, 128, 2, 49408, {32, 32, 32, 32}};

// One residual per skip of the UNet's down path (the first convolution, two blocks per level, a
// halving between levels: 6 for two levels, 12 for SD's four) and one for its middle.
std::vector<std::string> residualNames(int skips) {
    std::vector<std::string> names;
    // The index is padded to two digits: 4 gives "down_block_res_samples_04" and 10 gives
    // "down_block_res_samples_10". For 6 skips the list has 7 names, the middle's last.
    for (int i = 0; i < skips; ++i) names.push_back((i < 10 ? "down_block_res_samples_0" : "down_block_res_samples_") + std::to_string(i));
    names.push_back("mid_block_res_sample");
    return names;
}

// A missing file parses as empty input, which makes the JSON library throw, so a model description
// that was not written fails the test here.
nlohmann::json readJson(const fs::path& file) { return nlohmann::json::parse(std::ifstream(file)); }

// The same shape, seed and range give the same values on each call, which lets separate tests and
// models be fed identical inputs.
MLShapedArray<float> seeded(Shape shape, unsigned seed, float low = -1.0f, float high = 1.0f) {
    std::mt19937 draw(seed);
    std::uniform_real_distribution<float> value(low, high);
    MLShapedArray<float> array(0.0f, std::move(shape));
    for (auto& v : array.mutableScalars()) v = value(draw);
    return array;
}

// The residuals of a ControlNet model on fixed inputs of its declared shapes.
std::map<std::string, MLShapedArray<float>> residualsOf(const fs::path& model) {
    const auto loaded = MLModel::load(model, MLModelConfiguration{MLComputeUnits::cpuOnly});
    MLFeatureProvider input;
    // Only the inputs that are filled at random take a seed, in the order the model declares them,
    // because the increment is not evaluated for the timestep. Models that declare the same inputs
    // in the same order thus get the same values, which is what makes their residuals comparable.
    unsigned seed = 1;
    for (const auto& declared : loaded->modelDescription().inputs) {
        // The control image is drawn from 0 to 1, as picture values are; the other random inputs
        // run from -1 to 1.
        const bool image = declared.name == "controlnet_cond";
        input.set(declared.name, MLMultiArray(declared.name == "timestep" ? MLShapedArray<float>(500.0f, declared.shape)
                                                                         : seeded(declared.shape, seed++, image ? 0.0f : -1.0f)));
    }
    std::map<std::string, MLShapedArray<float>> out;
    const MLFeatureProvider result = loaded->prediction(input);
    for (const auto& name : result.featureNames()) out.emplace(name, result.featureValue(name)->shapedArray<float>());
    return out;
}

using importtest::largestDifference;

// Holds what each import needs: a temporary folder for inputs and outputs, a tokenizer written
// before the test body runs, and options that point to it.
class ControlNetImport : public ::testing::Test {
protected:
    void SetUp() override { testsupport::writeSDBenchTokenizer(tokenizer); }

    CheckpointImportOptions options() const {
        CheckpointImportOptions o;
        // At 256 pixels the latents are 32 by 32, an eighth of the side, and the shapes expected
        // in the tests below follow from that.
        o.imageSize = 256;
        o.tokenizerFolder = tokenizer;
        return o;
    }

    TemporaryDirectory dir;
    // Initialised from the folder above, so it has to stay declared after it: members are
    // constructed in the order of declaration.
    const fs::path tokenizer = dir / "tokenizer";
};

// The same weights are stored in several containers and precisions and imported one by one. Each
// import has to describe the same model and, run on the same inputs, give the same residuals as
// the first.
TEST_F(ControlNetImport, EveryLayoutGivesOneControlNetModelWithTheSameResiduals) {
    const auto halves = testsupport::controlNetTensors(tinySD1, at::kHalf, 11);
    std::vector<testsupport::NamedTensor> floats;
    // The 32-bit copies are widened from the 16-bit values, so storing them at 16 bits again loses
    // nothing and one tolerance serves each row.
    for (const auto& t : halves) floats.push_back({t.name, t.value.to(at::kFloat)});
    testsupport::writeSafeTensors(dir / "canny-f16.safetensors", halves);
    testsupport::writeSafeTensors(dir / "canny-f32.safetensors", floats);
    testsupport::writeControlNetFolder(halves, dir / "folder");
    testsupport::writeControlNetFolder(halves, dir / "folder-fp16", /*fp16Name=*/true);
    testsupport::writeControlNetFolder(floats, dir / "folder-f32");

    struct Row {
        fs::path input;
        bool hashed;  // single files are named in recipes by a hash of their bytes
        const char* why;
    };
    std::vector<Row> rows{
        {dir / "canny-f16.safetensors", true, "the original layout at 16 bits"},
        {dir / "canny-f32.safetensors", true, "32-bit weights, stored at 16 bits as a checkpoint's are"},
        {dir / "folder", false, "the multi-folder form"},
        {dir / "folder-fp16", false, "the multi-folder form with its .fp16 file name"},
        {dir / "folder-f32", false, "the multi-folder form at 32 bits"},
    };
    // The pickled forms they were first published in, where python3-torch can make them.
    if (testsupport::torchSaveMissing().empty()) {
        testsupport::writeTorchSaveCopy(dir / "canny-f16.safetensors", dir / "control_canny.pth", testsupport::TorchSaveForm::legacy, false);
        fs::copy(dir / "folder", dir / "folder-bin");
        testsupport::writeTorchSaveCopy(dir / "folder" / "diffusion_pytorch_model.safetensors", dir / "folder-bin" / "diffusion_pytorch_model.bin",
                                        testsupport::TorchSaveForm::archive, false);
        // With the safetensors file gone, the pickled weights are the only ones in the folder, so
        // the import cannot succeed by reading the other form.
        fs::remove(dir / "folder-bin" / "diffusion_pytorch_model.safetensors");
        rows.push_back({dir / "control_canny.pth", true, "the original layout pickled by torch.save's legacy format"});
        rows.push_back({dir / "folder-bin", false, "the multi-folder form with pickled weights"});
    }
    // Filled by the first row, which then serves as the reference for the later ones.
    std::optional<std::map<std::string, MLShapedArray<float>>> first;
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const fs::path out = dir / "controlnet" / ("cn" + std::to_string(n++) + ".mlmodelc");
        const CheckpointSummary summary = importCheckpoint(row.input, out, options());
        EXPECT_TRUE(summary.controlNet);
        EXPECT_EQ(summary.architecture, CheckpointArchitecture::stableDiffusion1);
        EXPECT_EQ(summary.storedPrecision, "float16");

        const auto description = readJson(out / "model.json");
        std::vector<std::string> outputs;
        for (const auto& output : description["outputs"]) outputs.push_back(output["name"]);
        // An assertion that ends the test, since outputs 0 and 6 are looked up by index below.
        ASSERT_EQ(outputs, residualNames(6));
        // The leading 2 is the pair of guidance rows. The first skip has the first level's 32
        // channels at full latent size; the middle has 64 channels at half of it, 16 by 16.
        EXPECT_EQ(description["outputs"][0]["shape"], nlohmann::json({2, 32, 32, 32}));
        EXPECT_EQ(description["outputs"][6]["shape"], nlohmann::json({2, 64, 16, 16}));
        EXPECT_EQ(description["inputs"][3]["name"], "controlnet_hint") << "each step takes the image's features";
        EXPECT_EQ(description["inputs"][3]["shape"], nlohmann::json({2, 32, 32, 32}));
        // The hint encoder is a model of its own inside the ControlNet's folder. It takes a single
        // control image, batch 1, and its output has the shape of the step model's hint input
        // except for the batch.
        const auto hint = readJson(out / "HintEncoder.mlmodelc" / "model.json");
        EXPECT_EQ(hint["inputs"][0]["name"], "controlnet_cond");
        EXPECT_EQ(hint["inputs"][0]["shape"], nlohmann::json({1, 3, 256, 256})) << "the control image at the picture's size";
        EXPECT_EQ(hint["outputs"][0]["shape"], nlohmann::json({1, 32, 32, 32}));
        const auto imported = readJson(out / "ImportedModel.json");
        EXPECT_EQ(imported["architecture"], "Stable Diffusion 1.x");
        EXPECT_EQ(imported["controlNet"], true);
        EXPECT_EQ(imported.contains("modelHash"), row.hashed);
        if (row.hashed) {
            EXPECT_EQ(imported["modelHash"].get<std::string>().size(), 8u);
        }
        EXPECT_FALSE(fs::exists(out / "vocab.json"));

        auto residuals = residualsOf(out);
        ASSERT_EQ(residuals.size(), 7u);
        // Merging moves over only the names that are not there yet, so a hint output named like a
        // residual would leave 7 entries and fail the count of 8.
        residuals.merge(residualsOf(out / "HintEncoder.mlmodelc"));
        ASSERT_EQ(residuals.size(), 8u) << "the hint encoder's features beside the residuals";
        if (!first) {
            first = residuals;
            continue;
        }
        for (const auto& [name, value] : residuals) EXPECT_LE(largestDifference(value, first->at(name)), 1e-5) << name;
    }
}

// A ControlNet is a copy of the UNet's down path and middle, and its residuals are meant for the
// UNet it steers: its program states them as the UNet's does, weight for weight, for SD 1.x's
// convolved and SD 2.x's linear transformer projections alike.
TEST_F(ControlNetImport, TheControlNetStatesTheUnetsDownPathAndMiddle) {
    // The program's statements, each parameter named by the checkpoint weight it holds.
    CheckpointImportOptions epsilon = options();
    epsilon.prediction = PredictionType::epsilon;  // no test run to find it out
    // Builds the program from the checkpoint without importing it and returns its lines. Parameter
    // names carry a running number that depends on what was written before them, so they are
    // replaced by the names of their weights; only then can lines of two different programs be
    // equal.
    const auto statements = [&](const fs::path& input, bool controlNet) {
        import::CheckpointLayout layout = import::readCheckpointLayout(input, epsilon);
        import::GraphBuilder g(layout.weights, /*keepFloat32=*/false, /*dryRun=*/false);
        if (controlNet) {
            import::writeControlNet(g, layout.weights, layout.unet);
        } else {
            import::writeUnet(g, layout.weights, layout.unet);
        }
        std::map<std::string, std::string> weightOf;
        for (const auto& source : g.parameterSources()) weightOf["self." + source.parameter] = source.weight;
        std::vector<std::string> lines;
        std::istringstream text(g.program().source());
        static const std::regex parameter(R"(self\.p[0-9]+_\w+)");
        for (std::string line; std::getline(text, line);) {
            std::string named;
            auto at = line.cbegin();
            // Copies the text between matches and puts the weight's name in place of each match.
            // For "f(self.p3_weight, x)" it appends "f(", then the name, and the rest ", x)" is
            // added after the loop. A parameter without a recorded source makes the lookup throw.
            for (std::sregex_iterator m(line.begin(), line.end(), parameter), end; m != end; ++m) {
                named.append(at, (*m)[0].first).append(weightOf.at(m->str()));
                at = (*m)[0].second;
            }
            lines.push_back(named.append(at, line.cend()));
        }
        return lines;
    };
    // The lines from `from` (not included) to the first holding `to`, less those starting with `skip`.
    const auto between = [](const std::vector<std::string>& lines, const std::string& from, const std::string& to,
                            const std::string& skip) {
        std::string part;
        auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(from) != std::string::npos; });
        EXPECT_NE(line, lines.end()) << from;
        for (++line; line < lines.end() && line->find(to) == std::string::npos; ++line) {
            if (!line->starts_with(skip)) part += *line + "\n";
        }
        return part;
    };
    for (const auto& [size, name] : {std::pair{tinySD1, "sd1"}, std::pair{tinySD2, "sd2"}}) {
        SCOPED_TRACE(name);
        const fs::path checkpoint = dir / (std::string(name) + ".safetensors");
        const fs::path controlNet = dir / (std::string(name) + "-canny.safetensors");
        testsupport::writeSDCheckpoint(checkpoint, size, at::kHalf, 5);
        testsupport::writeSafeTensors(controlNet, testsupport::controlNetTensors(size, at::kHalf, 21));
        // The UNet's part starts once its list of skips is opened and ends at the first skip taken
        // back, where the up path begins. The ControlNet's part starts after the hint is added and
        // ends at its return. The dropped lines are where the two differ by design: the UNet
        // appends a skip where the ControlNet states a residual.
        const auto unet = between(statements(checkpoint, false), "skips = [x]", "skips.pop()", "    skips.append(x)");
        const auto mirrored = between(statements(controlNet, true), "+ controlnet_hint", "return ", "    res_");
        // Guards against an empty match: if both parts came out empty, the comparison below would
        // hold without showing anything.
        EXPECT_GT(std::count(unet.begin(), unet.end(), '\n'), 50) << "the down path's blocks and the middle";
        EXPECT_EQ(mirrored, unet);
    }
}

// The input is a single weights file with no configuration beside it, so the family has to come
// from the tensors. Inspecting it and importing it must agree on the answer.
TEST_F(ControlNetImport, TheFamilyIsReadFromTheShapes) {
    testsupport::writeSafeTensors(dir / "sd2.safetensors", testsupport::controlNetTensors(tinySD2, at::kHalf, 3));
    const CheckpointSummary inspected = inspectCheckpoint(dir / "sd2.safetensors", options());
    EXPECT_TRUE(inspected.controlNet);
    EXPECT_EQ(inspected.architecture, CheckpointArchitecture::stableDiffusion2);
    EXPECT_GT(inspected.bytesToWrite, 0u);
    importCheckpoint(dir / "sd2.safetensors", dir / "sd2.mlmodelc", options());
    EXPECT_EQ(readJson(dir / "sd2.mlmodelc" / "ImportedModel.json")["architecture"], "Stable Diffusion 2.x");
}

TEST_F(ControlNetImport, RelativesOfControlNetsAreRefusedWithWhatTheyAre) {
    // One small tensor stands under each key, so the shapes say nothing and the refusal has to
    // rest on the tensor names or on the folder's configuration.
    const auto tensor = at::zeros({4, 4}, at::kHalf);
    const auto file = [&](const std::string& name, const std::vector<std::string>& keys) {
        std::vector<testsupport::NamedTensor> tensors;
        for (const auto& key : keys) tensors.push_back({key, tensor});
        testsupport::writeSafeTensors(dir / name, tensors);
        return dir / name;
    };
    // Writes the multi-folder form: a config.json and, beside it, the weights under the file name
    // used for such folders.
    const auto folder = [&](const std::string& name, const nlohmann::json& config, const std::vector<std::string>& keys) {
        fs::create_directories(dir / name);
        std::ofstream(dir / name / "config.json") << config.dump();
        std::vector<testsupport::NamedTensor> tensors;
        for (const auto& key : keys) tensors.push_back({key, tensor});
        testsupport::writeSafeTensors(dir / name / "diffusion_pytorch_model.safetensors", tensors);
        return dir / name;
    };
    struct Row {
        fs::path input;
        CheckpointImportError::Kind kind;
        std::string says;
    };
    // The last two rows are about the class name quoted in the message. The length 15 is passed so
    // that the string goes on past its NUL byte, which must be shown as "?". The 5010 characters
    // of the long name must be cut to 80, "ControlNet" and 70 more, followed by an ellipsis.
    const std::vector<Row> rows{
        {file("xl.safetensors", {"control_model.label_emb.0.0.weight", "control_model.input_hint_block.0.weight"}),
         CheckpointImportError::Kind::partial, "missing parts of a ControlNet"},
        {file("xl-folder-names.safetensors", {"controlnet_cond_embedding.conv_in.weight", "add_embedding.linear_1.weight"}),
         CheckpointImportError::Kind::partial, "missing parts of a ControlNet"},
        {file("sd3.safetensors", {"controlnet_blocks.0.weight", "transformer_blocks.0.attn.to_q.weight"}),
         CheckpointImportError::Kind::unsupported, "ControlNet for Stable Diffusion 3"},
        {file("t2i.safetensors", {"adapter.body.0.resnets.0.block1.weight", "adapter.conv_in.weight"}),
         CheckpointImportError::Kind::unsupported, "T2I adapter"},
        {file("t2i-original.safetensors", {"body.0.block1.weight", "conv_in.weight"}), CheckpointImportError::Kind::unsupported,
         "T2I adapter"},
        {file("control-lora.safetensors", {"lora_controlnet", "input_hint_block.0.weight", "input_blocks.1.1.proj_in.up", "input_blocks.1.1.proj_in.down"}),
         CheckpointImportError::Kind::unsupported, "control LoRA"},
        {file("lora.safetensors", {"lora_unet_down_blocks_0_attentions_0_proj_in.lora_down.weight"}), CheckpointImportError::Kind::partial,
         "LoRA"},
        {file("partial.safetensors", {"control_model.input_hint_block.0.weight"}), CheckpointImportError::Kind::partial,
         "missing parts of a ControlNet"},
        {folder("text-folder", {{"_class_name", "ControlNetModel"}, {"addition_embed_type", "text"}}, {"conv_in.weight"}),
         CheckpointImportError::Kind::unsupported, "addition_embed_type is \"text\""},
        {folder("sd3-folder", {{"_class_name", "SD3ControlNetModel"}}, {"controlnet_blocks.0.weight"}),
         CheckpointImportError::Kind::unsupported, "ControlNet for Stable Diffusion 3"},
        {folder("t2i-folder", {{"_class_name", "T2IAdapter"}}, {"adapter.conv_in.weight"}), CheckpointImportError::Kind::unsupported,
         "T2I adapter"},
        {folder("nul-folder", {{"_class_name", std::string("ControlNet\0Evil", 15)}}, {"conv_in.weight"}),
         CheckpointImportError::Kind::unsupported, "is a ControlNet?Evil, which this build cannot run"},
        {folder("long-folder", {{"_class_name", "ControlNet" + std::string(5000, 'M')}}, {"conv_in.weight"}),
         CheckpointImportError::Kind::unsupported, "is a ControlNet" + std::string(70, 'M') + "…, which"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input.filename().string());
        // An import that returns is reported as a failure, and an exception of another type leaves
        // the loop and fails the test. The message has to tell the user what the file is, not just
        // that it was refused.
        try {
            importCheckpoint(row.input, dir / "out.mlmodelc", options());
            ADD_FAILURE() << "imported";
        } catch (const CheckpointImportError& e) {
            EXPECT_EQ(e.kind(), row.kind) << e.what();
            EXPECT_NE(std::string(e.what()).find(row.says), std::string::npos) << e.what();
        }
        // The rows share one output path, so anything a refused import left there would be noticed
        // at once.
        EXPECT_FALSE(fs::exists(dir / "out.mlmodelc"));
    }
    // A folder's pickled weights that ask to run code are refused by what they ask for.
    fs::create_directories(dir / "pickled");
    std::ofstream(dir / "pickled" / "config.json") << R"({"_class_name": "ControlNetModel"})";
    // The literal is split because a hex escape takes in as many hex digits as follow: joined, the
    // "c" of "cposix" would become part of "\x02". The stream only names the function and then
    // stops, so the refusal must come from the name being asked for, not from a call.
    std::ofstream(dir / "pickled" / "diffusion_pytorch_model.bin") << "\x80\x02" "cposix\nsystem\n" ".";
    try {
        importCheckpoint(dir / "pickled", dir / "out.mlmodelc", options());
        ADD_FAILURE() << "imported";
    } catch (const CheckpointImportError& e) {
        EXPECT_EQ(e.kind(), CheckpointImportError::Kind::pickled);
        EXPECT_NE(std::string(e.what()).find("asks to run `posix.system`: refused"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir / "out.mlmodelc"));
}

// A weight holding NaN or infinity makes every latent of a run NaN: such a file is refused before
// anything is put in place, naming the weight, with the check and without it; a whole checkpoint
// passes the same door.
TEST_F(ControlNetImport, WeightsThatAreNotNumbersAreRefusedByName) {
    const auto poisoned = [](at::Tensor value, const std::string& how) {
        // Converting a tensor to the type it already has returns the same tensor, so without this
        // copy a 16-bit row would change the shared weights and the later rows would hold the
        // earlier row's bad values too.
        value = value.clone();
        const double bad = how == "one NaN" || how == "all NaN" ? std::nan("") : how == "all -inf" ? -INFINITY : INFINITY;
        // A single bad value in the middle of the flattened weight, index 32 of 64 for instance,
        // so that a look at the first or last values alone would miss it.
        if (how == "one NaN") value.view(-1)[value.numel() / 2] = bad;
        else value.fill_(bad);
        return value;
    };
    const auto controlNet = testsupport::controlNetTensors(tinySD1, at::kHalf, 11);
    struct Row {
        std::string weight;
        at::ScalarType type;
        std::string how;
        bool check;
    };
    // The rows vary the stored type, the kind of bad value and how many there are. One row runs
    // with the precision check and the others without it, as the refusal must not depend on the
    // check.
    const std::vector<Row> rows{
        {"control_model.input_blocks.1.0.in_layers.2.weight", at::kHalf, "all NaN", false},
        {"control_model.zero_convs.0.0.weight", at::kHalf, "all inf", true},
        {"control_model.middle_block_out.0.bias", at::kFloat, "one NaN", false},
        {"control_model.input_hint_block.0.weight", at::kBFloat16, "all -inf", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.weight + ", " + row.how);
        std::vector<testsupport::NamedTensor> tensors;
        bool found = false;
        for (const auto& t : controlNet) {
            // The whole file is stored in the row's type, not only the weight that is made bad.
            const at::Tensor typed = t.value.to(row.type);
            found = found || t.name == row.weight;
            tensors.push_back({t.name, t.name == row.weight ? poisoned(typed, row.how) : typed});
        }
        // Without this a misspelt weight name would leave the file healthy, and the failure would
        // seem to be the importer's.
        ASSERT_TRUE(found);
        testsupport::writeSafeTensors(dir / "poisoned.safetensors", tensors);
        CheckpointImportOptions o = options();
        if (row.check) o.check = checkImportedPrecision;
        try {
            importCheckpoint(dir / "poisoned.safetensors", dir / "controlnet" / "poisoned.mlmodelc", o);
            ADD_FAILURE() << "imported";
        } catch (const CheckpointImportError& e) {
            EXPECT_EQ(e.kind(), CheckpointImportError::Kind::damaged);
            EXPECT_NE(std::string(e.what()).find("\"" + row.weight + "\" holds values that are not finite"), std::string::npos)
                << e.what();
        }
        EXPECT_FALSE(fs::exists(dir / "controlnet" / "poisoned.mlmodelc"));
    }
    // The query throws when the folder does not exist, so this also relies on the refused imports
    // having made the output's parent folder.
    EXPECT_TRUE(fs::is_empty(dir / "controlnet")) << "no staging folder or claim is left";
    // The tool says so and fails, also unchecked; the last row's file is still there.
    const std::string command = std::string(KAVRO_IMPORT_TOOL) + " " + (dir / "poisoned.safetensors").string() + " " +
                                (dir / "controlnet" / "tool.mlmodelc").string() + " --no-check 2> " + (dir / "err.txt").string();
    // The returned value is a wait status, not the exit code, so it is first tested for a normal
    // exit and then unpacked. A crash of the tool would not pass as a refusal.
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    std::ifstream err(dir / "err.txt");
    const std::string said(std::istreambuf_iterator<char>(err), {});
    EXPECT_NE(said.find(rows.back().weight), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(dir / "controlnet" / "tool.mlmodelc"));

    // A whole checkpoint: one weight of its UNet.
    testsupport::writeSDCheckpoint(dir / "model.safetensors", tinySD1, at::kHalf, 5);
    auto model = testsupport::readSafeTensors(dir / "model.safetensors");
    const std::string unetWeight = "model.diffusion_model.out.2.weight";
    // The complete checkpoint is read back, one weight is changed, and the file is written again
    // under its own name, so the rest of the model stays valid.
    for (auto& t : model) if (t.name == unetWeight) t.value = poisoned(t.value, "one NaN");
    testsupport::writeSafeTensors(dir / "model.safetensors", model);
    try {
        importCheckpoint(dir / "model.safetensors", dir / "Model", options());
        ADD_FAILURE() << "imported";
    } catch (const CheckpointImportError& e) {
        EXPECT_NE(std::string(e.what()).find("\"" + unetWeight + "\""), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir / "Model"));
}

// A tiny SD 1.x model and ControlNets imported into one app-support-like root.
class ControlNetRuns : public ControlNetImport {
protected:
    void SetUp() override {
        // Goes first because the options used below name the tokenizer folder that it fills.
        ControlNetImport::SetUp();
        testsupport::writeSDCheckpoint(dir / "model.safetensors", runSD1, at::kHalf, 5);
        importCheckpoint(dir / "model.safetensors", model, options());
        // As the app links every model folder's "controlnet" to its one ControlNet folder.
        fs::create_directories(controlNets);
        // Made after the model's import has created its folder. From here on a ControlNet imported
        // into the shared folder can also be reached through the model's own "controlnet" path.
        fs::create_directory_symlink(controlNets, model / "controlnet");
        // The two seeds give the ControlNets different weights, so their residuals can be told
        // apart.
        for (const auto& [name, seed] : {std::pair<std::string, int>{"canny", 21}, {"depth", 22}}) {
            testsupport::writeSafeTensors(dir / (name + ".safetensors"), testsupport::controlNetTensors(runSD1, at::kHalf, seed));
            importCheckpoint(dir / (name + ".safetensors"), controlNets / (name + ".mlmodelc"), options());
        }
    }

    // The names are those of the imported folders without the ".mlmodelc" ending; an empty list
    // gives the plain model.
    StableDiffusionPipeline pipeline(const std::vector<std::string>& names) const {
        return StableDiffusionPipeline(model, names, MLModelConfiguration{MLComputeUnits::cpuOnly}, /*disableSafety=*/true);
    }

    // Prompt, seed, scheduler and step count are fixed, so two pictures differ only through what a
    // test changes in the request or the pipeline.
    PipelineConfiguration request(std::vector<ControlNetGuidance> guidance) const {
        PipelineConfiguration c("a house by a lake");
        c.stepCount = 4;
        c.seed = 9;
        c.schedulerType = StableDiffusionScheduler::dpmSolverMultistepScheduler;
        c.disableSafety = true;
        // Neither the size nor the proportions match the 256-pixel picture, so each controlled run
        // goes through the fitting as well. The stripes differ in period across and down, 7 and 5
        // pixels.
        CGImage image(200, 120);  // fitted to the picture
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, x % 7 < 3 ? 255 : 0, y % 5 < 2 ? 255 : 0, 128, 255);
        }
        // One copy of the image for each guidance entry. This has to come before the next line,
        // which moves the list away and with it the count.
        c.controlNetInputs.assign(guidance.size(), image);
        c.controlNetGuidance = std::move(guidance);
        return c;
    }

    // Exactly one picture is expected; none, several or an empty entry throws, so the comparisons
    // are given a real image.
    static CGImage run(const StableDiffusionPipeline& p, const PipelineConfiguration& c) {
        const auto images = p.generateImages(c, {});
        if (images.size() != 1 || !images.front()) throw std::runtime_error("no image");
        return *images.front();
    }

    // Both paths are built from the base fixture's folder, which exists by then because a base
    // class is constructed before the members of the derived one.
    const fs::path model = dir / "Model";
    const fs::path controlNets = dir / "controlnet";
};

// The largest difference in a single channel value, on the 0 to 255 scale. The images must be of
// one size, as the second is indexed by the first one's count.
int largestPixelDifference(const CGImage& a, const CGImage& b) {
    int largest = 0;
    for (std::size_t i = 0; i < a.pixels().size(); ++i) largest = std::max(largest, std::abs(int(a.pixels()[i]) - int(b.pixels()[i])));
    return largest;
}

TEST_F(ControlNetRuns, WeightStartAndEndSteerTheRunAndTheControlledUnetSharesTheUnetsProgram) {
    PipelineConfiguration plainRequest = request({});
    // The plain run has to come before the controlled pipeline is made, or the check that no
    // controlled UNet exists yet would prove nothing.
    const CGImage plain = run(pipeline({}), plainRequest);
    EXPECT_FALSE(fs::exists(model / "ControlledUnet.mlmodelc")) << "made only when a ControlNet is used";

    const auto controlled = pipeline({"canny"});
    struct Row {
        // The three numbers are the weight and the start and end of its effect, as fractions of
        // the run.
        ControlNetGuidance guidance;
        bool likePlain;
        const char* why;
    };
    const std::vector<Row> rows{
        {{0.0f, 0.0f, 1.0f}, true, "weight 0: zero residuals, the plain run"},
        {{1.0f, 0.0f, 0.0f}, true, "an end at 0: no step lies within"},
        {{1.0f, 0.0f, 1.0f}, false, "the whole run"},
        {{1.0f, 0.0f, 0.5f}, false, "the first half (the last steps of a tiny model change little)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const CGImage image = run(controlled, request({row.guidance}));
        if (row.likePlain) {
            // One step in a channel is allowed for rounding where the picture should be the plain
            // one; more than 4 is asked for where it should change. The gap between the two limits
            // keeps rounding from being taken for an effect.
            EXPECT_LE(largestPixelDifference(image, plain), 1);
        } else {
            EXPECT_GT(largestPixelDifference(image, plain), 4);
        }
    }

    struct stat unet {}, controlledUnet {};
    ASSERT_EQ(::stat((model / "Unet.mlmodelc" / "model.pt").c_str(), &unet), 0);
    ASSERT_EQ(::stat((model / "ControlledUnet.mlmodelc" / "model.pt").c_str(), &controlledUnet), 0);
    // An inode number identifies a file only within one file system, which is why the device is
    // compared too. Equal pairs mean that both paths lead to the same stored file.
    EXPECT_EQ(unet.st_ino, controlledUnet.st_ino) << "one program file on disk";
    EXPECT_EQ(unet.st_dev, controlledUnet.st_dev);
}

// The importer's graphs take one guidance row as they take two: at guidance 1 a plain and a
// controlled run paint what the guided runs at 1 paint, to the rounding of the kernels, which
// block a batch of one otherwise than one of two.
TEST_F(ControlNetRuns, ImportedGraphsRunTheConditionedRowAloneAtGuidanceOne) {
    for (const auto& names : {std::vector<std::string>{}, std::vector<std::string>{"canny"}}) {
        SCOPED_TRACE(names.empty() ? "plain" : "with a ControlNet");
        const auto p = pipeline(names);
        auto c = request(names.empty() ? std::vector<ControlNetGuidance>{} : std::vector<ControlNetGuidance>{{1.0f}});
        // A negative prompt unlike the prompt makes the two guidance rows differ, so running the
        // wrong row alone would show in the picture.
        c.negativePrompt = "a car in the snow";
        c.guidanceScale = 1.0f;
        const CGImage one = run(p, c);
        // The smallest float above 1, about 1.00000012. It is no longer exactly 1, so both rows
        // are run, yet the mix of them is the conditioned row but for rounding.
        c.guidanceScale = std::nextafter(1.0f, 2.0f);
        EXPECT_LE(largestPixelDifference(one, run(p, c)), 1);
        // Shows that the agreement above means something: were the two rows alike, a strong
        // guidance would change nothing either.
        c.guidanceScale = 15.0f;
        EXPECT_GT(largestPixelDifference(one, run(p, c)), 4) << "guidance matters to this model";
    }
}

TEST_F(ControlNetRuns, ALoRAChangesTheControlledUnetAsItChangesTheUnet) {
    // Every weight of the first transformer's input projection raised by 1: a change a tiny model shows.
    const std::string module = "lora_unet_down_blocks_1_attentions_0_proj_in";
    // Each entry of the product of the two matrices is a sum over 4 ranks of 0.5 * 0.5, which is
    // 1. Alpha 4 over rank 4 scales it by 1, and so does the strength of 1.0 given below.
    testsupport::writeSafeTensors(dir / "style.safetensors",
                                  {{module + ".lora_down.weight", at::full({4, 64, 1, 1}, 0.5, at::kHalf)},
                                   {module + ".lora_up.weight", at::full({64, 4, 1, 1}, 0.5, at::kHalf)},
                                   {module + ".alpha", at::full({}, 4.0, at::kHalf)}},
                                  {{"ss_base_model_version", "sd_v1"}});
    const auto withLoRA = [&](const std::vector<std::string>& names) {
        // The changes are put into the slot of the configuration before the pipeline is built from
        // it, and the same helper serves the plain and the controlled pipeline.
        MLModelConfiguration configuration{MLComputeUnits::cpuOnly, std::make_shared<MLWeightChangesSlot>()};
        configuration.weightChanges->set(loraWeightChanges(model, {{dir / "style.safetensors", 1.0}}));
        return StableDiffusionPipeline(model, names, configuration, /*disableSafety=*/true);
    };
    const CGImage plain = run(pipeline({}), request({}));
    const CGImage plainWithLoRA = run(withLoRA({}), request({}));
    // Asserted first, because a LoRA without visible effect would let the comparison below pass
    // even if the controlled UNet ignored it.
    ASSERT_GT(largestPixelDifference(plain, plainWithLoRA), 4) << "the LoRA changes the picture";
    // At weight 0 the residuals are zero, so the ControlNet adds nothing and the picture shows
    // only whether the controlled UNet received the LoRA.
    const CGImage controlledWithLoRA = run(withLoRA({"canny"}), request({{0.0f}}));
    EXPECT_LE(largestPixelDifference(controlledWithLoRA, plainWithLoRA), 1);
}

TEST_F(ControlNetRuns, ResidualsOfSeveralControlNetsAreScaledAndSummed) {
    const auto both = pipeline({"canny", "depth"});
    // Refers to the models owned by the pipeline, which therefore has to outlive the reference.
    const ControlNet& models = *both.controlNet();
    // One entry with two rows, as in a guided step. The text states beside it are 128 wide for 77
    // tokens, matching the tiny model.
    const std::vector<MLShapedArray<float>> latents{seeded({2, 4, 32, 32}, 1)};
    const auto states = seeded({2, 128, 1, 77}, 2);
    // Each control image embedded once, then given to both guidance rows.
    std::vector<MLShapedArray<float>> images;
    for (const auto& embedded : models.embedControlImages({seeded({1, 3, 256, 256}, 3, 0.0f, 1.0f), seeded({1, 3, 256, 256}, 4, 0.0f, 1.0f)})) {
        EXPECT_EQ(embedded.shape(), (Shape{1, 32, 32, 32}));
        images.push_back(MLShapedArray<float>::concatenating({embedded, embedded}, 0));
    }
    // Scales follow the order of the names given to the pipeline, so 1 and 0 leave the first
    // ControlNet's residuals alone and 0 and 1 the second's. The mixed run must then equal 0.5
    // times the first plus 2 times the second.
    const auto canny = models.execute(latents, 500.0f, states, images, {1.0f, 0.0f});
    const auto depth = models.execute(latents, 500.0f, states, images, {0.0f, 1.0f});
    const auto sum = models.execute(latents, 500.0f, states, images, {0.5f, 2.0f});
    const auto none = models.execute(latents, 500.0f, states, images, {0.0f, 0.0f});
    ASSERT_EQ(sum.size(), 1u);
    // Six skips and the middle, for the one latent entry passed in.
    ASSERT_EQ(sum[0].size(), 7u);
    ASSERT_EQ(none[0].size(), 7u);
    for (const auto& [name, value] : sum[0]) {
        const auto a = canny[0].at(name).scalars(), b = depth[0].at(name).scalars(), s = value.scalars();
        double largest = 0, scale = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            largest = std::max(largest, double(std::abs(s[i] - (0.5f * a[i] + 2.0f * b[i]))));
            scale = std::max(scale, double(std::abs(s[i])));
        }
        // The tolerance is relative to the largest value of that residual: if it is 3, the sum may
        // be off by 0.000003.
        EXPECT_LE(largest, 1e-6 * scale) << name;
        // With every scale at 0 the residuals are still given, in full shape and filled with
        // zeros, so the caller can pass them on unchanged.
        EXPECT_EQ(none[0].at(name).shape(), value.shape());
        // An assertion, so that the first value other than zero ends the test instead of reporting
        // thousands of them.
        for (float v : none[0].at(name).scalars()) ASSERT_EQ(v, 0.0f) << name;
    }
}

}  // namespace
