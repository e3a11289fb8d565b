#include "core/catalogue/ModelInfo.h"

#include "core/catalogue/Endpoints.h"
#include "core/common/JsonCoding.h"

#include <cmath>

namespace Kavro {
namespace {

constexpr double largestModelSide = 8192;

std::string requirePathSafe(const JsonObjectReader& read, std::string_view key)
{
    std::string value = read.required<std::string>(key);
    if (!isPathSafeName(value))
        throw JsonCodingError(read.pathOf(key), "must be letters, digits, '-' or '_' and not empty");
    return value;
}

std::optional<ModelSize> optionalSize(const JsonObjectReader& read, std::string_view key)
{
    const OrderedJson* value = read.find(key);
    if (!value)
        return std::nullopt;
    if (!value->is_array() || value->size() != 2 || !(*value)[0].is_number() || !(*value)[1].is_number())
        throw JsonCodingError(read.pathOf(key), "expected [width, height]");
    const ModelSize size{(*value)[0].get<double>(), (*value)[1].get<double>()};
    for (double side : {size.width, size.height}) {
        if (!std::isfinite(side) || side < 1 || side > largestModelSide)
            throw JsonCodingError(read.pathOf(key), "each side must be a number from 1 to 8192");
    }
    return size;
}

}  // namespace

bool isPathSafeName(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!safe)
            return false;
    }
    return true;
}

const std::string& ModelInfo::suffix(AttentionVariant variant) const
{
    switch (variant) {
    case AttentionVariant::original: return originalAttentionSuffix;
    case AttentionVariant::splitEinsum: return splitAttentionSuffix;
    case AttentionVariant::splitEinsumV2: return splitAttentionV2Suffix;
    }
    return originalAttentionSuffix;
}

std::string ModelInfo::packageName(AttentionVariant variant) const { return modelId + "_" + suffix(variant); }

QUrl ModelInfo::downloadURL(AttentionVariant variant) const
{
    const std::string base = Endpoints::modelBase();
    if (base.empty())
        throw ModelDownloadAddressError();
    QUrl url(QString::fromStdString(base + packageName(variant) + ".zip"), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative())
        throw ModelDownloadAddressError("The model download address \"" + base + "\" is not a valid address");
    return url;
}

nlohmann::ordered_json ModelInfo::toJson() const
{
    using Ordered = nlohmann::ordered_json;
    Ordered object = Ordered::object();
    object["parentId"] = parentId;
    object["modelId"] = modelId;
    object["modelVersion"] = modelVersion;
    object["originalAttentionSuffix"] = originalAttentionSuffix;
    object["splitAttentionSuffix"] = splitAttentionSuffix;
    object["splitAttentionV2Suffix"] = splitAttentionV2Suffix;
    object["supportsEncoder"] = supportsEncoder;
    object["supportsControlNet"] = supportsControlNet;
    object["supportsAttentionV2"] = supportsAttentionV2;
    object["onlySplitEinsumV2available"] = onlySplitEinsumV2available;
    object["quantized"] = quantized;
    object["isXL"] = isXL;
    object["isSD3"] = isSD3;
    object["isSD3XL"] = isSD3XL;
    if (customSize)
        object["customSize"] = Ordered::array({JsonCoding::number<Ordered>(customSize->width),
                                               JsonCoding::number<Ordered>(customSize->height)});
    object["modelShortName"] = modelShortName;
    object["zipWeight"] = JsonCoding::number<Ordered>(zipWeight);
    object["isIOSslowest"] = isIOSslowest;
    object["hasOriginalVersionOnly"] = hasOriginalVersionOnly;
    object["isUserModel"] = isUserModel;
    object["isLCM"] = isLCM;
    object["isTurboXL"] = isTurboXL;
    object["isArtistic"] = isArtistic;
    object["isRealistic"] = isRealistic;
    object["tier"] = tier;
    return object;
}

ModelInfo ModelInfo::fromJson(const OrderedJson& object, const std::string& path)
{
    const JsonObjectReader read(object, path);
    ModelInfo model;
    model.parentId = read.required<std::string>("parentId");
    model.modelId = requirePathSafe(read, "modelId");
    model.modelVersion = read.required<std::string>("modelVersion");
    model.originalAttentionSuffix = requirePathSafe(read, "originalAttentionSuffix");
    model.splitAttentionSuffix = requirePathSafe(read, "splitAttentionSuffix");
    model.splitAttentionV2Suffix = requirePathSafe(read, "splitAttentionV2Suffix");
    model.supportsEncoder = read.required<bool>("supportsEncoder");
    model.supportsControlNet = read.required<bool>("supportsControlNet");
    model.supportsAttentionV2 = read.required<bool>("supportsAttentionV2");
    model.onlySplitEinsumV2available = read.required<bool>("onlySplitEinsumV2available");
    model.quantized = read.required<bool>("quantized");
    model.isXL = read.required<bool>("isXL");
    model.isSD3 = read.required<bool>("isSD3");
    model.isSD3XL = read.required<bool>("isSD3XL");
    model.customSize = optionalSize(read, "customSize");
    model.modelShortName = read.required<std::string>("modelShortName");
    model.zipWeight = read.required<double>("zipWeight");
    model.isIOSslowest = read.required<bool>("isIOSslowest");
    model.hasOriginalVersionOnly = read.required<bool>("hasOriginalVersionOnly");
    model.isUserModel = read.required<bool>("isUserModel");
    model.isLCM = read.required<bool>("isLCM");
    model.isTurboXL = read.required<bool>("isTurboXL");
    model.isArtistic = read.required<bool>("isArtistic");
    model.isRealistic = read.required<bool>("isRealistic");
    model.tier = read.required<std::string>("tier");
    return model;
}

std::string ModelInfo::encodeList(const std::vector<ModelInfo>& models)
{
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const ModelInfo& model : models)
        array.push_back(model.toJson());
    return array.dump();
}

std::vector<ModelInfo> ModelInfo::decodeList(std::string_view text)
{
    const OrderedJson parsed = parseJsonDocument(text);
    std::vector<ModelInfo> models;
    JsonObjectReader::forEachElement(parsed, "", [&](const OrderedJson& element, const std::string& path) {
        models.push_back(fromJson(element, path));
    });
    return models;
}

bool allowsLCMSampler(const ModelInfo* model, bool lcmLoRAAttached)
{
    if (model && (model->isSD3 || model->isSD3XL))
        return false;
    return (model && model->isLCM) || lcmLoRAAttached;
}

}  // namespace Kavro
