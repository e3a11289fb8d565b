#include <StableDiffusion/UpscalerImport.h>

#include <StableDiffusion/CheckpointImporter.h>

#include "import/CheckpointWeights.h"
#include "import/GraphParts.h"
#include "import/ScriptProgram.h"
#include "weights/SafeTensors.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>

namespace StableDiffusion {

namespace fs = std::filesystem;
using import::anyExtent;
using import::CheckpointWeights;
using import::conv;
using import::expectShape;
using import::GraphBuilder;
using import::num;

namespace {

// Every image these networks take or give is RGB.
constexpr std::int64_t rgb = 3;
constexpr int largestScale = 8;

[[noreturn]] void refuse(const fs::path& file, const std::string& why) {
    throw UpscalerImportError(file.filename().string() + ": " + why);
}

bool startsWithAny(const std::vector<std::string>& names, const std::string& prefix) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return name.starts_with(prefix); });
}

// One spelling of a weight's name into the one form the graph reads (Real-ESRGAN's).
struct Spelling {
    std::regex pattern;
    std::string form;
};

// ESRGAN's later named layout and Real-ESRGAN's own.
const std::vector<Spelling>& namedSpellings() {
    static const std::vector<Spelling> spellings = {
        {std::regex(R"(conv_first\.(weight|bias))"), "conv_first.$1"},
        {std::regex(R"((?:RRDB_trunk|body)\.(\d+)\.(?:RDB|rdb)([123])\.conv([1-5])\.(weight|bias))"), "body.$1.rdb$2.conv$3.$4"},
        {std::regex(R"((?:trunk_conv|conv_body)\.(weight|bias))"), "conv_body.$1"},
        {std::regex(R"((?:upconv|conv_up)([1-3])\.(weight|bias))"), "conv_up$1.$2"},
        {std::regex(R"((?:HRconv|conv_hr)\.(weight|bias))"), "conv_hr.$1"},
        {std::regex(R"(conv_last\.(weight|bias))"), "conv_last.$1"},
    };
    return spellings;
}

std::optional<std::string> respelled(const std::string& name, const std::vector<Spelling>& spellings) {
    for (const auto& spelling : spellings) {
        if (std::regex_match(name, spelling.pattern)) return std::regex_replace(name, spelling.pattern, spelling.form);
    }
    return std::nullopt;
}

// The original ESRGAN's sequential layout: model.0 the first convolution, model.1.sub the trunk
// (its blocks, then the trunk's last convolution at index `blocks`), then per enlargement an
// upsample, a convolution and an activation (convolutions at 3, 6, 9), then the high-resolution
// convolution and the last, two and four places after the last enlargement's.
std::map<std::string, std::string> sequentialNames(const std::vector<std::string>& names, const fs::path& file) {
    static const std::regex block(R"(model\.1\.sub\.(\d+)\.RDB([123])\.conv([1-5])\.0\.(weight|bias))");
    static const std::regex trunkEnd(R"(model\.1\.sub\.(\d+)\.(weight|bias))");
    static const std::regex layer(R"(model\.(\d+)\.(weight|bias))");
    int blocks = 0;
    std::smatch match;
    for (const auto& name : names) {
        if (std::regex_match(name, match, block)) blocks = std::max(blocks, std::stoi(match[1].str().substr(0, 6)) + 1);
    }
    std::set<int> layers;
    for (const auto& name : names) {
        if (std::regex_match(name, match, layer) && match[1].length() <= 4) layers.insert(std::stoi(match[1]));
    }
    layers.erase(0);
    if (layers.size() < 2) refuse(file, "its sequential layout has no final convolutions (model.N after the trunk)");
    const int last = *layers.rbegin();
    const int enlargements = (last - 4) / 3;
    std::set<int> expected = {last - 2, last};
    for (int k = 1; k <= enlargements; ++k) expected.insert(3 * k);
    if ((last - 4) % 3 != 0 || enlargements > 3 || layers != expected) {
        refuse(file, "its layers model.N do not follow ESRGAN's sequence (" + num(last) + " is not 4 + 3 × enlargements)");
    }
    std::map<std::string, std::string> renamed;
    for (const auto& name : names) {
        if (std::regex_match(name, match, block)) {
            renamed[name] = "body." + match[1].str() + ".rdb" + match[2].str() + ".conv" + match[3].str() + "." + match[4].str();
        } else if (std::regex_match(name, match, trunkEnd) && match[1].length() <= 6 && std::stoi(match[1]) == blocks) {
            renamed[name] = "conv_body." + match[2].str();
        } else if (std::regex_match(name, match, layer) && match[1].length() <= 4) {
            const int index = std::stoi(match[1]);
            const std::string kind = match[2];
            if (index == 0) renamed[name] = "conv_first." + kind;
            else if (index == last - 2) renamed[name] = "conv_hr." + kind;
            else if (index == last) renamed[name] = "conv_last." + kind;
            else renamed[name] = "conv_up" + num(index / 3) + "." + kind;
        }
    }
    return renamed;
}

