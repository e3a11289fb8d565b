/*
 * Turns a model description and its weight bytes into a topology paired with float32 tensors. Two
 * readers do the gathering, one from plain files and one from JavaScript modules, and each builds
 * one byte string per manifest group. Both then hand the manifest and those strings to the same
 * decoder, which walks each group with a running offset, so the order of groups, shards and weight
 * entries decides which bytes a weight gets. Input that does not fit the manifest ends in an
 * exception instead of a partial model.
 */
#include "TfjsModel.h"

#include "JsLiteral.h"
#include "ScriptProgram.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace BundledModels {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string readFile(const fs::path& path)
{
    // Binary mode keeps the shard bytes as they are on platforms that translate line endings in
    // text mode.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("Cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The element count of a weight, checked before anything of its size is made: each dimension
// must be a count and the product must fit `limit` (the bytes there are for it), so a hostile
// manifest cannot wrap the count round to something small.
std::size_t elementCount(const std::vector<std::int64_t>& shape, std::size_t limit, const std::string& name)
{
    if (shape.size() > 8)
        throw std::runtime_error("Weight " + name + " has " + std::to_string(shape.size()) + " dimensions");
    std::size_t count = 1;
    for (auto d : shape) {
        if (d < 0)
            throw std::runtime_error("Weight " + name + " has the negative dimension " + std::to_string(d));
        // Dividing the limit instead of multiplying the count keeps the test itself from
        // overflowing. With a limit of 100, shape [20, 5] passes (20 > 100 / 5 is false) and [20,
        // 6] throws (20 > 16). A zero dimension skips the division and makes the count 0.
        if (d != 0 && count > limit / static_cast<std::size_t>(d))
            throw std::runtime_error("Weight " + name + " is larger than the shards hold");
        count *= static_cast<std::size_t>(d);
    }
    return count;
}

// Shard paths name files beside the model, never elsewhere.
fs::path shardPath(const fs::path& folder, const std::string& name)
{
    const fs::path relative(name);
    // Whole path components are compared, so "a..b.bin" is accepted while "sub/../x.bin" is
    // refused.
    if (name.empty() || relative.is_absolute() || std::any_of(relative.begin(), relative.end(), [](const fs::path& part) {
            return part == "..";
        }))
        throw std::runtime_error("The weights manifest names a shard outside the model's folder: " + name.substr(0, 80));
    return folder / relative;
}

}  // namespace

