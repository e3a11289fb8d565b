/*
 * Moves images between handles and JSON text, and builds the video frame and canvas tile records
 * on top of that. Both readers start from decodeImageField; one keeps the decoded size, the other
 * squares the image to the size the decoder's provider gives.
 */
#include "core/jobs/ImageRecords.h"

#include "core/jobs/ImageData.h"
#include "core/engine/ImageHelpers.h"

namespace Kavro {

// The size is looked up each time the provider is called, not when the ImageDecoding is made.
OutputSizeProvider ImageDecoding::defaultOutputSize()
{
    return [] { return outputImageSize(); };
}

std::optional<std::string> imageFieldText(const ImageHandle& image)
{
    if (!image)
        return std::nullopt;
    const auto png = pngData(*image);
    if (!png)
        return std::nullopt;
    return base64Text(*png);
}

// An image that fails to encode is treated like a missing one: null or no key at all, as `absent`
// says, with no error.
void putImageField(JsonObjectWriter& writer, std::string_view key, const ImageHandle& image,
                   JsonObjectWriter::Absent absent)
{
    if (auto text = imageFieldText(image))
        writer.putJson(key, std::move(*text));
    else if (absent == JsonObjectWriter::Absent::null)
        writer.putNull(key);
}

namespace {

std::optional<QImage> decodeImageField(const JsonObjectReader& reader, std::string_view key)
{
    const OrderedJson* value = reader.find(key);
    if (!value || !value->is_string())
        return std::nullopt;
    // The parsed text is read by reference, which avoids copying a whole image's Base64.
    const auto bytes = strictBase64Decode(value->get_ref<const std::string&>());
    if (!bytes)
        return std::nullopt;
    return decodePngOrJpeg(*bytes);
}

}  // namespace

ImageHandle readPlainImage(const JsonObjectReader& reader, std::string_view key)
{
    auto image = decodeImageField(reader, key);
    return image ? makeImageHandle(std::move(*image)) : nullptr;
}

ImageHandle readSquaredImage(const JsonObjectReader& reader, std::string_view key, const ImageDecoding& decoding)
{
    auto decoded = decodeImageField(reader, key);
    if (!decoded)
        return nullptr;
    // Asked for once per image, and only after decoding worked.
    const QSizeF size = decoding.outputSize();
    // A frame already square at the output size (every frame of a video made for this model) is
    // what squareScaled would give after converting its pixels; converting in place spares a
    // second full-size copy per frame.
    if (QSizeF(decoded->size()) == size && decoded->width() == decoded->height()) {
        // For an output of 512 x 512, a 512 x 512 image takes this path and a 512 x 768 one is
        // scaled below.
        decoded->convertTo(squaredImageFormat);
        return makeImageHandle(std::move(*decoded));
    }
    auto squared = squareScaled(*decoded, size.width(), size.height());
    decoded.reset();  // the full-size original goes before the next field is read
    if (!squared)
        return nullptr;
    return makeImageHandle(std::move(*squared));
}

// The two absences differ: a frame without an image has no "image" key, one without a time has
// "time" as null.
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
    // Reading the same text twice gives different ids when the key is missing, so such tiles
    // cannot be matched by id.
    tile.id = reader.optional<QUuid>("id").value_or(QUuid::createUuid());
    tile.quadrant = reader.optional<QSizeF>("quadrant").value_or(QSizeF(0, 0));
    return tile;
}

}  // namespace Kavro
