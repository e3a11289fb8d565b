#pragma once

// The bodies a client sends, read without trusting them: a JSON document nested no deeper than
// any graph needs, and the parts of a multipart form (an upload); and the JSON text we send.

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QImage>

#include <optional>
#include <string>
#include <vector>

namespace Kavro::Server {

// The body as JSON; none for a body that is no JSON or nests too deep to parse safely.
std::optional<nlohmann::json> parsedJson(const QByteArray& body);

struct MultipartPart {
    QByteArray name;
    QByteArray filename;
    QByteArray contentType;
    QByteArray body;
};

// The parts of a multipart/form-data body under the boundary `contentType` names; at most 64.
std::vector<MultipartPart> multipartParts(const QByteArray& body, const QByteArray& contentType);

// A picture a client sends inside a body (a form's file, a base64 field), turned as its EXIF
// says; a null image when it is none. Qt's allocation limit, which the server sets, bounds it.
QImage decodedImage(const QByteArray& bytes);

// The text of JSON we send (an answer, a WebSocket message): text that is not UTF-8 is replaced,
// never a reason to fail the answer.
std::string jsonText(const nlohmann::ordered_json& value);

}  // namespace Kavro::Server