std::string architectureName(const UpscalerArchitecture& a) {
    return a.kind == UpscalerArchitecture::Kind::compact ? "SRVGGNetCompact" : "RRDBNet";
}

// Every weight the network of these sizes reads, in the one form.
std::set<std::string> weightNames(const UpscalerArchitecture& a) {
    std::set<std::string> names;
    const auto layer = [&](const std::string& prefix) {
        names.insert(prefix + "weight");
        names.insert(prefix + "bias");
    };
    if (a.kind == UpscalerArchitecture::Kind::compact) {
        for (int i = 0; i <= a.blocks; ++i) {
            layer("body." + num(2 * i) + ".");
            names.insert("body." + num(2 * i + 1) + ".weight");
        }
        layer("body." + num(2 * a.blocks + 2) + ".");
        return names;
    }
    layer("conv_first.");
    for (int i = 0; i < a.blocks; ++i) {
        for (int k = 1; k <= 3; ++k) {
            for (int m = 1; m <= 5; ++m) layer("body." + num(i) + ".rdb" + num(k) + ".conv" + num(m) + ".");
        }
    }
    layer("conv_body.");
    for (int k = 1; (1 << (k - 1)) < a.scale * a.unshuffle; ++k) layer("conv_up" + num(k) + ".");
    layer("conv_hr.");
    layer("conv_last.");
    return names;
}

struct ReadUpscaler {
    CheckpointWeights weights;
    UpscalerArchitecture architecture;
};

