/*
 * Converts video frames and canvas tiles to JSON records and back, with each image stored as
 * base64 text of its PNG bytes. Both writers share putImageField and both readers build on
 * readPlainImage. Frames are scaled to the output size on reading, while tiles are not. An image
 * that cannot be read becomes a null handle, so the rest of the record still loads.
 */
#include "core/ImageRecords.h"

#include "core/ImageData.h"
#include "core/ImageHelpers.h"

namespace Kavro {

OutputSizeProvider ImageDecoding::defaultOutputSize()
{
    // Returns a function instead of a size, so the output size is looked up for each image
    // decoded, not once when the decoding is set up.
    return [] { return outputImageSize(); };
}

// No image and a failed PNG encoding both give nullopt, so callers treat them alike.
std::optional<std::string> imageFieldText(const ImageHandle& image)
{
    if (!image)
        return std::nullopt;
    const auto png = pngData(*image);
    if (!png)
        return std::nullopt;
    return base64Text(*png);
}

void putImageField(JsonObjectWriter& writer, std::string_view key, const ImageHandle& image,
                   JsonObjectWriter::Absent absent)
{
    // Without text, the caller's choice decides: Absent::null writes the key with null, and
    // Absent::omitted leaves the key out.
    if (auto text = imageFieldText(image))
        writer.putJson(key, std::move(*text));
    else if (absent == JsonObjectWriter::Absent::null)
        writer.putNull(key);
}

ImageHandle readPlainImage(const JsonObjectReader& reader, std::string_view key)
{
    const OrderedJson* value = reader.find(key);
    // A missing key, a value that is not a string, broken base64 and undecodable bytes all end in
    // a null handle here, not in an exception.
    if (!value || !value->is_string())
        return nullptr;
    const auto bytes = strictBase64Decode(value->get_ref<const std::string&>());
    if (!bytes)
        return nullptr;
    return imageFromPngOrJpegData(*bytes);
}

ImageHandle readSquaredImage(const JsonObjectReader& reader, std::string_view key, const ImageDecoding& decoding)
{
    ImageHandle decoded = readPlainImage(reader, key);
    if (!decoded)
        return nullptr;
    // The size is asked for only once there is an image to scale.
    const QSizeF size = decoding.outputSize();
    auto squared = squareScaled(*decoded, size.width(), size.height());
    decoded.reset();  // the full-size original goes before the next field is read
    if (!squared)
        return nullptr;
    return makeImageHandle(std::move(*squared));
}

// The two fields differ when empty: a frame with neither image nor time has no "image" key but
// does have "time" as null.
OrderedJson videoImagesToJson(const VideoImages& frame, const std::string& path)
{
    JsonObjectWriter writer(path);
    putImageField(writer, "image", frame.image, JsonObjectWriter::Absent::omitted);
    writer.putOptional("time", frame.time, JsonObjectWriter::Absent::null);
    return writer.take();
}

VideoImages videoImagesFromJson(const OrderedJson& json, const std::string& path, const ImageDecoding& decoding)
{
    const JsonObjectReader reader(json, path);
    VideoImages frame;
    frame.image = readSquaredImage(reader, "image", decoding);
    frame.time = reader.optional<double>("time");
    return frame;
}

OrderedJson canvasImageToJson(const CanvasImage& tile, const std::string& path)
{
    JsonObjectWriter writer(path);
    putImageField(writer, "image", tile.image, JsonObjectWriter::Absent::omitted);
    writer.put("id", tile.id);
    writer.put("quadrant", tile.quadrant);
    return writer.take();
}

CanvasImage canvasImageFromJson(const OrderedJson& json, const std::string& path)
{
    const JsonObjectReader reader(json, path);
    CanvasImage tile;
    tile.image = readPlainImage(reader, "image");  // a canvas tile keeps its own size
    // A record without an id gets a new random one, so reading the same record twice gives two
    // different ids.
    tile.id = reader.optional<QUuid>("id").value_or(QUuid::createUuid());
    tile.quadrant = reader.optional<QSizeF>("quadrant").value_or(QSizeF(0, 0));
    return tile;
}

}  // namespace Kavro
