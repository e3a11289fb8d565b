#include "core/preparation/HttpResponseReader.h"

#include "core/common/AsciiText.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace Kavro {

namespace {

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// A decimal count of at most 18 digits (no sign, no spaces inside).
std::optional<std::int64_t> decimal(std::string_view text)
{
    if (text.empty() || text.size() > 18)
        return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::optional<std::string> HttpResponseReader::header(std::string_view name) const
{
    const std::string wanted = asciiLowered(name);
    for (const auto& [key, value] : headers_) {
        if (asciiLowered(key) == wanted)
            return value;
    }
    return std::nullopt;
}

void HttpResponseReader::fail(std::string why)
{
    stage_ = Stage::failed;
    failure_ = std::move(why);
}

void HttpResponseReader::feed(std::string_view bytes, const BodySink& body)
{
    while (!bytes.empty()) {
        switch (stage_) {
        case Stage::head: {
            const std::size_t before = head_.size();
            head_.append(bytes);
            const std::size_t end = head_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
            if (end == std::string::npos) {
                if (head_.size() > largestHead)
                    return fail("The reply's headers are too long");
                return;
            }
            if (end + 4 > largestHead)
                return fail("The reply's headers are too long");
            // Bytes of this feed past the head's end belong to the body (or the next head).
            const std::size_t headLength = end + 4;
            bytes.remove_prefix(headLength - before);
            head_.resize(headLength);
            if (!readHead())
                return;
            break;
        }
        case Stage::body:
            switch (framing_) {
            case Framing::contentLength: {
                const auto left = static_cast<std::size_t>(std::min<std::int64_t>(*contentLength_ - bodyBytes_,
                                                                                   std::int64_t(bytes.size())));
                body(bytes.substr(0, left));
                bodyBytes_ += std::int64_t(left);
                if (bodyBytes_ == *contentLength_)
                    stage_ = Stage::complete;
                bytes.remove_prefix(left);
                break;
            }
            case Framing::untilClose:
                body(bytes);
                bodyBytes_ += std::int64_t(bytes.size());
                bytes = {};
                break;
            case Framing::chunked:
                bytes.remove_prefix(readChunked(bytes, body));
                break;
            case Framing::none:
                stage_ = Stage::complete;
                break;
            }
            break;
        case Stage::complete:
        case Stage::failed:
            return;
        }
    }
}

void HttpResponseReader::closed()
{
    switch (stage_) {
    case Stage::head:
        return fail(head_.empty() ? "The connection closed before any reply" : "The connection closed within the reply's headers");
    case Stage::body:
        if (framing_ == Framing::untilClose) {
            stage_ = Stage::complete;
            return;
        }
        if (framing_ == Framing::contentLength)
            return fail("The connection closed after " + std::to_string(bodyBytes_) + " of " + std::to_string(*contentLength_)
                        + " bytes");
        return fail("The connection closed after " + std::to_string(bodyBytes_) + " bytes, before the last chunk");
    case Stage::complete:
    case Stage::failed:
        return;
    }
}

// Parses the head in `head_`; false when the response has failed.
bool HttpResponseReader::readHead()
{
    std::string_view head(head_);
    head.remove_suffix(4);
    auto lineEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, lineEnd);
    // "HTTP/1.1 200 OK": the version, a space, three digits, then a space or the end.
    if (statusLine.size() < 12 || statusLine.substr(0, 7) != "HTTP/1." || statusLine[8] != ' '
        || (statusLine.size() > 12 && statusLine[12] != ' ')) {
        fail("The server's reply is not HTTP");
        return false;
    }
    const auto status = decimal(statusLine.substr(9, 3));
    if (!status || *status < 100) {
        fail("The server's reply is not HTTP");
        return false;
    }
    headers_.clear();
    while (lineEnd != std::string_view::npos) {
        head.remove_prefix(lineEnd + 2);
        lineEnd = head.find("\r\n");
        const std::string_view line = head.substr(0, lineEnd);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            fail("The server's reply has a malformed header");
            return false;
        }
        headers_.emplace_back(std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1))));
    }
    head_.clear();
    status_ = int(*status);
    // An interim reply (100 Continue): the real one follows.
    if (status_ < 200)
        return true;
    headDone_ = true;
    startBody();
    return stage_ != Stage::failed;
}

