#pragma once

// Image fields inside JSON records, and the two small records that are little more than an image:
// a video frame and a canvas tile. An image is written as the Base64 text of its PNG bytes and
// read as PNG, then JPEG; any problem with an image value reads as no image, never as a failed
// record.
//
// A "squared" field is brought to the output size of the current model. The size comes from a
// provider handed to the decoder, never from live settings: decoding runs on any thread.

#include "core/engine/FrameValues.h"
#include "core/common/ImageHandle.h"
#include "core/common/JsonCoding.h"

#include <QSizeF>

#include <functional>
#include <string_view>

namespace Kavro {

using OutputSizeProvider = std::function<QSizeF()>;

// How a decoder treats image fields. By default squared images take the output-size snapshot that
// the settings hub publishes.
struct ImageDecoding {
    OutputSizeProvider outputSize = defaultOutputSize();
    static OutputSizeProvider defaultOutputSize();
};

// The PNG bytes of the image as Base64 text; nothing when there is no image or it cannot be encoded.
std::optional<std::string> imageFieldText(const ImageHandle& image);
// Puts the image under `key`, or `absent` (null or left out) when there is none.
void putImageField(JsonObjectWriter& writer, std::string_view key, const ImageHandle& image,
                   JsonObjectWriter::Absent absent);

// Never fail: a missing key, null, a non-string, text that is not strict Base64, or bytes that are
// neither PNG nor JPEG all give no image.
ImageHandle readPlainImage(const JsonObjectReader& reader, std::string_view key);
ImageHandle readSquaredImage(const JsonObjectReader& reader, std::string_view key, const ImageDecoding& decoding);

OrderedJson videoImagesToJson(const VideoImages& frame, const std::string& path = {});
// Fails only for a "time" that is not a number.
VideoImages videoImagesFromJson(const OrderedJson& json, const std::string& path, const ImageDecoding& decoding);

OrderedJson canvasImageToJson(const CanvasImage& tile, const std::string& path = {});
// Fails only for an "id" that is not a UUID text or a "quadrant" that is not two numbers. Without
// "id" the tile gets a new random id.
CanvasImage canvasImageFromJson(const OrderedJson& json, const std::string& path);

}  // namespace Kavro
