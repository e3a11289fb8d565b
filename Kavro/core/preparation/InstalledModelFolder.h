#pragma once

// What "installed" means, in one place, for everything that asks: the installed-answer cache, the
// filtered catalogue, the installed-model scan, the loader (its first phase, whether it downloads),
// the start-up, the switch, Retry and the single-model install.
//
// A package folder is installed when it is a real folder (a link is never followed: it could name
// anything, and a dangling one names nothing) holding a loadable model: a denoiser (whole UNet,
// first UNet chunk or SD3 transformer) and the four items every pipeline reads. A folder that is
// there but fails this (empty, half removed) is not installed: it is downloaded again and replaced.
//
// A model is installed when any of its package variants is. Every variant runs on the CPU here:
// the compute units decide the precision, which installed variant loads when several are, and
// which variant is downloaded when none is, always one that is published for the model.

#include "core/catalogue/ModelInfo.h"

#include <StableDiffusion/MLModel.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <vector>

namespace Kavro {

// The three variants, in a fixed order.
inline constexpr std::array<AttentionVariant, 3> allAttentionVariants{
    AttentionVariant::original, AttentionVariant::splitEinsum, AttentionVariant::splitEinsumV2};

// Whether a folder holds a loadable model; only the presence of each item is tested.
bool holdsLoadableModel(const std::filesystem::path& folder);
// The same for an open folder descriptor.
bool holdsLoadableModelAt(int folder);

// A real folder at the path holding a loadable model.
bool isInstalledModelFolder(const std::filesystem::path& modelFolder);
// The same for a name inside an open folder.
bool isInstalledModelFolderAt(int folder, const char* name);

// The variants of one model whose folders are installed.
class InstalledVariants {
public:
    InstalledVariants() = default;
    InstalledVariants(std::initializer_list<AttentionVariant> variants)
    {
        for (AttentionVariant variant : variants)
            insert(variant);
    }
    void insert(AttentionVariant variant) { bits_ |= bit(variant); }
    bool contains(AttentionVariant variant) const { return bits_ & bit(variant); }
    bool any() const { return bits_ != 0; }
    bool operator==(const InstalledVariants&) const = default;

private:
    static std::uint8_t bit(AttentionVariant variant) { return std::uint8_t(1u << unsigned(variant)); }
    std::uint8_t bits_ = 0;
};

// Looks in the models folder for each of the entry's package folders. User models follow the
// same rule: their folders are named like ours.
InstalledVariants installedVariants(const ModelInfo& model, const std::filesystem::path& modelsFolder);
InstalledVariants installedVariantsAt(const ModelInfo& model, int modelsFolder);
// The entry has some variant installed.
bool isModelInstalled(const ModelInfo& model, const std::filesystem::path& modelsFolder);

// The packages the maker publishes for the entry: the split-einsum V2 one alone, the original
// one alone, or the original and split-einsum ones with split-einsum V2 where the entry has it.
std::vector<AttentionVariant> publishedVariants(const ModelInfo& model);

// The order in which the compute units prefer the three variants: the original package first on
// the CPU alone, split-einsum V2 then original with the GPU, split-einsum (V2 where it exists)
// with the Neural Engine. Values outside the four known ones are reported and taken as CPU and
// Neural Engine, which is what "none chosen" means.
std::array<AttentionVariant, 3> variantPreference(StableDiffusion::MLComputeUnits computeUnits, const ModelInfo& model);

// The variant to download for the compute units: the first they prefer among those published.
AttentionVariant attentionVariant(StableDiffusion::MLComputeUnits computeUnits, const ModelInfo& model);

// The variant a preparation uses: the first installed one the units prefer, else the one to
// download.
AttentionVariant packageVariant(StableDiffusion::MLComputeUnits computeUnits, const ModelInfo& model,
                                InstalledVariants installed);

}  // namespace Kavro