// The body's framing, as HTTP/1.1 decides it for a reply to a GET.
void HttpResponseReader::startBody()
{
    stage_ = Stage::body;
    if (status_ == 204 || status_ == 304) {
        framing_ = Framing::none;
        stage_ = Stage::complete;
        return;
    }
    std::vector<std::string> codings;
    std::optional<std::int64_t> length;
    for (const auto& [key, value] : headers_) {
        const std::string name = asciiLowered(key);
        if (name == "transfer-encoding") {
            std::string_view rest(value);
            while (!rest.empty()) {
                const auto comma = rest.find(',');
                const auto coding = trimmed(rest.substr(0, comma));
                if (!coding.empty())
                    codings.push_back(asciiLowered(coding));
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
        } else if (name == "content-length") {
            const auto declared = decimal(trimmed(value));
            if (!declared || (length && *length != *declared))
                return fail("The server's reply has an invalid Content-Length");
            length = declared;
        }
    }
    if (!codings.empty()) {
        // Asked for the identity coding: chunked framing is the only coding taken.
        if (codings.back() != "chunked" || codings.size() > 1)
            return fail("The server's reply has an unsupported transfer coding");
        framing_ = Framing::chunked;
        return;
    }
    if (length) {
        framing_ = Framing::contentLength;
        contentLength_ = length;
        if (*length == 0)
            stage_ = Stage::complete;
        return;
    }
    framing_ = Framing::untilClose;
}

bool HttpResponseReader::takeLine(std::string_view bytes, std::size_t& used, std::string& line)
{
    const auto newline = bytes.find('\n', used);
    const std::size_t end = newline == std::string_view::npos ? bytes.size() : newline;
    line_.append(bytes.substr(used, end - used));
    used = newline == std::string_view::npos ? bytes.size() : newline + 1;
    if (line_.size() > largestLine) {
        fail("The server's reply has an overlong chunk line");
        return false;
    }
    if (newline == std::string_view::npos)
        return false;
    if (!line_.empty() && line_.back() == '\r')
        line_.pop_back();
    line = std::move(line_);
    line_.clear();
    return true;
}

// Returns how many of `bytes` it used.
std::size_t HttpResponseReader::readChunked(std::string_view bytes, const BodySink& body)
{
    std::size_t used = 0;
    std::string line;
    while (used < bytes.size() && stage_ == Stage::body) {
        switch (chunk_) {
        case Chunk::size: {
            if (!takeLine(bytes, used, line))
                return used;
            // Hex digits, then optional extensions after ';'.
            const std::string_view digits = trimmed(std::string_view(line).substr(0, line.find(';')));
            if (digits.empty() || digits.size() > 15) {
                fail("The server's reply has a malformed chunk");
                return used;
            }
            std::uint64_t size = 0;
            for (const char c : digits) {
                const int value = std::isxdigit(static_cast<unsigned char>(c))
                    ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10)
                    : -1;
                if (value < 0) {
                    fail("The server's reply has a malformed chunk");
                    return used;
                }
                size = size * 16 + std::uint64_t(value);
            }
            chunkLeft_ = size;
            chunk_ = size == 0 ? Chunk::trailer : Chunk::data;
            break;
        }
        case Chunk::data: {
            const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(chunkLeft_, bytes.size() - used));
            body(bytes.substr(used, taken));
            bodyBytes_ += std::int64_t(taken);
            chunkLeft_ -= taken;
            used += taken;
            if (chunkLeft_ == 0)
                chunk_ = Chunk::dataEnd;
            break;
        }
        case Chunk::dataEnd:
            if (!takeLine(bytes, used, line))
                return used;
            if (!line.empty()) {
                fail("The server's reply has a malformed chunk");
                return used;
            }
            chunk_ = Chunk::size;
            break;
        case Chunk::trailer:
            // Trailer fields, if any, up to the empty line that ends the body.
            if (!takeLine(bytes, used, line))
                return used;
            if (line.empty())
                stage_ = Stage::complete;
            break;
        }
    }
    return used;
}

}  // namespace Kavro
