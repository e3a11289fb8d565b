/*
 * Converts ControlNet inputs to and from JSON, either whole with their images or as the short job
 * descriptor. The whole form is driven by one table that ties each JSON key to a member of
 * SDControlNet, and its images go through putImageField and readSquaredImage. Both forms share
 * readControlNetImageState, so the selected form reads alike in each.
 */
#include "core/jobs/ControlNetRecords.h"

namespace Kavro {

namespace {

// The nine forms in their JSON order, each with its inversion flag.
struct ControlNetForm {
    const char* imageKey;
    ImageHandle SDControlNet::*image;
    const char* flagKey;
    std::optional<bool> SDControlNet::*flag;
};

// Reading and writing both walk this table, so a form added here is handled in both directions.
// Its order is the order of the keys written.
constexpr ControlNetForm forms[] = {
    {"image", &SDControlNet::image, "isInverted", &SDControlNet::isInverted},
    {"imageSegmented", &SDControlNet::imageSegmented, "isInvertedSegment", &SDControlNet::isInvertedSegment},
    {"imageSegmentedSubject", &SDControlNet::imageSegmentedSubject, "isInvertedSegmentSubject",
     &SDControlNet::isInvertedSegmentSubject},
    {"imageSegmentedBackground", &SDControlNet::imageSegmentedBackground, "isInvertedSegmentBackground",
     &SDControlNet::isInvertedSegmentBackground},
    {"imageSketch", &SDControlNet::imageSketch, "isInvertedSketch", &SDControlNet::isInvertedSketch},
    {"imageDepth", &SDControlNet::imageDepth, "isInvertedDepth", &SDControlNet::isInvertedDepth},
    {"imagePose", &SDControlNet::imagePose, "isInvertedPose", &SDControlNet::isInvertedPose},
    {"imageFace", &SDControlNet::imageFace, "isInvertedFace", &SDControlNet::isInvertedFace},
    {"imageBoth", &SDControlNet::imageBoth, "isInvertedBoth", &SDControlNet::isInvertedBoth},
};

}  // namespace

ControlNetImageState readControlNetImageState(const JsonObjectReader& reader)
{
    const auto name = reader.optional<std::string>("cnImageState");
    if (!name)
        return ControlNetImageState::original;
    return fromRawValue<ControlNetImageState>(std::string_view(*name)).value_or(ControlNetImageState::original);
}

OrderedJson controlNetToJson(const SDControlNet& controlNet, const std::string& path)
{
    JsonObjectWriter writer(path);
    writer.putOptional("name", controlNet.name, JsonObjectWriter::Absent::null);
    // Two passes over the table put the flags together first and the images after them.
    for (const ControlNetForm& form : forms)
        writer.putOptional(form.flagKey, controlNet.*form.flag, JsonObjectWriter::Absent::null);
    // An image that is missing or cannot be encoded is written as null, so its key is still
    // present.
    for (const ControlNetForm& form : forms)
        putImageField(writer, form.imageKey, controlNet.*form.image, JsonObjectWriter::Absent::null);
    writer.putJson("cnImageState", std::string(rawValue(controlNet.cnImageState)));
    return writer.take();
}

// Images come back fitted to the decoder's output size, so a record read and written again need
// not hold the same pixels. A broken image gives an empty handle, while a flag of the wrong type
// throws.
SDControlNet controlNetFromJson(const OrderedJson& json, const std::string& path, const ImageDecoding& decoding)
{
    const JsonObjectReader reader(json, path);
    SDControlNet controlNet;
    controlNet.name = reader.optional<QString>("name");
    for (const ControlNetForm& form : forms)
        controlNet.*form.flag = reader.optional<bool>(form.flagKey);
    for (const ControlNetForm& form : forms)
        controlNet.*form.image = readSquaredImage(reader, form.imageKey, decoding);
    controlNet.cnImageState = readControlNetImageState(reader);
    return controlNet;
}

JobSDControlNet JobSDControlNet::fromJson(const OrderedJson& json, const std::string& path)
{
    const JsonObjectReader reader(json, path);
    JobSDControlNet controlNet;
    controlNet.name = reader.optional<QString>("name");
    controlNet.hasImage = reader.optional<bool>("hasImage");
    controlNet.mlmodelc = reader.optional<QString>("mlmodelc");
    controlNet.cnImageState = readControlNetImageState(reader);
    return controlNet;
}

// All four keys are written whatever the values: the optional ones as null when unset,
// cnImageState as the name of its form.
OrderedJson JobSDControlNet::toJson(const std::string& path) const
{
    JsonObjectWriter writer(path);
    writer.putOptional("name", name, JsonObjectWriter::Absent::null);
    writer.putOptional("hasImage", hasImage, JsonObjectWriter::Absent::null);
    writer.putJson("cnImageState", std::string(rawValue(cnImageState)));
    writer.putOptional("mlmodelc", mlmodelc, JsonObjectWriter::Absent::null);
    return writer.take();
}

}  // namespace Kavro
