// Writes one bundled image model from the files of the package it comes from. Used by the build:
//   kavro-convert-model nsfw <out.mlmodelc> <side> <origin> <model module> <shard module>...
//   kavro-convert-model tfjs-upscaler <out.mlmodelc> <side> <scale> <origin> <model.json>
//   kavro-convert-model ncnn-upscaler <out.mlmodelc> <side> <scale> <origin> <param> <bin>
// and, to compare a converted model with a reference by hand:
//   kavro-convert-model run <model.pt> <input.f32> <n> <c> <h> <w> <output.f32>

#include "BundledConversions.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

// An argument that must be a size in pixels or a scale.
int positiveArgument(const std::string& text, const char* what)
{
    std::size_t used = 0;
    long value = 0;
    try {
        value = std::stol(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || value < 1 || value > 65536)
        throw std::runtime_error(std::string("The ") + what + " must be a whole number from 1 to 65536, not \"" + text + "\"");
    return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() >= 5 && args[0] == "nsfw") {
            std::vector<std::filesystem::path> shards(args.begin() + 5, args.end());
            BundledModels::convertNsfwClassifier(args[4], shards, args[1], positiveArgument(args[2], "side"), args[3]);
        } else if (args.size() == 6 && args[0] == "tfjs-upscaler") {
            BundledModels::convertTfjsUpscaler(args[5], args[1], positiveArgument(args[2], "side"),
                                               positiveArgument(args[3], "scale"), args[4]);
        } else if (args.size() == 7 && args[0] == "ncnn-upscaler") {
            BundledModels::convertNcnnUpscaler(args[5], args[6], args[1], positiveArgument(args[2], "side"),
                                               positiveArgument(args[3], "scale"), args[4]);
        } else if (args.size() == 8 && args[0] == "run") {
            const std::vector<std::int64_t> shape = {positiveArgument(args[3], "batch size"),
                                                     positiveArgument(args[4], "channel count"),
                                                     positiveArgument(args[5], "height"), positiveArgument(args[6], "width")};
            const std::vector<std::int64_t> outputShape = BundledModels::runProgram(args[1], args[2], shape, args[7]);
            std::cout << "output shape [";
            const char* separator = "";
            for (const std::int64_t side : outputShape) {
                std::cout << separator << side;
                separator = ", ";
            }
            std::cout << "]\n";
        } else {
            std::cerr << "usage: kavro-convert-model nsfw|tfjs-upscaler|ncnn-upscaler ...\n";
            return 2;
        }
    } catch (const std::exception& error) {
        std::cerr << "kavro-convert-model: " << BundledModels::errorLine(error) << "\n";
        return 1;
    }
    return 0;
}
