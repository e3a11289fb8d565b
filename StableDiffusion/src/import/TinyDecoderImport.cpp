#include <StableDiffusion/TinyDecoderImporter.h>

#include "import/CheckpointWeights.h"
#include "import/GraphParts.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <unistd.h>

namespace StableDiffusion {

namespace fs = std::filesystem;
using Kind = CheckpointImportError::Kind;
using import::anyExtent;
using import::expectShape;
using import::GraphBuilder;
using import::num;
using import::unexpectedLayout;

namespace {

[[noreturn]] void refuse(Kind kind, const std::string& message) { throw CheckpointImportError(kind, message); }

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::unique_ptr<weights::SafeTensorsFile> openWeights(const fs::path& file) {
    try {
        return std::make_unique<weights::SafeTensorsFile>(file);
    } catch (const weights::RefusedPickleError& e) {
        refuse(Kind::pickled, file.filename().string() + ": " + e.reason());
    } catch (const weights::SafeTensorsError& e) {
        refuse(Kind::damaged, e.what());
    }
}

// A leading run of digits and the rest after its dot: "12.conv.0.weight" -> 12, "conv.0.weight".
std::optional<std::pair<int, std::string>> indexed(std::string_view name) {
    int index = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), index);
    if (error != std::errc() || end == name.data() || end == name.data() + name.size() || *end != '.' || index < 0 || index > 10000) {
        return std::nullopt;
    }
    return std::pair{index, std::string(end + 1, name.data() + name.size())};
}

// Every decoder weight under one name: "layers.N.…", N counted as AutoencoderTiny counts (its
// first convolution is layer 0). The single files count the clamp as their layer 0.
std::optional<std::string> canonicalName(const std::string& name) {
    std::string_view rest = name;
    for (const std::string_view prefix : {"first_stage_model.", "vae."}) {
        if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    }
    for (const std::string_view prefix : {"taesd_decoder.", "decoder."}) {
        if (rest.starts_with(prefix)) {
            rest.remove_prefix(prefix.size());
            break;
        }
    }
    if (rest.starts_with("layers.")) {
        rest.remove_prefix(7);
        if (const auto layer = indexed(rest)) return "layers." + num(layer->first) + "." + layer->second;
        return std::nullopt;
    }
    // An encoder's weights, or a whole autoencoder's parts other than the decoder's, are not ours.
    if (name.starts_with("encoder.") || name.starts_with("taesd_encoder.")) return std::nullopt;
    if (const auto layer = indexed(rest)) {
        // Layer 0 of a single file is the clamp, which has no weights: an encoder's first
        // convolution stands there.
        if (layer->first == 0) return "unexpected." + name;
        return "layers." + num(layer->first - 1) + "." + layer->second;
    }
    return "unexpected." + name;
}

struct ReadDecoder {
    import::CheckpointWeights weights;
    TinyDecoderSummary summary;
    // The layers in order, for the graph.
    enum class Layer { convolutionIn, block, upsample, convolution, convolutionOut };
    std::vector<std::pair<Layer, int>> layers;
};

// The folder an AutoencoderTiny is given as: the folder itself, its config.json or its weight file.
fs::path folderOf(const fs::path& input) {
    std::error_code error;
    if (fs::is_directory(input, error)) return input;
    const auto parent = input.parent_path();
    const std::string name = input.filename().string();
    if ((name == "config.json" || name.starts_with("diffusion_pytorch_model")) && fs::is_regular_file(parent / "config.json", error)) {
        return parent;
    }
    return {};
}

fs::path folderWeights(const fs::path& folder) {
    std::error_code error;
    for (const char* name : {"diffusion_pytorch_model.safetensors", "diffusion_pytorch_model.fp16.safetensors",
                             "diffusion_pytorch_model.bin", "diffusion_pytorch_model.fp16.bin"}) {
        if (fs::is_regular_file(folder / name, error)) return folder / name;
    }
    refuse(Kind::notACheckpoint, folder.string() + " holds no diffusion_pytorch_model.safetensors");
}

bool namesXL(const std::string& text) { return lowered(text).find("xl") != std::string::npos; }