std::map<std::string, torch::Tensor> decodeWeights(const json& manifest, const std::vector<std::string>& groupBytes)
{
    if (!manifest.is_array() || manifest.size() != groupBytes.size())
        throw std::runtime_error("The weights manifest does not match its shards");
    std::map<std::string, torch::Tensor> weights;
    for (std::size_t g = 0; g < manifest.size(); ++g) {
        const std::string& bytes = groupBytes[g];
        std::size_t offset = 0;
        for (const auto& entry : manifest[g].at("weights")) {
            const std::string name = entry.at("name").get<std::string>();
            const auto shape = entry.at("shape").get<std::vector<std::int64_t>>();
            std::string stored = entry.at("dtype").get<std::string>();
            const json* quantization = entry.contains("quantization") ? &entry.at("quantization") : nullptr;
            // For a quantized weight the entry's own dtype is not the type of its bytes; the
            // quantization's dtype is, and it sets the width and the decoding below.
            if (quantization)
                stored = quantization->at("dtype").get<std::string>();
            const std::size_t width = stored == "float32" || stored == "int32" ? 4 : stored == "uint16" || stored == "float16" ? 2
                                      : stored == "uint8" || stored == "bool"                     ? 1
                                                                                                  : 0;
            if (width == 0)
                throw std::runtime_error("Weight " + name + " has the unsupported type " + stored);
            // The subtraction cannot wrap, because offset only advances past bytes already checked
            // to exist.
            const std::size_t count = elementCount(shape, (bytes.size() - offset) / width, name);
            // Still needed after elementCount: a scalar has an empty shape, so its count of 1 was
            // never compared with the limit.
            if (count * width > bytes.size() - offset)
                throw std::runtime_error("The shards end inside weight " + name);
            const char* data = bytes.data() + offset;
            std::vector<float> values(count);
            for (std::size_t i = 0; i < count; ++i) {
                if (stored == "float32") {
                    // Copied with memcpy because a weight may start at any byte, for instance
                    // after a uint8 weight of odd length.
                    std::memcpy(&values[i], data + 4 * i, 4);
                } else if (stored == "int32") {
                    std::int32_t v;
                    std::memcpy(&v, data + 4 * i, 4);
                    // Integers beyond 2^24 may round here: 16777217 becomes 16777216.
                    values[i] = static_cast<float>(v);
                } else if (stored == "float16") {
                    std::uint16_t v;
                    std::memcpy(&v, data + 2 * i, 2);
                    values[i] = halfToFloat(v);
                } else if (stored == "uint16") {
                    std::uint16_t v;
                    std::memcpy(&v, data + 2 * i, 2);
                    values[i] = static_cast<float>(v);
                } else {
                    // Plain char may be signed, and without the cast to unsigned char a byte of
                    // 200 could read as -56.
                    values[i] = static_cast<float>(static_cast<unsigned char>(data[i]));
                }
            }
            // A float16 weight is already at its final value after halfToFloat, so scale and min
            // are not looked up for it. For the others, a stored 128 with scale 0.5 and min -10
            // gives 54.
            if (quantization && stored != "float16") {
                const double scale = quantization->at("scale").get<double>();
                const double minimum = quantization->at("min").get<double>();
                // As the JavaScript runtime does: q * scale + min in double, stored as float32.
                for (auto& v : values)
                    v = static_cast<float>(static_cast<double>(v) * scale + minimum);
            }
            offset += count * width;
            // from_blob only borrows the memory of values, which is freed at the end of this pass;
            // clone gives the tensor its own copy. A name that occurs twice keeps the later
            // weight.
            weights[name] = torch::from_blob(values.data(), shape, torch::kFloat32).clone();
        }
        if (offset != bytes.size())
            throw std::runtime_error("The shards hold " + std::to_string(bytes.size() - offset) + " bytes no weight uses");
    }
    return weights;
}

TfjsModel readTfjsLayersModel(const fs::path& modelJson)
{
    const json description = json::parse(readFile(modelJson));
    const json& manifest = description.at("weightsManifest");
    std::vector<std::string> groups;
    for (const auto& group : manifest) {
        std::string bytes;
        // Shards are joined before decoding, so a weight may begin in one shard and end in the
        // next.
        for (const auto& path : group.at("paths"))
            bytes += readFile(shardPath(modelJson.parent_path(), path.get<std::string>()));
        groups.push_back(std::move(bytes));
    }
    return {description.at("modelTopology"), decodeWeights(manifest, groups)};
}

TfjsModel readTfjsJsModules(const fs::path& modelModule, const std::vector<fs::path>& shardModules)
{
    const json description = parseJsLiteral(exportedLiteral(readFile(modelModule), '{', modelModule));
    const json& manifest = description.at("weightsManifest");
    // Counts on across groups, since shardModules is one flat list: with groups of 2 and 1 paths,
    // the second group takes module 2.
    std::size_t next = 0;
    std::vector<std::string> groups;
    for (const auto& group : manifest) {
        std::string bytes;
        for (std::size_t i = 0; i < group.at("paths").size(); ++i) {
            if (next >= shardModules.size())
                throw std::runtime_error("Fewer shard modules than the manifest names");
            const fs::path& shard = shardModules[next++];
            // Each module is decoded from base64 by itself and only then appended, as each text
            // may carry its own padding.
            bytes += decodeBase64(parseJsLiteral(exportedLiteral(readFile(shard), '"', shard)).get<std::string>());
        }
        groups.push_back(std::move(bytes));
    }
    if (next != shardModules.size())
        throw std::runtime_error("More shard modules than the manifest names");
    return {description.at("modelTopology"), decodeWeights(manifest, groups)};
}

}  // namespace BundledModels
