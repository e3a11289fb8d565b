/*
 * Checks a control LoRA's safetensors file, rewrites its weights, and later merges such weights
 * with a model folder's UNet into a full ControlNet. readControlLoRA refuses unknown names,
 * unpaired factors and other families, and returns an SDXL layout; writeControlLoRAWeights stores
 * a layout's weights unchanged in type and shape. provideControlLoRAs makes each ControlNet not
 * made yet: it rebuilds the shared UNet weights from the compiled program, adds the factor
 * products, writes a temporary checkpoint and runs it through the ordinary importer. Both writers
 * plan tensors as deferred functions, so the weights behind a plan must outlive the write.
 */
#include "import/ControlLoRA.h"

#include "import/ScriptProgram.h"
#include "runtime/ProgramChecks.h"
#include "runtime/StoredFile.h"

#include <StableDiffusion/CheckpointImporter.h>
#include <StableDiffusion/ControlNet.h>
#include <StableDiffusion/LoRA.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fstream>
#include <map>
#include <random>
#include <set>

namespace StableDiffusion {

namespace fs = std::filesystem;
using Kind = CheckpointImportError::Kind;

namespace import {

namespace {

// Stripped from the model's weight names, so that a UNet weight and the control LoRA's change to
// it share one key.
const std::string unetWeightPrefix = "model.diffusion_model.";
// What a control LoRA shares with the UNet it changes, and what is its own.
const std::vector<std::string> controlLoRASharedParts = {"time_embed.", "label_emb.", "input_blocks.", "middle_block."};
const std::vector<std::string> controlLoRAOwnParts = {"input_hint_block.", "zero_convs.", "middle_block_out."};
// An entry that matches no listed part; readControlLoRA drops it before the name check, which
// would otherwise refuse the file.
const std::string controlLoRAMarker = "lora_controlnet";

bool startsWithOneOf(const std::string& name, const std::vector<std::string>& prefixes) {
    for (const auto& prefix : prefixes) {
        if (name.starts_with(prefix)) return true;
    }
    return false;
}

// A name from the file, as a message shows it: one line, cut short.
std::string shownLoRAName(const std::string& name) {
    std::string out;
    for (const char c : name.substr(0, 120)) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    return name.size() > 120 ? out + "..." : out;
}

// The weight a pair of factors changes: "x.up" and "x.down" change "x.weight".
std::string weightChangedBy(const std::string& factor) {
    return factor.substr(0, factor.rfind('.')) + ".weight";
}

// The shape of up·down as the weight holds it: the up factor's rows, the down factor's columns and
// kernel. None when the factors do not multiply.
std::optional<std::vector<std::int64_t>> factorProduct(const std::vector<std::int64_t>& up, const std::vector<std::int64_t>& down) {
    // Both factors need the same number of dimensions, at least two, and the up factor's columns
    // must equal the down factor's rows.
    if (up.size() < 2 || down.size() < 2 || up.size() != down.size() || up[1] != down[0]) return std::nullopt;
    // The up factor's kernel must be 1x1, because only then is the product a plain matrix product
    // of the flattened factors.
    for (std::size_t d = 2; d < up.size(); ++d) {
        if (up[d] != 1) return std::nullopt;
    }
    // For example, up {320, 64, 1, 1} and down {64, 4, 3, 3} give {320, 4, 3, 3}.
    std::vector<std::int64_t> shape{up[0]};
    shape.insert(shape.end(), down.begin() + 1, down.end());
    return shape;
}

// Anything but the two 16-bit types is taken as 32-bit floats, so the caller must pass F16, BF16
// or F32 only.
at::ScalarType loraScalarType(weights::SafeTensorsDType type) {
    switch (type) {
        case weights::SafeTensorsDType::F16: return at::kHalf;
        case weights::SafeTensorsDType::BF16: return at::kBFloat16;
        default: return at::kFloat;
    }
}

// A copy of a mapped weight, in 32-bit floats.
at::Tensor floatCopy(const weights::SafeTensor& tensor) {
    // from_blob neither copies nor owns the bytes: the tensor is a view of them. The const_cast
    // only satisfies its signature, since the view is just read.
    const at::Tensor mapped = at::from_blob(const_cast<std::byte*>(tensor.bytes.data()), tensor.shape,
                                            at::TensorOptions().dtype(loraScalarType(tensor.type)));
    // The forced copy matters for F32 weights: without it `to` would return the view itself, still
    // tied to the file's bytes.
    return mapped.to(at::kFloat, /*non_blocking=*/false, /*copy=*/true);
}

const char* safeTensorsTypeName(at::ScalarType type) {
    return type == at::kHalf ? "F16" : type == at::kBFloat16 ? "BF16" : "F32";
}

[[noreturn]] void cannotWriteFile(const fs::path& file) {
    // A failed stream need not set errno, so zero is reported as a general I/O error.
    throw CheckpointImportError(Kind::writeFailed, "Cannot write " + file.string() + ": " + writeFailureReason(errno ? errno : EIO));
}

// A safetensors file written tensor by tensor, so that no more than one is held at a time: the
// names, types and shapes first, then each tensor's bytes as `produce` makes it.
struct PlannedTensor {
    std::string name;
    at::ScalarType type;
    std::vector<std::int64_t> shape;
    // Runs while the file is being written, after its header. Whatever it refers to must still
    // exist then, and its result must have the declared shape; the type is converted by the
    // writer.
    std::function<at::Tensor()> produce;
};

void writeSafeTensorsFile(const fs::path& file, const std::vector<PlannedTensor>& tensors) {
    nlohmann::json header = nlohmann::json::object();
    std::uint64_t offset = 0;
    for (const auto& t : tensors) {
        // Sizes come from type and shape alone, before any tensor exists. An F16 tensor of {320,
        // 4, 3, 3} takes 2 * 11520 = 23040 bytes, so as the first one it gets offsets [0, 23040]
        // and the next starts at 23040.
        std::uint64_t bytes = at::elementSize(t.type);
        for (const auto d : t.shape) bytes *= static_cast<std::uint64_t>(d);
        header[t.name] = {{"dtype", safeTensorsTypeName(t.type)}, {"shape", t.shape}, {"data_offsets", {offset, offset + bytes}}};
        offset += bytes;
    }
    std::string text = header.dump();
    // Pads the header with spaces to a multiple of 8, so the tensor data starts 8-byte aligned
    // after the 8-byte length. 61 characters get 3 spaces; 64 get none, thanks to the outer
    // remainder.
    text.append((8 - text.size() % 8) % 8, ' ');
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) cannotWriteFile(file);
    const std::uint64_t length = text.size();
    char prefix[8];
    // The length is written lowest byte first whatever the host's byte order: 264 becomes 8, 1 and
    // six zeros.
    for (int i = 0; i < 8; ++i) prefix[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    out.write(prefix, 8);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    for (const auto& t : tensors) {
        // The raw memory is written, so the value must first have the declared type and be laid
        // out without strides. Merged weights, computed in 32-bit floats, are narrowed here.
        const at::Tensor value = t.produce().to(t.type).contiguous();
        // The header with its offsets is already written, so a tensor of another shape would shift
        // every tensor after it.
        if (value.sizes().vec() != t.shape) throw std::logic_error("a planned tensor changed its shape: " + t.name);
        out.write(static_cast<const char*>(value.data_ptr()), static_cast<std::streamsize>(value.nbytes()));
        if (!out) cannotWriteFile(file);
    }
    // Forces buffered bytes out while a failure can still be reported; the stream's destructor
    // would swallow it.
    out.flush();
    if (!out) cannotWriteFile(file);
}

}  // namespace

CheckpointLayout readControlLoRA(std::unique_ptr<weights::SafeTensorsFile> file, const std::string& where,
                                 const CheckpointImportOptions& options) {
    CheckpointLayout layout;
    layout.weights.add(std::move(file), [](const std::string& name) -> std::optional<std::string> {
        if (name == controlLoRAMarker) return std::nullopt;
        return name;
    });
    const CheckpointWeights& w = layout.weights;
    const auto has = [&](const std::string& name) { return w.has(name); };
    // The empty prefix matches every name, so the whole file is checked before anything is decided
    // about it.
    for (const auto& name : w.namesStartingWith("")) {
        if (!startsWithOneOf(name, controlLoRASharedParts) && !startsWithOneOf(name, controlLoRAOwnParts)) {
            throw CheckpointImportError(Kind::unsupported, where + " holds \"" + shownLoRAName(name) + "\", which no control LoRA holds");
        }
        const bool up = name.ends_with(".up");
        if (up || name.ends_with(".down")) {
            const std::string stem = name.substr(0, name.rfind('.'));
            const std::string partner = stem + (up ? ".down" : ".up");
            // Must come before the shape check, which asks for the partner's shape and needs it to
            // exist. Both halves look for their partner, but only the up half checks the product,
            // so each pair is multiplied out once.
            if (!has(partner)) throw CheckpointImportError(Kind::partial, where + " has \"" + shownLoRAName(name) + "\" without \"" + shownLoRAName(partner) + "\"");
            if (up && !factorProduct(w.shape(name), w.shape(partner))) {
                throw CheckpointImportError(Kind::damaged, where + ": the factors \"" + shownLoRAName(stem) + ".up\" and \".down\" do not multiply");
            }
        }
        w.requireFinite(name);
    }
    // A part may be stored whole or as factors. Testing ".up" is enough, because the loop above
    // has refused any factor without its partner.
    const auto part = [&](const std::string& stem) { return has(stem + ".weight") || has(stem + ".up"); };
    // SDXL's embed the pooled text and the size values; the control LoRAs published are SDXL's.
    if (!part("label_emb.0.0")) {
        throw CheckpointImportError(Kind::unsupported, where + " is a control LoRA for Stable Diffusion 1.x or 2.x models; "
                                                               "control LoRAs run with Stable Diffusion XL models only");
    }
    // One weight stands for each part; a weight missing elsewhere in a part is not noticed here.
    for (const char* stem : {"input_hint_block.0", "zero_convs.0.0", "middle_block_out.0", "input_blocks.0.0", "time_embed.0"}) {
        if (!part(stem)) throw CheckpointImportError(Kind::partial, where + " is missing parts of a control LoRA (" + stem + ".weight)");
    }
    layout.controlNet = true;
    layout.controlLoRA = true;
    layout.architecture = CheckpointArchitecture::stableDiffusionXL;
    layout.defaultImageSize = 1024;
    layout.imageSize = options.imageSize.value_or(layout.defaultImageSize);
    // The latent is an eighth of the image on each side: 1024 pixels give 128.
    layout.unet.latentSide = layout.imageSize / 8;
    return layout;
}

void writeControlLoRAWeights(const CheckpointWeights& weights, const fs::path& file) {
    std::vector<PlannedTensor> planned;
    for (const auto& name : weights.namesStartingWith("")) {
        const weights::SafeTensor& entry = weights.entry(name);
        // The lambda refers to the entry held by `weights`, which outlives the write. Widening a
        // 16-bit value to 32 bits and narrowing it again on writing gives the same value.
        planned.push_back({name, loraScalarType(entry.type), entry.shape, [&entry] { return floatCopy(entry); }});
    }
    writeSafeTensorsFile(file, planned);
    // Asked after the copying, so that a source file that shrank during it is refused too.
    weights.checkWhole();
}

namespace {

// The model folder's UNet weights a control LoRA changes or takes, by their original-layout names
// (without the UNet's prefix), read back from the UNet's program through the record of which
// checkpoint weight each of its parameters holds.
struct BaseUnet {
    std::map<std::string, at::Tensor> weights;
    // Taken from the UNet's parameters as they are read; makeControlNet stores everything it
    // writes in this type.
    at::ScalarType storedType = at::kHalf;
    // Stays at 1024 when the model folder does not record a size.
    int imageSize = 1024;
};

BaseUnet readBaseUnet(const fs::path& modelFolder, const std::string& name) {
    const std::string reimport = "The control LoRA '" + name + "' is made into a ControlNet from the model's UNet weights, which this model "
                                 "does not record: import the model again from its checkpoint";
    nlohmann::json description;
    try {
        description = readJsonFile(modelFolder / checkpointWeightsFileName, 64ULL << 20, 16);
    } catch (const StoredFileError&) {
        throw CheckpointImportError(Kind::partial, reimport);
    }
    const auto models = description.find("models");
    const auto shapes = description.find("weights");
    if (models == description.end() || !models->is_object() || !models->contains("Unet.mlmodelc") || shapes == description.end() ||
        !shapes->is_object()) {
        throw CheckpointImportError(Kind::partial, reimport);
    }
    std::map<std::string, at::Tensor> parameters;
    try {
        const auto program = runtime::readCheckedProgram(modelFolder / "Unet.mlmodelc");
        // Only the program's own parameters are taken, keyed by the names the weights record uses.
        for (const auto& p : program.module.named_parameters(/*recurse=*/false)) parameters.emplace(p.name, p.value);
    } catch (const MLModelError& e) {
        throw CheckpointImportError(Kind::damaged, "The model's UNet cannot be read to make the control LoRA '" + name + "': " + e.what());
    }
    BaseUnet base;
    for (const auto& [parameter, source] : (*models)["Unet.mlmodelc"].items()) {
        // An entry is [weight name, first row, row count], as in GraphBuilder::ParameterSource;
        // others are passed over.
        if (!source.is_array() || source.size() != 3 || !source[0].is_string() || !source[1].is_number_integer() ||
            !source[2].is_number_integer()) {
            continue;
        }
        const std::string weight = source[0].get<std::string>();
        // Weights outside the shared parts, such as those of the output blocks, have no place in a
        // ControlNet.
        if (!weight.starts_with(unetWeightPrefix) || !startsWithOneOf(weight.substr(unetWeightPrefix.size()), controlLoRASharedParts)) continue;
        const auto found = parameters.find(parameter);
        const auto shape = shapes->find(weight);
        if (found == parameters.end() || shape == shapes->end() || !shape->is_array() || shape->empty()) throw CheckpointImportError(Kind::partial, reimport);
        const std::vector<std::int64_t> whole = shape->get<std::vector<std::int64_t>>();
        const std::int64_t first = source[1].get<std::int64_t>(), rows = source[2].get<std::int64_t>();
        const at::Tensor value = found->second.detach();
        base.storedType = value.scalar_type();
        std::int64_t count = 1;
        for (const auto d : whole) count *= d;
        // With whole {1920, 640}, first 640 and rows 640, the parameter must hold 1228800 / 1920 *
        // 640 = 409600 elements. The row tests come first and also rule out a zero whole[0] before
        // the division.
        if (first < 0 || rows <= 0 || first + rows > whole[0] || value.numel() != count / whole[0] * rows) {
            throw CheckpointImportError(Kind::damaged, "The weight " + weight + " of the model's UNet is not the checkpoint's; " + reimport);
        }
        // Creates an undefined tensor the first time a weight is met; the test for a partial
        // weight below relies on that.
        at::Tensor& held = base.weights[weight.substr(unetWeightPrefix.size())];
        if (first == 0 && rows == whole[0]) {
            // Undoes whatever view the program keeps, such as a 1x1 kernel held as a matrix, so
            // that shapes compare with the control LoRA's.
            held = value.reshape(whole);
            continue;
        }
        // The rows of a fused projection: gathered into one weight.
        if (!held.defined()) held = at::zeros(whole, value.options());
        // Both sides are flattened to rows by the rest, so the program's view does not matter. A
        // parameter with first 640 and rows 640 fills rows 640 to 1279; the weight's other
        // parameters fill theirs in their own turns.
        held.view({whole[0], -1}).narrow(0, first, rows).copy_(value.reshape({rows, -1}));
    }
    // The size is optional: an unreadable file or a missing value leaves the default.
    try {
        const auto imported = readJsonFile(modelFolder / "ImportedModel.json", 64 * 1024, 8);
        if (imported.is_object() && imported.contains("imageSize") && imported["imageSize"].is_number_integer()) {
            base.imageSize = imported["imageSize"].get<int>();
        }
    } catch (const StoredFileError&) {
    }
    return base;
}

// The ControlNet the control LoRA at `controlLoRA` makes with the model's UNet, imported to `target`.
void makeControlNet(const fs::path& modelFolder, const fs::path& controlLoRA, const fs::path& target, const std::string& name) {
    // `base` and `changes` must live until writeSafeTensorsFile returns, because the planned
    // functions refer to tensors inside them.
    const BaseUnet base = readBaseUnet(modelFolder, name);
    CheckpointWeights changes;
    try {
        changes.add(std::make_unique<weights::SafeTensorsFile>(controlLoRA / controlLoRAWeightsFile),
                    [](const std::string& n) { return std::optional<std::string>(n); });
    } catch (const weights::SafeTensorsError& e) {
        throw CheckpointImportError(Kind::damaged, e.what());
    }
    const std::string where = "The control LoRA '" + name + "'";
    // Every UNet weight of the parts it shares, as ComfyUI's loader copies them, then its own.
    std::map<std::string, PlannedTensor> planned;
    for (const auto& [weight, value] : base.weights) {
        // The key stays the bare weight name so that the changes below find their entry; only the
        // name in the file gets the prefix.
        planned[weight] = {"control_model." + weight, base.storedType, value.sizes().vec(), [&value = value] { return value; }};
    }
    for (const auto& changed : changes.namesStartingWith("")) {
        // Handled together with its ".up" partner.
        if (changed.ends_with(".down")) continue;
        if (changed.ends_with(".up")) {
            const std::string weight = weightChangedBy(changed);
            const auto found = base.weights.find(weight);
            const auto product = factorProduct(changes.shape(changed), changes.shape(changed.substr(0, changed.size() - 3) + ".down"));
            // Must precede the use of planned[weight] below, which would silently add an empty
            // entry for a weight the UNet lacks.
            if (found == base.weights.end() || !product || found->second.sizes().vec() != *product) {
                throw CheckpointImportError(Kind::unsupported, where + " changes \"" + shownLoRAName(weight) + "\", which this model's UNet " +
                                                                   (found == base.weights.end() ? "does not have" : "has in another shape") +
                                                                   ": it is for another kind of SDXL model");
            }
            const weights::SafeTensor& up = changes.entry(changed);
            const weights::SafeTensor& down = changes.entry(changed.substr(0, changed.size() - 3) + ".down");
            const at::Tensor& value = found->second;
            // Only the function is replaced; name, type and shape stay those of the UNet weight.
            // Up {320, 64, 1, 1} and down {64, 4, 3, 3} flatten to 320x64 and 64x36, and their
            // 320x36 product is reshaped to {320, 4, 3, 3}. The sum is made in 32-bit floats and
            // narrowed by the writer.
            planned[weight].produce = [&up, &down, &value] {
                const at::Tensor delta = at::mm(floatCopy(up).flatten(1), floatCopy(down).flatten(1));
                return value.to(at::kFloat) + delta.reshape(value.sizes());
            };
            continue;
        }
        const weights::SafeTensor& whole = changes.entry(changed);
        // A weight the UNet lacks is the control LoRA's own and passes; one they share must agree
        // in shape.
        if (const auto found = base.weights.find(changed); found != base.weights.end() && found->second.sizes().vec() != whole.shape) {
            throw CheckpointImportError(Kind::unsupported, where + " holds \"" + shownLoRAName(changed) +
                                                               "\" in another shape than this model's UNet: it is for another kind of SDXL model");
        }
        // Replaces the UNet's weight of that name, if there is one, or adds a new one.
        planned[changed] = {"control_model." + changed, base.storedType, whole.shape, [&whole] { return floatCopy(whole); }};
    }
    std::vector<PlannedTensor> ordered;
    for (auto& [weight, tensor] : planned) ordered.push_back(std::move(tensor));

    std::error_code error;
    // An error is not examined here: a folder that could not be made shows when the file in it
    // cannot be opened.
    fs::create_directories(target.parent_path(), error);
    std::random_device entropy;
    // The random number keeps two pipelines making the same ControlNet from writing to one
    // temporary file.
    const fs::path merged = target.parent_path() / (".making-" + name + "-" + std::to_string(entropy() % 1000000000u) + ".safetensors");
    // Declared before the write begins, so the temporary file is removed on every way out,
    // including an exception that leaves it half written.
    struct Removed {
        fs::path file;
        ~Removed() {
            std::error_code ignored;
            fs::remove(file, ignored);
        }
    } removed{merged};
    writeSafeTensorsFile(merged, ordered);
    CheckpointImportOptions options;
    options.imageSize = base.imageSize;
    options.name = name;
    // Without this, a 32-bit UNet's ControlNet would be stored in 16 bits where its values fit.
    options.keepFloat32 = base.storedType == at::kFloat;
    options.testRun = false;
    try {
        importCheckpoint(merged, target, options);
    } catch (const CheckpointImportError& e) {
        // Another pipeline made it meanwhile: theirs stands.
        if (e.kind() != Kind::outputExists || !fs::is_regular_file(target / "model.json", error)) throw;
    }
}

}  // namespace

}  // namespace import

void provideControlLoRAs(const fs::path& modelFolder, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        // Other names are the pipeline's to refuse.
        if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name.find("..") != std::string::npos) {
            continue;
        }
        const fs::path controlLoRA = modelFolder / "controlnet" / (name + ".mlmodelc");
        const fs::path target = controlNetMadeFor(modelFolder, controlLoRA);
        std::error_code error;
        // Nothing is made when the target is the given path itself or is already finished, so
        // repeated calls do the merge once.
        if (target == controlLoRA || fs::is_regular_file(target / "model.json", error)) continue;
        // A model of another family refuses the ControlNet by name when its pipeline is made.
        try {
            const auto imported = readJsonFile(modelFolder / "ImportedModel.json", 64 * 1024, 8);
            // A missing architecture reads as an empty string and is skipped like another
            // family's.
            if (!imported.is_object() || imported.value("architecture", std::string()) != displayName(CheckpointArchitecture::stableDiffusionXL)) {
                continue;
            }
        } catch (const StoredFileError&) {
            continue;
        }
        import::makeControlNet(modelFolder, controlLoRA, target, name);
        // What earlier imports under the name made is of no further use.
        const std::string made = target.filename().string();
        // Reached only after makeControlNet succeeded, so a failure leaves the earlier results in
        // place. A folder that cannot be listed just ends the loop.
        for (fs::directory_iterator it(target.parent_path(), error), end; !error && it != end; it.increment(error)) {
            const std::string file = it->path().filename().string();
            // The equal length spares other control LoRAs whose names begin alike: if
            // "edge-1234.mlmodelc" was made, "edge-9876.mlmodelc" goes, but the longer
            // "edge-soft-1234.mlmodelc" stays.
            if (file != made && file.size() == made.size() && file.starts_with(name + "-") && file.ends_with(".mlmodelc")) {
                std::error_code ignored;
                fs::remove_all(it->path(), ignored);
            }
        }
    }
}

}  // namespace StableDiffusion
