#pragma once

// One catalogue entry: an installable model variant (one checkpoint at one precision and output
// size), published as up to three packages that differ only in how attention is implemented.
// A plain value, compared by `modelId` alone, coded as a JSON object whose keys are the field
// names.

#include <nlohmann/json.hpp>

#include <QUrl>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Kavro {

// The three packages of a variant; each names one suffix field of ModelInfo.
enum class AttentionVariant { original, splitEinsum, splitEinsumV2 };

struct ModelSize {
    double width = 0;
    double height = 0;
    bool operator==(const ModelSize&) const = default;
};

// Asking for a download address while none is configured.
class ModelDownloadAddressError : public std::runtime_error {
public:
    ModelDownloadAddressError() : std::runtime_error("No model download address is configured") {}
    explicit ModelDownloadAddressError(const std::string& message) : std::runtime_error(message) {}
};

struct ModelInfo {
    std::string parentId;  // the family (ModelsLibraryItem id); the only field that changes later
    std::string modelId;   // "coreml-" + name: the key everywhere
    std::string modelVersion;
    std::string originalAttentionSuffix;
    std::string splitAttentionSuffix;
    std::string splitAttentionV2Suffix;
    bool supportsEncoder = false;
    bool supportsControlNet = false;
    bool supportsAttentionV2 = false;
    bool onlySplitEinsumV2available = false;
    bool quantized = false;
    bool isXL = false;
    bool isSD3 = false;
    bool isSD3XL = false;
    std::optional<ModelSize> customSize;  // output of the original package when not the default
    std::string modelShortName;
    double zipWeight = 0;  // archive size in GB, for display only
    bool isIOSslowest = false;
    bool hasOriginalVersionOnly = false;
    bool isUserModel = false;
    bool isLCM = false;
    bool isTurboXL = false;
    bool isArtistic = false;
    bool isRealistic = false;
    std::string tier;

    // Entries are the same model exactly when their ids are equal.
    bool operator==(const ModelInfo& other) const { return modelId == other.modelId; }

    const std::string& suffix(AttentionVariant variant) const;
    // modelId + "_" + the variant's suffix: the archive's name without ".zip" and the name of
    // the installed folder.
    std::string packageName(AttentionVariant variant) const;
    // The model base address + packageName + ".zip". Throws ModelDownloadAddressError while no
    // base address is configured.
    QUrl downloadURL(AttentionVariant variant) const;

    // Keys in field order; "customSize" only when present, as [width, height].
    nlohmann::ordered_json toJson() const;
    // Every key but "customSize" is required and must hold a non-null value of its field's type;
    // unknown keys are ignored. Ids and suffixes must be path-safe ([A-Za-z0-9_-], not empty),
    // a size two finite numbers in 1-8192. Throws JsonCodingError naming the key.
    static ModelInfo fromJson(const nlohmann::ordered_json& object, const std::string& path = {});

    // A JSON array of entries, compact, as the platform's encoder writes it.
    static std::string encodeList(const std::vector<ModelInfo>& models);
    // Throws JsonCodingError for broken JSON, a value that is not an array, or any bad entry.
    static std::vector<ModelInfo> decodeList(std::string_view text);
};

// Letters, digits, "-" and "_", at least one: safe unescaped in an address and as a file name.
bool isPathSafeName(std::string_view text);

// Whether the LCM sampler runs with `model` (null: not known): an LCM model, or any SD model with
// an LCM LoRA attached; never SD3, whose pipeline runs its own.
bool allowsLCMSampler(const ModelInfo* model, bool lcmLoRAAttached);

}  // namespace Kavro
