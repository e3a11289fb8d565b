#include "testsupport/CheckpointFiles.h"

#include "testsupport/Checkpoints.h"
#include "testsupport/ControlNets.h"

#include <fstream>

namespace testsupport {

namespace {

at::ScalarType scalarType(WeightType type) {
    switch (type) {
    case WeightType::float16: return at::kHalf;
    case WeightType::bfloat16: return at::kBFloat16;
    case WeightType::float32: break;
    }
    return at::kFloat;
}

std::vector<NamedTensor> filled(const std::vector<FilledTensor>& tensors) {
    std::vector<NamedTensor> out;
    out.reserve(tensors.size());
    for (const auto& t : tensors) {
        at::Tensor value = at::full(t.shape, t.value);
        for (const auto& [index, other] : t.others) value.view({-1})[index] = other;
        out.push_back({t.name, value.to(scalarType(t.type))});
    }
    return out;
}

}  // namespace

void writeFilledSafeTensors(const std::filesystem::path& file, const std::vector<FilledTensor>& tensors,
                            const std::map<std::string, std::string>& metadata) {
    writeSafeTensors(file, filled(tensors), metadata);
}

void writeSeededLoRA(const std::filesystem::path& file, const SeededLoRA& lora,
                     const std::map<std::string, std::string>& metadata) {
    at::manual_seed(lora.seed);
    at::Tensor down = (at::randn({lora.rank, lora.in}) * 0.5).to(at::kHalf);
    at::Tensor up = (at::randn({lora.out, lora.rank}) * 0.5).to(at::kHalf);
    writeSafeTensors(file, {{lora.module + ".lora_down.weight", down}, {lora.module + ".lora_up.weight", up}}, metadata);
}

void writeSDCheckpoint(const std::filesystem::path& file, const SDCheckpointSize& size, WeightType type,
                       std::uint64_t seed) {
    writeSDCheckpoint(file, size, scalarType(type), seed);
}

void writeSD3Checkpoint(const std::filesystem::path& file, const SD3CheckpointSize& size, WeightType type,
                        std::uint64_t seed) {
    writeSD3Checkpoint(file, size, scalarType(type), seed);
}

void writeVAEFile(const std::filesystem::path& checkpoint, const std::filesystem::path& file, bool diffusers) {
    const std::string prefix = "first_stage_model.";
    const auto tensors = readSafeTensors(checkpoint);
    if (diffusers) {
        // The multi-folder writer's own VAE, without the rest of the model.
        std::vector<NamedTensor> vae;
        for (const auto& t : tensors) {
            if (t.name.starts_with(prefix)) vae.push_back(t);
        }
        const std::filesystem::path folder = file.parent_path() / (file.filename().string() + ".layout");
        const std::filesystem::path tokenizer = file.parent_path() / (file.filename().string() + ".tokenizer");
        std::filesystem::create_directories(tokenizer);
        for (const char* name : {"vocab.json", "merges.txt"}) std::ofstream(tokenizer / name).put('\n');
        writeMultiFolderLayout(vae, folder, tokenizer);
        std::filesystem::copy_file(folder / "vae" / "diffusion_pytorch_model.fp16.safetensors", file,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(tokenizer);
        return;
    }
    std::vector<NamedTensor> vae;
    for (const auto& t : tensors) {
        if (t.name.starts_with(prefix)) vae.push_back({t.name.substr(prefix.size()), t.value});
    }
    writeSafeTensors(file, vae);
}

void writeCheckpointWithVAE(const std::filesystem::path& checkpoint, const std::filesystem::path& vaeFrom,
                            const std::filesystem::path& file) {
    const std::string prefix = "first_stage_model.";
    std::vector<NamedTensor> merged;
    for (auto& t : readSafeTensors(checkpoint)) {
        if (!t.name.starts_with(prefix)) merged.push_back(std::move(t));
    }
    for (auto& t : readSafeTensors(vaeFrom)) {
        if (t.name.starts_with(prefix)) merged.push_back(std::move(t));
    }
    writeSafeTensors(file, merged);
}

void writeInpaintingCopy(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto tensors = readSafeTensors(from);
    for (auto& t : tensors) {
        if (t.name == "model.diffusion_model.input_blocks.0.0.weight")
            t.value = at::cat({t.value, at::zeros({t.value.size(0), 5, 3, 3}, t.value.options())}, 1);
    }
    writeSafeTensors(to, tensors);
}

void writeControlNetFile(const std::filesystem::path& file, const SDCheckpointSize& size, std::uint64_t seed,
                         const std::vector<FilledTensor>& extra) {
    auto tensors = controlNetTensors(size, at::kHalf, seed);
    for (auto& t : filled(extra)) tensors.push_back(std::move(t));
    writeSafeTensors(file, tensors);
}

void writeControlNetFolder(const std::filesystem::path& folder, const SDCheckpointSize& size, std::uint64_t seed,
                           bool fp16Name) {
    writeControlNetFolder(controlNetTensors(size, at::kHalf, seed), folder, fp16Name);
}

}  // namespace testsupport