ReadDecoder readDecoder(const fs::path& input, std::optional<TinyDecoderFamily> chosen) {
    std::error_code error;
    if (!fs::exists(input, error)) refuse(Kind::notACheckpoint, input.string() + " does not exist");
    ReadDecoder read;
    fs::path file = input;
    std::string nameSaysXL = input.filename().string();
    const fs::path folder = folderOf(input);
    if (!folder.empty()) {
        read.summary.layout = "AutoencoderTiny folder";
        file = folderWeights(folder);
        nameSaysXL = folder.filename().string();
        std::ifstream in(folder / "config.json");
        const auto config = nlohmann::json::parse(in, nullptr, false);
        if (!config.is_object()) refuse(Kind::damaged, (folder / "config.json").string() + " is not a JSON object");
        const std::string type = config.value("_class_name", std::string());
        if (!type.empty() && type != "AutoencoderTiny") {
            refuse(Kind::unsupported, folder.filename().string() + " holds a " + type + ", not a tiny autoencoder (AutoencoderTiny)");
        }
        if (const auto origin = config.find("_name_or_path"); origin != config.end() && origin->is_string()) {
            nameSaysXL += " " + origin->get<std::string>();
        }
    } else {
        read.summary.layout = "single file";
    }
    read.weights.add(openWeights(file), canonicalName);
    if (read.weights.size() == 0) {
        refuse(Kind::damaged, file.filename().string() + " holds no decoder weights (a tiny decoder's file is named like taesd_decoder.safetensors)");
    }
    const auto stray = read.weights.namesStartingWith("unexpected.");
    if (read.weights.has("unexpected.0.weight")) {
        refuse(Kind::damaged, file.filename().string() + " is a tiny autoencoder's encoder; import its decoder (such as taesd_decoder.safetensors)");
    }
    if (!stray.empty()) unexpectedLayout("weight \"" + stray.front().substr(11) + "\" (not a tiny decoder's)");

    auto& weights = read.weights;
    const auto key = [](int layer, const std::string& rest) { return "layers." + num(layer) + "." + rest; };
    const int count = weights.countIndexed("layers.");
    const auto& first = expectShape(weights, key(0, "weight"), {anyExtent, anyExtent, 3, 3});
    expectShape(weights, key(0, "bias"), {first[0]});
    const int channels = static_cast<int>(first[1]);
    std::int64_t width = first[0];
    read.layers.push_back({ReadDecoder::Layer::convolutionIn, 0});
    int upsamples = 0;
    bool ended = false;
    // Layer 1 is the activation after the first convolution; then blocks, and an upsampling
    // (no weights) before each bias-free convolution; a convolution with a bias ends it.
    if (!weights.namesStartingWith(key(1, "")).empty()) unexpectedLayout("layer 1");
    for (int layer = 2; layer < count; ++layer) {
        if (ended) unexpectedLayout("layer " + num(layer) + " (after the output convolution)");
        if (weights.has(key(layer, "conv.0.weight"))) {
            const auto& in = expectShape(weights, key(layer, "conv.0.weight"), {anyExtent, width, 3, 3});
            const std::int64_t out = in[0];
            expectShape(weights, key(layer, "conv.2.weight"), {out, out, 3, 3});
            expectShape(weights, key(layer, "conv.4.weight"), {out, out, 3, 3});
            for (const char* part : {"conv.0.bias", "conv.2.bias", "conv.4.bias"}) expectShape(weights, key(layer, part), {out});
            if (out != width) expectShape(weights, key(layer, "skip.weight"), {out, width, 1, 1});
            width = out;
            read.layers.push_back({ReadDecoder::Layer::block, layer});
        } else if (weights.namesStartingWith(key(layer, "")).empty()) {
            if (layer + 1 >= count || !weights.has(key(layer + 1, "weight")) || weights.has(key(layer + 1, "bias"))) {
                unexpectedLayout("layer " + num(layer) + " (an upsampling not followed by a bias-free convolution)");
            }
            ++upsamples;
            read.layers.push_back({ReadDecoder::Layer::upsample, layer});
        } else if (weights.has(key(layer, "weight")) && !weights.has(key(layer, "bias"))) {
            if (read.layers.back().first != ReadDecoder::Layer::upsample) unexpectedLayout("layer " + num(layer));
            width = expectShape(weights, key(layer, "weight"), {anyExtent, width, 3, 3})[0];
            read.layers.push_back({ReadDecoder::Layer::convolution, layer});
        } else if (weights.has(key(layer, "weight"))) {
            expectShape(weights, key(layer, "weight"), {3, width, 3, 3});
            expectShape(weights, key(layer, "bias"), {3});
            read.layers.push_back({ReadDecoder::Layer::convolutionOut, layer});
            ended = true;
        } else {
            unexpectedLayout("layer " + num(layer));
        }
    }
    if (!ended) unexpectedLayout("decoder (it has no output convolution to three colours)");
    if (upsamples < 1 || upsamples > 5) unexpectedLayout("decoder (" + num(upsamples) + " upsamplings)");
    // Every weight was taken by a layer: a stray one says the file is something else.
    std::size_t used = 0;
    for (int layer = 0; layer < count; ++layer) used += weights.namesStartingWith(key(layer, "")).size();
    if (used != weights.size()) unexpectedLayout("decoder (weights no layer takes)");

    if (channels != 4 && channels != 16) {
        refuse(Kind::unsupported, "A decoder of " + num(channels) + " latent channels is for no model this build runs (TAESD and TAESDXL take 4, TAESD3 16)");
    }
    if (chosen && latentChannelsOf(*chosen) != channels) {
        refuse(Kind::unsupported, "This decoder takes " + num(channels) + " latent channels: it is no " + std::string(displayName(*chosen)) +
                                      ", which takes " + num(latentChannelsOf(*chosen)));
    }
    const TinyDecoderFamily family = chosen                ? *chosen
                                     : channels == 16      ? TinyDecoderFamily::stableDiffusion3
                                     : namesXL(nameSaysXL) ? TinyDecoderFamily::stableDiffusionXL
                                                           : TinyDecoderFamily::stableDiffusion;
    read.summary.info = {family, channels, 1 << upsamples};
    return read;
}

