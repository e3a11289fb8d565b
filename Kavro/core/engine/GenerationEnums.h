#pragma once

// The small choices of a generation: the user's scheduler and timestep spacing, the ControlNet
// guide-image form, the inpaint/panorama mask, the animation batch state and a network batch's
// preview slot.
//
// The three string-valued choices keep their raw value as display name, stored form and JSON
// text. Reading one back is exact: case-sensitive, no trimming, no prefix match. The library has
// its own scheduler and spacing enums, declared in another order, so the conversion goes by the
// sampler table's rows, never by position.

#include "core/common/ImageHandle.h"
#include "core/engine/SamplerTable.h"

#include <StableDiffusion/PipelineOptions.h>

#include <QString>
#include <QUuid>

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace Kavro {

enum class ControlNetImageState {
    original,
    sketch,
    depth,
    pose,
    face,
    poseAndFace,
    segmentation,
    segmentedSubject,
    segmentedBackground,
};

enum class InpaintPanoMaskType { none, left, top, right, bottom };

enum class AnimationBatchState { standBy, running, paused, complete };

// Each raw-valued enum lists its cases with their raw values, in declaration order.
template <class E>
struct RawValues;

// The sampler and schedule choices' display names, which are also their stored form, from the
// sampler table's rows.
template <>
struct RawValues<StableDiffusionScheduler> {
    static constexpr auto cases = [] {
        std::array<std::pair<StableDiffusionScheduler, std::string_view>, samplerTable.size()> cases{};
        for (std::size_t i = 0; i < cases.size(); ++i)
            cases[i] = {samplerTable[i].scheduler, samplerTable[i].stored};
        return cases;
    }();
};

template <>
struct RawValues<TimeStepSpacing> {
    static constexpr auto cases = [] {
        std::array<std::pair<TimeStepSpacing, std::string_view>, scheduleTable.size()> cases{};
        for (std::size_t i = 0; i < cases.size(); ++i)
            cases[i] = {scheduleTable[i].spacing, scheduleTable[i].stored};
        return cases;
    }();
};

template <>
struct RawValues<ControlNetImageState> {
    static constexpr std::array<std::pair<ControlNetImageState, std::string_view>, 9> cases{{
        {ControlNetImageState::original, "original"},
        {ControlNetImageState::sketch, "sketch"},
        {ControlNetImageState::depth, "depth"},
        {ControlNetImageState::pose, "pose"},
        {ControlNetImageState::face, "face"},
        {ControlNetImageState::poseAndFace, "poseAndFace"},
        {ControlNetImageState::segmentation, "segmentation"},
        {ControlNetImageState::segmentedSubject, "segmentedSubject"},
        {ControlNetImageState::segmentedBackground, "segmentedBackground"},
    }};
};

template <class E>
constexpr std::string_view rawValue(E value)
{
    for (const auto& [candidate, raw] : RawValues<E>::cases)
        if (candidate == value)
            return raw;
    return {};
}

template <class E>
QString rawValueText(E value)
{
    const auto raw = rawValue(value);
    return QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
}

// The first case whose raw value equals `text` exactly, or nothing.
template <class E>
constexpr std::optional<E> fromRawValue(std::string_view text)
{
    for (const auto& [candidate, raw] : RawValues<E>::cases)
        if (raw == text)
            return candidate;
    return std::nullopt;
}

template <class E>
std::optional<E> fromRawValue(const QString& text)
{
    return fromRawValue<E>(std::string_view(text.toStdString()));
}

// Every case in declaration order.
template <class E>
constexpr auto allCases()
{
    std::array<E, RawValues<E>::cases.size()> cases{};
    for (std::size_t i = 0; i < cases.size(); ++i)
        cases[i] = RawValues<E>::cases[i].first;
    return cases;
}

// A JSON text that names no case of a raw-valued enum (or is no text at all).
class DataCorruptedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// JSON form: the raw value as one string. Decoding anything else throws DataCorruptedError.
template <class Json, class E>
void rawValueToJson(Json& json, E value)
{
    json = std::string(rawValue(value));
}

template <class Json, class E>
void rawValueFromJson(const Json& json, E& value)
{
    if (!json.is_string())
        throw DataCorruptedError("Expected a text naming a case, found " + json.dump());
    const auto& text = json.template get_ref<const std::string&>();
    const auto found = fromRawValue<E>(std::string_view(text));
    if (!found)
        throw DataCorruptedError("Cannot initialize from invalid raw value \"" + text + "\"");
    value = *found;
}

// One pair per enum, more specialised than the JSON library's own enum coding (as integers).
#define KAVRO_RAW_VALUE_JSON(E)                                                                                  \
    template <class Json>                                                                                        \
    void to_json(Json& json, E value)                                                                            \
    {                                                                                                            \
        rawValueToJson(json, value);                                                                             \
    }                                                                                                            \
    template <class Json>                                                                                        \
    void from_json(const Json& json, E& value)                                                                   \
    {                                                                                                            \
        rawValueFromJson(json, value);                                                                           \
    }

KAVRO_RAW_VALUE_JSON(StableDiffusionScheduler)
KAVRO_RAW_VALUE_JSON(TimeStepSpacing)
KAVRO_RAW_VALUE_JSON(ControlNetImageState)
#undef KAVRO_RAW_VALUE_JSON

// The library's case of the same name.
constexpr StableDiffusion::StableDiffusionScheduler toLibrary(StableDiffusionScheduler scheduler)
{
    return samplerRow(scheduler).library;
}
constexpr StableDiffusion::TimeStepSpacing toLibrary(TimeStepSpacing spacing)
{
    return scheduleRow(spacing).library;
}

// How step previews are drawn: by the tiny decoder (TAESD and its kin) the user added for the
// model's family, falling back to the latent colour map where there is none; or always by the
// colour map (ComfyUI's latent2rgb, the web UI's "Approx cheap").
enum class PreviewDrawing { tinyDecoderWhereAdded, colourMap };

// One preview slot of a render-network batch.
struct NembaBatchProgressImage {
    ImageHandle image;
    std::optional<QUuid> imgID;
};

}  // namespace Kavro
