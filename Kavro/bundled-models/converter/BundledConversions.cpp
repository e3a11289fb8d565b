/*
 * Turns TF.js and ncnn source models into TorchScript modules and writes them as compiled model
 * folders. A reader yields a ScriptProgram, `build()` makes the module, `checkRuns` tries it, and
 * only then is the folder written, so a conversion that fails its trial throws before any output.
 * The two upscaler conversions share `writeUpscaler`, while the classifier first extends the
 * program's result. Running a finished program on raw floats and shortening an error to one line
 * are separate helpers.
 */
#include "BundledConversions.h"

#include "NcnnModel.h"
#include "ScriptProgram.h"
#include "TfjsLayers.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace BundledModels {

namespace {

// Runs the program on a small input so a conversion that cannot run, or gives the wrong shape,
// fails the build step instead of the app.
void checkRuns(torch::jit::Module& module, std::vector<std::int64_t> inputShape, std::vector<std::int64_t> outputShape)
{
    torch::NoGradGuard noGrad;
    const auto output = module.forward({torch::rand(inputShape)}).toTensor();
    if (output.sizes().vec() != outputShape)
        throw std::runtime_error("The converted model gives the shape " + intList(output.sizes().vec()) + ", expected "
                                 + intList(outputShape));
    if (!torch::isfinite(output).all().item<bool>())
        throw std::runtime_error("The converted model gives values that are not finite");
}

void writeUpscaler(ScriptProgram program, const std::filesystem::path& folder, int side, int scale, const std::string& origin)
{
    auto module = program.build();
    // The trial uses a 16 × 16 input whatever `side` is, which keeps it cheap: with a scale of 4
    // it expects 64 × 64. The folder then declares the full `side`.
    checkRuns(module, {1, 3, 16, 16}, {1, 3, 16 * scale, 16 * scale});
    writeCompiledModel(folder, module, {{"input", {1, 3, side, side}}}, {{"output", {1, 3, side * scale, side * scale}}},
                       {{"convertedFrom", origin}});
}

}  // namespace

void convertNsfwClassifier(const std::filesystem::path& modelModule, const std::vector<std::filesystem::path>& shardModules,
                           const std::filesystem::path& folder, int side, const std::string& origin)
{
    ScriptProgram program = convertTfjs(readTfjsJsModules(modelModule, shardModules), "image");
    // Hentai + Porn + Sexy: everything the classifier does not call a drawing or neutral.
    const std::string p = program.result();
    // `p` is the text of an expression of shape [1, 5]. The sum of three columns has shape [1],
    // `unsqueeze(1)` makes it [1, 1], and joining along dimension 1 gives [1, 6]. Probabilities
    // 0.1, 0.2, 0.3, 0.25, 0.15 get 0.2 + 0.25 + 0.15 = 0.6 as the sixth. This must precede
    // `build()`.
    program.setResult("torch.cat([" + p + ", (" + p + "[:, 1] + " + p + "[:, 3] + " + p + "[:, 4]).unsqueeze(1)], 1)");
    auto module = program.build();
    checkRuns(module, {1, 3, side, side}, {1, 6});
    // Labels match outputs by position, so the new label goes last, like the column added above.
    auto labels = nsfwClasses;
    labels.push_back("NSFW");
    writeCompiledModel(folder, module, {{"image", {1, 3, side, side}}}, {{"classLabelProbs", {1, 6}}},
                       {{"classLabels", labels}, {"convertedFrom", origin}});
}

void convertTfjsUpscaler(const std::filesystem::path& modelJson, const std::filesystem::path& folder, int side, int scale,
                         const std::string& origin)
{
    writeUpscaler(convertTfjs(readTfjsLayersModel(modelJson), "input"), folder, side, scale, origin);
}

void convertNcnnUpscaler(const std::filesystem::path& param, const std::filesystem::path& bin,
                         const std::filesystem::path& folder, int side, int scale, const std::string& origin)
{
    writeUpscaler(readNcnnModel(param, bin, "input"), folder, side, scale, origin);
}

std::vector<std::int64_t> runProgram(const std::filesystem::path& program, const std::filesystem::path& input,
                                     const std::vector<std::int64_t>& shape, const std::filesystem::path& output)
{
    auto module = torch::jit::load(program.string());
    auto values = torch::empty(shape, torch::kFloat32);
    std::ifstream in(input, std::ios::binary);
    in.read(reinterpret_cast<char*>(values.data_ptr<float>()), values.numel() * 4);
    // A short read sets the stream's fail state, and so does a file that could not be opened. A
    // shape of 1, 3, 2, 2 needs 12 floats, or 48 bytes; further bytes are ignored.
    if (!in)
        throw std::runtime_error("The input file is shorter than the shape");
    at::NoGradGuard noGrad;
    // The raw write below walks memory in order, so a result with strides must first be laid out
    // contiguously.
    const auto result = module.forward({values}).toTensor().contiguous();
    std::ofstream(output, std::ios::binary).write(reinterpret_cast<const char*>(result.data_ptr<float>()), result.numel() * 4);
    return result.sizes().vec();
}

std::string errorLine(const std::exception& error)
{
    const auto* torchError = dynamic_cast<const c10::Error*>(&error);
    if (!torchError)
        return error.what();
    std::istringstream lines(torchError->what_without_backtrace());
    std::string line;
    // Skips leading blank lines, so a message that begins with a line break still gives its first
    // line of real text.
    while (std::getline(lines, line) && line.find_first_not_of(" \t") == std::string::npos) {
    }
    return line;
}

}  // namespace BundledModels
