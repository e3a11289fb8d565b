#pragma once

// The three bundled image models, each from the files of the package it comes from, written as
// compiled model folders that take what the app feeds: [1, 3, side, side] RGB in 0...1.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace BundledModels {

// The five classes of the nsfwjs classifier, in its output order.
inline const std::vector<std::string> nsfwClasses = {"Drawing", "Hentai", "Neutral", "Porn", "Sexy"};

// The classifier (input "image", [1, 3, side, side]) with a sixth output "NSFW": the sum of the
// Hentai, Porn and Sexy probabilities. `modelModule` and `shardModules` are the package's
// JavaScript modules of the model.
void convertNsfwClassifier(const std::filesystem::path& modelModule, const std::vector<std::filesystem::path>& shardModules,
                           const std::filesystem::path& folder, int side, const std::string& origin);

// A × `scale` upscaler (input "input", [1, 3, side, side]; output "output") from a TF.js layers
// model.json, or from an ncnn param/bin pair.
void convertTfjsUpscaler(const std::filesystem::path& modelJson, const std::filesystem::path& folder, int side, int scale,
                         const std::string& origin);
void convertNcnnUpscaler(const std::filesystem::path& param, const std::filesystem::path& bin,
                         const std::filesystem::path& folder, int side, int scale, const std::string& origin);

// Runs a converted model's program on `input` (raw float32 of `shape`) and writes its output the
// same way, to compare a conversion with a reference by hand; returns the output's shape.
std::vector<std::int64_t> runProgram(const std::filesystem::path& program, const std::filesystem::path& input,
                                     const std::vector<std::int64_t>& shape, const std::filesystem::path& output);

// The first line of what went wrong: libtorch's own errors carry a backtrace after it.
std::string errorLine(const std::exception& error);

}  // namespace BundledModels