// The file's weights under the one form's names, and the architecture they make.
std::unique_ptr<ReadUpscaler> readUpscaler(const fs::path& file) {
    std::unique_ptr<weights::SafeTensorsFile> opened;
    try {
        opened = std::make_unique<weights::SafeTensorsFile>(file);
    } catch (const weights::RefusedPickleError& error) {
        refuse(file, error.reason());
    } catch (const std::exception& error) {
        throw UpscalerImportError(error.what());
    }
    std::vector<std::string> all;
    for (const auto& [name, tensor] : opened->weights()) all.push_back(name);
    for (const auto& [name, tensor] : opened->others()) all.push_back(name);
    if (all.empty()) refuse(file, "it holds no weights");

    // A trainer's file keeps the averaged weights beside the trained ones: the averaged are used.
    std::string wrapping;
    for (const char* prefix : {"params_ema.", "params."}) {
        if (startsWithAny(all, prefix)) {
            wrapping = prefix;
            break;
        }
    }
    std::vector<std::string> names;
    for (const auto& name : all) {
        if (name.starts_with(wrapping)) names.push_back(name.substr(wrapping.size()));
    }
    const auto has = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); };

    auto read = std::make_unique<ReadUpscaler>();
    UpscalerArchitecture& architecture = read->architecture;
    std::map<std::string, std::string> renamed;
    if (has("model.0.weight")) {
        renamed = sequentialNames(names, file);
    } else if (has("conv_first.weight")) {
        for (const auto& name : names) {
            if (auto form = respelled(name, namedSpellings())) renamed[name] = *form;
        }
    } else if (has("body.0.weight") && has("body.1.weight")) {
        architecture.kind = UpscalerArchitecture::Kind::compact;
        static const std::regex layer(R"(body\.(\d{1,4})\.(weight|bias))");
        for (const auto& name : names) {
            if (std::regex_match(name, layer)) renamed[name] = name;
        }
    } else {
        refuse(file, "it is no ESRGAN or Real-ESRGAN upscaler (neither RRDBNet's nor SRVGGNetCompact's weights are there)");
    }
    for (const auto& name : names) {
        if (!renamed.contains(name)) {
            refuse(file, "it holds the weight \"" + wrapping + name + "\", which " + architectureName(architecture) +
                             " does not have");
        }
    }
    read->weights.add(std::move(opened), [&](const std::string& name) -> std::optional<std::string> {
        if (!name.starts_with(wrapping)) return std::nullopt;  // the other copy of a trainer's file
        return renamed.at(name.substr(wrapping.size()));
    });

    // The sizes follow from the weights, each then checked where the graph uses it.
    const CheckpointWeights& weights = read->weights;
    const auto shapeOf = [&](const std::string& name) -> const std::vector<std::int64_t>& {
        if (!weights.has(name)) refuse(file, "it has no weight \"" + name + "\"");
        const auto& shape = weights.shape(name);
        if (shape.size() != 4 || shape[0] < 1 || shape[1] < 1) refuse(file, "the weight \"" + name + "\" is no convolution's kernel");
        return shape;
    };
    const auto toInt = [&](std::int64_t value, const std::string& what) {
        if (value < 1 || value > 4096) refuse(file, what + " of " + num(value) + " is out of range");
        return static_cast<int>(value);
    };
    try {
        if (architecture.kind == UpscalerArchitecture::Kind::rrdbNet) {
            const auto& first = shapeOf("conv_first.weight");
            architecture.features = toInt(first[0], "a width");
            architecture.blocks = weights.countIndexed("body.");
            if (architecture.blocks < 1) refuse(file, "its trunk has no blocks");
            architecture.growth = toInt(shapeOf("body.0.rdb1.conv1.weight")[0], "a growth");
            const std::int64_t out = shapeOf("conv_last.weight")[0];
            if (out != rgb) refuse(file, "it gives " + num(out) + " channels; only RGB upscalers are taken");
            if (first[1] == rgb) architecture.unshuffle = 1;
            else if (first[1] == rgb * 4) architecture.unshuffle = 2;
            else if (first[1] == rgb * 16) architecture.unshuffle = 4;
            else refuse(file, "it takes " + num(first[1]) + " channels; only RGB upscalers are taken");
            int enlargements = 0;
            while (weights.has("conv_up" + num(enlargements + 1) + ".weight")) ++enlargements;
            if ((1 << enlargements) < architecture.unshuffle) refuse(file, "it makes the picture smaller");
            architecture.scale = (1 << enlargements) / architecture.unshuffle;
        } else {
            const int highest = weights.countIndexed("body.") - 1;
            if (highest < 2 || highest % 2 != 0) refuse(file, "its layers body.N do not end in a convolution");
            const auto& first = shapeOf("body.0.weight");
            if (first[1] != rgb) refuse(file, "it takes " + num(first[1]) + " channels; only RGB upscalers are taken");
            architecture.features = toInt(first[0], "a width");
            architecture.blocks = (highest - 2) / 2;
            architecture.growth = 0;
            const std::int64_t out = shapeOf("body." + num(highest) + ".weight")[0];
            int scale = 1;
            while (scale <= largestScale && rgb * scale * scale < out) ++scale;
            if (scale > largestScale || rgb * scale * scale != out) {
                refuse(file, "its last convolution gives " + num(out) + " channels, no RGB picture times a whole scale up to " +
                                 num(largestScale));
            }
            architecture.scale = scale;
        }
        if (architecture.scale > largestScale) refuse(file, "it enlarges more than " + num(largestScale) + " times");
    } catch (const CheckpointImportError& error) {
        refuse(file, error.what());
    }
    // A weight the sizes leave no place for (a block past a gap, a fourth enlargement) is no part
    // of this network: refused rather than left out.
    const std::set<std::string> places = weightNames(architecture);
    for (const auto& place : places) {
        if (!read->weights.has(place)) refuse(file, "it has no weight \"" + place + "\" that " + architecture.description() + " reads");
    }
    for (const auto& [original, form] : renamed) {
        if (!places.contains(form)) {
            refuse(file, "it holds the weight \"" + wrapping + original + "\", which " + architectureName(architecture) +
                             " of these sizes does not have");
        }
    }
    return read;
}

