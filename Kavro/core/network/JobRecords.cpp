/*
 * Converts the progress and result records of a job to and from JSON. Decoders pull their keys
 * through a JsonObjectReader and encoders push theirs through a JsonObjectWriter, so the sequence
 * of calls is part of the format and must not be rearranged. The two result records share one pair
 * of templates, while the progress records list their fields separately. Images need extra care:
 * their encoding can depend on the worker mode, and one that is missing must not spoil the rest of
 * the record.
 */
#include "core/network/JobRecords.h"

#include "core/jobs/ImageData.h"
#include "core/engine/ImageHelpers.h"
#include "core/network/NetworkSettings.h"

namespace Kavro {

namespace {

constexpr double workerPreviewJpegQuality = 0.1;

// The result fields shared by JobResult and JobResultMessage, read in the network's order.
template <class Record>
void readResultFields(const JsonObjectReader& reader, Record& record)
{
    // Record only needs members with these names and types, which is how one template serves both
    // result records.
    record.lastSeed = reader.required<std::uint32_t>("lastSeed");
    record.interval = reader.optional<double>("interval");
    record.performedStepCount = reader.required<std::int64_t>("performedStepCount");
    record.userCanceled = reader.required<bool>("userCanceled");
    record.itsPerSecond = reader.optional<double>("itsPerSecond");
    record.triggeredNSFWFilter = reader.required<bool>("triggeredNSFWFilter");
    record.jobID = reader.required<QUuid>("jobID");
    record.imgID = reader.optional<QUuid>("imgID");
}

template <class Record>
void writeResultFields(JsonObjectWriter& writer, const Record& record)
{
    writer.put("lastSeed", record.lastSeed);
    writer.putOptional("interval", record.interval);
    writer.put("performedStepCount", record.performedStepCount);
    writer.put("userCanceled", record.userCanceled);
    writer.putOptional("itsPerSecond", record.itsPerSecond);
    writer.put("triggeredNSFWFilter", record.triggeredNSFWFilter);
    writer.put("jobID", record.jobID);
    writer.putOptional("imgID", record.imgID);
}

}  // namespace

JobProgress JobProgress::fromJson(const OrderedJson& json, const std::string& path)
{
    const JsonObjectReader reader(json, path);
    JobProgress progress;
    // The images are read before step and stepCount although toJson writes them after; with both
    // currentImages and step missing, currentImages is the one reported.
    reader.requiredArray("currentImages", [&](const OrderedJson& entry, const std::string& entryPath) {
        progress.currentImages.push_back(entry.is_null() ? nullptr
                                                         : imageFromPngOrJpegData(JsonField<QByteArray>::read(entry, entryPath)));
    });
    progress.step = reader.required<std::int64_t>("step");
    progress.stepCount = reader.required<std::int64_t>("stepCount");
    progress.jobID = reader.required<QUuid>("jobID");
    progress.imgID = reader.optional<QUuid>("imgID");
    return progress;
}

OrderedJson JobProgress::toJson(const WorkerModeProvider& isWorkerModeOn) const
{
    JsonObjectWriter writer;
    writer.put("step", step);
    writer.put("stepCount", stepCount);
    // An empty provider counts as not being a worker and gives PNG. Asking before the loop keeps
    // the images of one record in one format.
    const bool jpeg = isWorkerModeOn && isWorkerModeOn();
    OrderedJson images = OrderedJson::array();
    for (const ImageHandle& image : currentImages) {
        // Stays empty for an empty handle and when the encoder returns nothing; either becomes
        // null in the array. Three images with the second empty give text, null, text, so the
        // indexes still match.
        std::optional<QByteArray> data;
        if (image)
            data = jpeg ? jpegData(*image, workerPreviewJpegQuality) : pngData(*image);
        images.push_back(data ? OrderedJson(base64Text(*data)) : OrderedJson(nullptr));
    }
    writer.putJson("currentImages", std::move(images));
    writer.put("jobID", jobID);
    writer.putOptional("imgID", imgID);
    return writer.take();
}

JobProgressMessage JobProgressMessage::fromJson(const OrderedJson& json, const std::string& path)
{
    const JsonObjectReader reader(json, path);
    JobProgressMessage message;
    message.hasImage = reader.required<bool>("hasImage");
    message.step = reader.required<std::int64_t>("step");
    message.stepCount = reader.required<std::int64_t>("stepCount");
    message.jobID = reader.required<QUuid>("jobID");
    message.imgID = reader.optional<QUuid>("imgID");
    return message;
}

OrderedJson JobProgress::toJson() const
{
    return toJson([] { return RemoteWorkerSettings::shared().remoteWorkerModeIsOnAnyThread(); });
}

OrderedJson JobProgressMessage::toJson() const
{
    JsonObjectWriter writer;
    writer.put("step", step);
    writer.put("stepCount", stepCount);
    writer.put("hasImage", hasImage);
    writer.put("jobID", jobID);
    writer.putOptional("imgID", imgID);
    return writer.take();
}

JobResult JobResult::fromJson(const OrderedJson& json, const std::string& path)
{
    const JsonObjectReader reader(json, path);
    JobResult result;
    // A bad image never fails the result: the outcome of the job matters more than its picture.
    if (const OrderedJson* image = reader.find("image"); image && image->is_string())
        if (const auto bytes = strictBase64Decode(image->get_ref<const std::string&>()))
            result.image = imageFromPngOrJpegData(*bytes);
    // The image step above reports no error for an absent image, a non-string or bad Base64, so
    // lastSeed is the first key that can be reported here.
    readResultFields(reader, result);
    return result;
}

OrderedJson JobResult::toJson() const
{
    JsonObjectWriter writer;
    // With no image, or one that cannot be encoded, the key is left out instead of being written
    // as null. Unlike a preview, a result image is PNG whatever the worker mode.
    if (image)
        if (const auto png = pngData(*image))
            writer.put("image", *png);
    writeResultFields(writer, *this);
    return writer.take();
}

JobResultMessage JobResultMessage::fromJson(const OrderedJson& json, const std::string& path)
{
    const JsonObjectReader reader(json, path);
    JobResultMessage message;
    readResultFields(reader, message);
    return message;
}

OrderedJson JobResultMessage::toJson() const
{
    JsonObjectWriter writer;
    // This record has no image, so its output matches that of a JobResult with the same fields and
    // an empty image.
    writeResultFields(writer, *this);
    return writer.take();
}

}  // namespace Kavro