void writeGraph(ReadDecoder& read, GraphBuilder& g) {
    const auto key = [](int layer, const std::string& rest) { return "layers." + num(layer) + "." + rest; };
    const auto conv = [&](const std::string& prefix, const std::string& input, bool bias, int padding) {
        return "torch.conv2d(" + input + ", " + g.w(prefix + "weight") + ", " + (bias ? g.w(prefix + "bias") : std::string("None")) +
               ", [1, 1], [" + num(padding) + ", " + num(padding) + "])";
    };
    g.program().setInputs({"z"});
    // The latents are held within ±3 smoothly, as the decoders were trained.
    g.line("x = torch.tanh(z / 3.0) * 3.0");
    for (const auto& [kind, layer] : read.layers) {
        switch (kind) {
            case ReadDecoder::Layer::convolutionIn: g.line("x = torch.relu(" + conv(key(layer, ""), "x", true, 1) + ")"); break;
            case ReadDecoder::Layer::block: {
                g.line("h = torch.relu(" + conv(key(layer, "conv.0."), "x", true, 1) + ")");
                g.line("h = torch.relu(" + conv(key(layer, "conv.2."), "h", true, 1) + ")");
                g.line("h = " + conv(key(layer, "conv.4."), "h", true, 1));
                const std::string skip = read.weights.has(key(layer, "skip.weight")) ? conv(key(layer, "skip."), "x", false, 0) : "x";
                g.line("x = torch.relu(h + " + skip + ")");
                break;
            }
            case ReadDecoder::Layer::upsample: g.line("x = torch.upsample_nearest2d(x, [x.size(2) * 2, x.size(3) * 2])"); break;
            case ReadDecoder::Layer::convolution: g.line("x = " + conv(key(layer, ""), "x", false, 1)); break;
            case ReadDecoder::Layer::convolutionOut: g.line("x = " + conv(key(layer, ""), "x", true, 1)); break;
        }
    }
    // The decoders draw in 0...1; the pipelines' decoders in -1...1.
    g.program().setResult("x * 2.0 - 1.0");
}

}  // namespace

TinyDecoderSummary inspectTinyDecoder(const fs::path& input, std::optional<TinyDecoderFamily> family) {
    return readDecoder(input, family).summary;
}

TinyDecoderSummary importTinyDecoder(const fs::path& input, const fs::path& output, std::optional<TinyDecoderFamily> family) {
    ReadDecoder read = readDecoder(input, family);
    std::error_code error;
    if (output.filename().empty() || fs::symlink_status(output, error).type() != fs::file_type::not_found) {
        refuse(Kind::outputExists, output.string() + " already exists; choose a new folder");
    }
    // Written beside its place and renamed into it whole.
    const fs::path staging = output.parent_path() / ("." + output.filename().string() + ".partial-" + std::to_string(::getpid()));
    fs::remove_all(staging, error);
    if (!output.parent_path().empty()) fs::create_directories(output.parent_path(), error);
    try {
        GraphBuilder g(read.weights, /*keepFloat32=*/true, /*dryRun=*/false);
        writeGraph(read, g);
        const auto& info = read.summary.info;
        const std::int64_t side = 64;
        import::writeCompiledModel(staging, g.program().build(), {{"z", {1, info.latentChannels, side, side}}},
                                   {{"image", {1, 3, side * info.scale, side * info.scale}}},
                                   {{tinyDecoderDescriptionKey,
                                     {{"family", std::string(displayName(info.family))},
                                      {"latentChannels", info.latentChannels},
                                      {"scale", info.scale},
                                      {"source", input.filename().string()}}}},
                                   [](const void*, std::size_t) {});
        read.weights.checkWhole();
        fs::rename(staging, output);
    } catch (const CheckpointImportError&) {
        fs::remove_all(staging, error);
        throw;
    } catch (const std::exception& e) {
        fs::remove_all(staging, error);
        refuse(Kind::writeFailed, "Cannot write " + output.string() + ": " + e.what());
    }
    return read.summary;
}

}  // namespace StableDiffusion
