#pragma once

// The bodies a client sends, read without trusting them: a JSON document nested no deeper than
// any graph needs, and the parts of a multipart form (an upload).

#include <nlohmann/json.hpp>

#include <QByteArray>

#include <optional>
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

}  // namespace Kavro::Server