std::string leaky(const std::string& x) { return "torch.leaky_relu(" + x + ", 0.2)"; }

void writeRrdbNet(GraphBuilder& g, const UpscalerArchitecture& a) {
    const std::int64_t nf = a.features, gc = a.growth, f = a.unshuffle;
    g.line("x = input");
    if (f > 1) {
        // Folded by the factor: a side that is no multiple of it is padded by reflection and the
        // output cut back.
        g.line("height = x.size(2)");
        g.line("width = x.size(3)");
        g.line("x = torch.reflection_pad2d(x, [0, (" + num(f) + " - width % " + num(f) + ") % " + num(f) + ", 0, (" + num(f) +
               " - height % " + num(f) + ") % " + num(f) + "])");
        g.line("x = torch.pixel_unshuffle(x, " + num(f) + ")");
    }
    g.line("feat = " + conv(g, "conv_first.", "x", 1, 1, 3, rgb * f * f, nf));
    g.line("trunk = feat");
    for (int i = 0; i < a.blocks; ++i) {
        g.line("block = trunk");
        for (int k = 1; k <= 3; ++k) {
            const std::string p = "body." + num(i) + ".rdb" + num(k) + ".conv";
            std::string taken = "block";
            for (int m = 1; m <= 4; ++m) {
                g.line("x" + num(m) + " = " + leaky(conv(g, p + num(m) + ".", "torch.cat([" + taken + "], 1)", 1, 1, 3, nf + (m - 1) * gc, gc)));
                taken += ", x" + num(m);
            }
            g.line("block = " + conv(g, p + "5.", "torch.cat([" + taken + "], 1)", 1, 1, 3, nf + 4 * gc, nf) + " * 0.2 + block");
        }
        g.line("trunk = block * 0.2 + trunk");
    }
    g.line("feat = feat + " + conv(g, "conv_body.", "trunk", 1, 1, 3, nf, nf));
    for (int k = 1; (1 << (k - 1)) < a.scale * a.unshuffle; ++k) {
        g.line("feat = " + leaky(conv(g, "conv_up" + num(k) + ".", "torch.upsample_nearest2d(feat, [feat.size(2) * 2, feat.size(3) * 2])", 1, 1,
                                      3, nf, nf)));
    }
    g.line("feat = " + leaky(conv(g, "conv_hr.", "feat", 1, 1, 3, nf, nf)));
    g.line("out = " + conv(g, "conv_last.", "feat", 1, 1, 3, nf, rgb));
    if (f > 1) g.line("out = out[:, :, :height * " + num(a.scale) + ", :width * " + num(a.scale) + "]");
    g.program().setResult("out");
}

void writeCompact(GraphBuilder& g, const UpscalerArchitecture& a) {
    const std::int64_t nf = a.features;
    g.line("x = input");
    for (int i = 0; i <= a.blocks; ++i) {
        const std::string activation = "body." + num(2 * i + 1) + ".weight";
        expectShape(g.weights(), activation, {nf});
        g.line("x = torch.prelu(" + conv(g, "body." + num(2 * i) + ".", "x", 1, 1, 3, i == 0 ? rgb : nf, nf) + ", " + g.w(activation) + ")");
    }
    const std::string last = "body." + num(2 * a.blocks + 2) + ".";
    g.line("x = torch.pixel_shuffle(" + conv(g, last, "x", 1, 1, 3, nf, rgb * a.scale * a.scale) + ", " + num(a.scale) + ")");
    g.line("x = x + torch.upsample_nearest2d(input, [input.size(2) * " + num(a.scale) + ", input.size(3) * " + num(a.scale) + "])");
    g.program().setResult("x");
}

