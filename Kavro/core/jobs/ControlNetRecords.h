#pragma once

// The JSON form of a ControlNet input (`SDControlNet`, with its nine images), and the image-free
// descriptor of a ControlNet input that travels with a render-network job (`JobSDControlNet`).
// Missing keys never fail these records; a present value of the wrong type does.

#include "core/engine/FrameValues.h"
#include "core/jobs/ImageRecords.h"
#include "core/common/JsonCoding.h"

#include <QString>

#include <optional>

namespace Kavro {

OrderedJson controlNetToJson(const SDControlNet& controlNet, const std::string& path = {});
SDControlNet controlNetFromJson(const OrderedJson& json, const std::string& path, const ImageDecoding& decoding);

struct JobSDControlNet {
    std::optional<QString> name;
    std::optional<bool> hasImage;
    ControlNetImageState cnImageState = ControlNetImageState::original;
    std::optional<QString> mlmodelc;

    static JobSDControlNet fromJson(const OrderedJson& json, const std::string& path = {});
    OrderedJson toJson(const std::string& path = {}) const;

    friend bool operator==(const JobSDControlNet&, const JobSDControlNet&) = default;
};

// "cnImageState": a string naming a form, exactly; a missing key, null or an unknown name gives
// "original"; a value that is not a string fails.
ControlNetImageState readControlNetImageState(const JsonObjectReader& reader);

// Part of the engine's vocabulary with no fields or operations of its own.
class CalculateTimesteps {};

}  // namespace Kavro
