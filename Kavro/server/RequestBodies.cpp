#include "server/RequestBodies.h"

#include <QBuffer>
#include <QImageReader>

#include <QList>

namespace Kavro::Server {

QImage decodedImage(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    return reader.read();
}
namespace {

using json = nlohmann::json;

// A JSON document nested deeper than this is refused before it is parsed.
constexpr int maximumJsonDepth = 64;

// Counts the nesting of a JSON text without parsing it, so that a hostile document cannot make a
// parser recurse; strings are skipped.
bool nestedWithin(const QByteArray& text, int limit)
{
    int depth = 0;
    bool inString = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{') {
            if (++depth > limit)
                return false;
        } else if (c == ']' || c == '}')
            --depth;
    }
    return true;
}

QByteArray headerParameter(const QByteArray& header, const QByteArray& key)
{
    for (auto part : header.split(';')) {
        part = part.trimmed();
        if (part.toLower().startsWith(key + '=')) {
            auto value = part.mid(key.size() + 1).trimmed();
            if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
                value = value.mid(1, value.size() - 2);
            return value;
        }
    }
    return {};
}

}  // namespace

std::optional<json> parsedJson(const QByteArray& body)
{
    if (!nestedWithin(body, maximumJsonDepth))
        return std::nullopt;
    auto parsed = json::parse(body.begin(), body.end(), nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

std::vector<MultipartPart> multipartParts(const QByteArray& body, const QByteArray& contentType)
{
    std::vector<MultipartPart> parts;
    const auto boundary = headerParameter(contentType, "boundary");
    if (boundary.isEmpty())
        return parts;
    const QByteArray delimiter = "--" + boundary;
    qsizetype position = body.indexOf(delimiter);
    while (position >= 0 && parts.size() < 64) {
        position += delimiter.size();
        if (body.mid(position, 2) == "--")
            break;
        if (body.mid(position, 2) == "\r\n")
            position += 2;
        const auto headersEnd = body.indexOf("\r\n\r\n", position);
        if (headersEnd < 0)
            break;
        MultipartPart part;
        for (const auto& line : body.mid(position, headersEnd - position).split('\n')) {
            const auto colon = line.indexOf(':');
            if (colon < 0)
                continue;
            const auto key = line.left(colon).trimmed().toLower();
            const auto value = line.mid(colon + 1).trimmed();
            if (key == "content-disposition") {
                part.name = headerParameter(value, "name");
                part.filename = headerParameter(value, "filename");
            } else if (key == "content-type") {
                part.contentType = value;
            }
        }
        const auto bodyStart = headersEnd + 4;
        const auto next = body.indexOf("\r\n" + delimiter, bodyStart);
        if (next < 0)
            break;
        part.body = body.mid(bodyStart, next - bodyStart);
        parts.push_back(std::move(part));
        position = next + 2;
    }
    return parts;
}

std::string jsonText(const nlohmann::ordered_json& value)
{
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace Kavro::Server