void writeGraph(GraphBuilder& g, const UpscalerArchitecture& architecture) {
    g.program().setInputs({"input"});
    if (architecture.kind == UpscalerArchitecture::Kind::rrdbNet) writeRrdbNet(g, architecture);
    else writeCompact(g, architecture);
}

nlohmann::json toJson(const UpscalerArchitecture& a) {
    return {{"kind", a.kind == UpscalerArchitecture::Kind::compact ? "SRVGGNetCompact" : "RRDBNet"},
            {"scale", a.scale},
            {"features", a.features},
            {"blocks", a.blocks},
            {"growth", a.growth},
            {"unshuffle", a.unshuffle}};
}

}  // namespace

std::string UpscalerArchitecture::description() const {
    if (kind == Kind::compact) {
        return "SRVGGNetCompact ×" + num(scale) + " (" + num(blocks) + " convolutions, " + num(features) + " features)";
    }
    return "RRDBNet ×" + num(scale) + " (" + num(blocks) + " blocks, " + num(features) + " features)";
}

UpscalerArchitecture inspectUpscaler(const fs::path& file) {
    const auto read = readUpscaler(file);
    GraphBuilder g(read->weights, /*keepFloat32=*/true, /*dryRun=*/true);
    try {
        writeGraph(g, read->architecture);
    } catch (const CheckpointImportError& error) {
        refuse(file, error.what());
    }
    return read->architecture;
}

UpscalerArchitecture importUpscaler(const fs::path& file, const fs::path& folder) {
    const auto read = readUpscaler(file);
    const UpscalerArchitecture& architecture = read->architecture;
    GraphBuilder g(read->weights, /*keepFloat32=*/true, /*dryRun=*/false);
    torch::jit::Module module;
    try {
        writeGraph(g, architecture);
        module = g.program().build();
    } catch (const CheckpointImportError& error) {
        refuse(file, error.what());
    }
    // Written beside and put in place whole: a folder half written never looks like a model.
    const fs::path staging = folder.string() + ".partial";
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    const std::int64_t side = 64;
    try {
        import::writeCompiledModel(staging, module, {{"input", {1, rgb, side, side}}},
                                   {{"output", {1, rgb, side * architecture.scale, side * architecture.scale}}},
                                   {{"upscaler", toJson(architecture)}, {"convertedFrom", file.filename().string()}},
                                   [&](const void*, std::size_t) { read->weights.checkWhole(); });
        read->weights.checkWhole();
        fs::remove_all(folder, ignored);
        fs::rename(staging, folder);
    } catch (const std::exception& error) {
        fs::remove_all(staging, ignored);
        throw UpscalerImportError(file.filename().string() + ": " + error.what());
    }
    return architecture;
}

UpscalerArchitecture importedUpscalerArchitecture(const fs::path& folder) {
    std::ifstream in(folder / "model.json");
    const auto description = nlohmann::json::parse(in, nullptr, false);
    const auto found = description.is_object() ? description.find("upscaler") : description.end();
    if (found == description.end() || !found->is_object()) {
        throw UpscalerImportError(folder.string() + " holds no imported upscaler");
    }
    try {
        UpscalerArchitecture a;
        a.kind = found->at("kind") == "SRVGGNetCompact" ? UpscalerArchitecture::Kind::compact : UpscalerArchitecture::Kind::rrdbNet;
        a.scale = found->at("scale");
        a.features = found->at("features");
        a.blocks = found->at("blocks");
        a.growth = found->at("growth");
        a.unshuffle = found->at("unshuffle");
        if (a.scale < 1 || a.scale > largestScale) throw UpscalerImportError("scale");
        return a;
    } catch (const std::exception&) {
        throw UpscalerImportError(folder.string() + " holds no imported upscaler");
    }
}

}  // namespace StableDiffusion
