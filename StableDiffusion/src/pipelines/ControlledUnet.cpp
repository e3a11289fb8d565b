#include "pipelines/ControlledUnet.h"

#include "pipelines/ModelFolder.h"
#include "runtime/StoredFile.h"

#include <StableDiffusion/MLModel.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>

namespace StableDiffusion {

namespace fs = std::filesystem;

namespace {

constexpr const char* middleName = "mid_block_res_sample";

std::optional<nlohmann::json> readDescription(const fs::path& file) {
    try {
        auto description = readJsonFile(file, 1024 * 1024, 16);
        if (description.is_object() && description.contains("inputs") && description["inputs"].is_array()) return description;
    } catch (const StoredFileError&) {
    }
    return std::nullopt;
}

// The declared shape of the feature `name` in a description's `key` list, as integers.
std::optional<std::vector<std::int64_t>> declaredShape(const nlohmann::json& description, const char* key, const std::string& name) {
    if (!description.contains(key) || !description[key].is_array()) return std::nullopt;
    for (const auto& feature : description[key]) {
        if (!feature.is_object() || feature.value("name", std::string()) != name || !feature.contains("shape")) continue;
        std::vector<std::int64_t> shape;
        for (const auto& d : feature["shape"]) {
            if (!d.is_number_integer()) return std::nullopt;
            shape.push_back(d.get<std::int64_t>());
        }
        return shape;
    }
    return std::nullopt;
}

// One side halved `times` times, as the UNet's strided convolutions halve it.
std::int64_t halved(std::int64_t side, int times) {
    for (int i = 0; i < times; ++i) side = (side + 1) / 2;
    return side;
}

[[noreturn]] void unwritable(const fs::path& where, int error) {
    throw MLModelError(MLModelError::Kind::folderMissing, where.string(),
                       "Cannot make the controlled UNet in " + where.parent_path().string() + ": " + std::strerror(error));
}

}  // namespace

void provideControlledUnet(const fs::path& resourcesAt, const fs::path& controlNetModel) {
    const fs::path controlled = resourcesAt / "ControlledUnet.mlmodelc";
    if (modelFolderHolds(controlled) || modelFolderHolds(resourcesAt / "ControlledUnetChunk1.mlmodelc")) return;
    const fs::path unet = resourcesAt / "Unet.mlmodelc";
    std::error_code error;
    if (!fs::is_regular_file(unet / "model.pt", error)) return;
    auto description = readDescription(unet / "model.json");
    const auto control = readDescription(controlNetModel / "model.json");
    if (!description || !control) return;
    const auto sample = declaredShape(*description, "inputs", "sample");
    const auto controlSample = declaredShape(*control, "inputs", "sample");
    if (!sample || !controlSample || sample->size() != 4 || controlSample->size() != 4 || !control->contains("outputs")) return;

    // Each residual as the UNet's latents shape it: the ControlNet's channels at the side its
    // own latents have after as many halvings.
    nlohmann::json skips = nlohmann::json::array();
    for (const auto& output : (*control)["outputs"]) {
        if (!output.is_object() || !output.contains("name") || !output["name"].is_string()) return;
        const std::string name = output["name"].get<std::string>();
        const auto shape = declaredShape(*control, "outputs", name);
        if (!shape || shape->size() != 4) return;
        int times = 0;
        while (times < 8 && halved((*controlSample)[2], times) > (*shape)[2]) ++times;
        if (halved((*controlSample)[2], times) != (*shape)[2]) return;
        const std::vector<std::int64_t> residual{(*sample)[0], (*shape)[1], halved((*sample)[2], times), halved((*sample)[3], times)};
        (*description)["inputs"].push_back({{"name", name}, {"dataType", "float32"}, {"shape", residual}});
        if (name != middleName) skips.push_back(name);
    }
    (*description)["residuals"] = {{"skips", skips}, {"middle", middleName}};

    std::random_device entropy;
    const fs::path staging = resourcesAt / (".ControlledUnet.mlmodelc-" + std::to_string(entropy() % 1000000000u));
    if (!fs::create_directory(staging, error)) unwritable(staging, error ? error.value() : EEXIST);
    try {
        fs::create_hard_link(unet / "model.pt", staging / "model.pt", error);
        if (error) {
            error.clear();
            fs::create_symlink(fs::path("..") / "Unet.mlmodelc" / "model.pt", staging / "model.pt", error);
        }
        if (error) unwritable(staging, error.value());
        {
            std::ofstream out(staging / "model.json", std::ios::binary | std::ios::trunc);
            out << description->dump(2) << "\n";
            out.flush();
            if (!out) unwritable(staging / "model.json", errno ? errno : EIO);
        }
        // Another pipeline may have made it meanwhile: theirs stands.
        if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, controlled.c_str(), RENAME_NOREPLACE) != 0) {
            const int why = errno;
            fs::remove_all(staging, error);
            if (why != EEXIST && why != ENOTEMPTY) unwritable(controlled, why);
        }
    } catch (...) {
        fs::remove_all(staging, error);
        throw;
    }
}

}  // namespace StableDiffusion
