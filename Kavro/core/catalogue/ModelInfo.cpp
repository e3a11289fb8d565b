#include "core/catalogue/ModelInfo.h"

#include "core/catalogue/Endpoints.h"
#include "core/common/JsonCoding.h"

#include <cmath>

namespace Kavro {
namespace {

using JsonCoding::Json;

constexpr double largestSide = 8192;

std::string requirePathSafe(const Json& object, std::string_view key)
{
    std::string value = JsonCoding::requireString(object, key);
    if (!isPathSafeName(value))
        throw JsonCodingError(std::string(key), "must be letters, digits, '-' or '_' and not empty");
    return value;
}

std::optional<ModelSize> optionalSize(const Json& object, std::string_view key)
{
    const Json* value = JsonCoding::optionalValue(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_array() || value->size() != 2 || !(*value)[0].is_number() || !(*value)[1].is_number())
        throw JsonCodingError(std::string(key), "expected [width, height]");
    const ModelSize size{(*value)[0].get<double>(), (*value)[1].get<double>()};
    for (double side : {size.width, size.height}) {
        if (!std::isfinite(side) || side < 1 || side > largestSide)
            throw JsonCodingError(std::string(key), "each side must be a number from 1 to 8192");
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

ModelInfo ModelInfo::fromJson(const nlohmann::json& object)
{
    using namespace JsonCoding;
    requireObject(object, "model entry");
    ModelInfo model;
    model.parentId = requireString(object, "parentId");
    model.modelId = requirePathSafe(object, "modelId");
    model.modelVersion = requireString(object, "modelVersion");
    model.originalAttentionSuffix = requirePathSafe(object, "originalAttentionSuffix");
    model.splitAttentionSuffix = requirePathSafe(object, "splitAttentionSuffix");
    model.splitAttentionV2Suffix = requirePathSafe(object, "splitAttentionV2Suffix");
    model.supportsEncoder = requireBool(object, "supportsEncoder");
    model.supportsControlNet = requireBool(object, "supportsControlNet");
    model.supportsAttentionV2 = requireBool(object, "supportsAttentionV2");
    model.onlySplitEinsumV2available = requireBool(object, "onlySplitEinsumV2available");
    model.quantized = requireBool(object, "quantized");
    model.isXL = requireBool(object, "isXL");
    model.isSD3 = requireBool(object, "isSD3");
    model.isSD3XL = requireBool(object, "isSD3XL");
    model.customSize = optionalSize(object, "customSize");
    model.modelShortName = requireString(object, "modelShortName");
    model.zipWeight = requireDouble(object, "zipWeight");
    model.isIOSslowest = requireBool(object, "isIOSslowest");
    model.hasOriginalVersionOnly = requireBool(object, "hasOriginalVersionOnly");
    model.isUserModel = requireBool(object, "isUserModel");
    model.isLCM = requireBool(object, "isLCM");
    model.isTurboXL = requireBool(object, "isTurboXL");
    model.isArtistic = requireBool(object, "isArtistic");
    model.isRealistic = requireBool(object, "isRealistic");
    model.tier = requireString(object, "tier");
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
    const JsonCoding::Json parsed = JsonCoding::parse(text, "model list");
    if (!parsed.is_array())
        throw JsonCodingError("", "model list: expected an array");
    std::vector<ModelInfo> models;
    models.reserve(parsed.size());
    for (const auto& element : parsed)
        models.push_back(fromJson(element));
    return models;
}

}  // namespace Kavro
