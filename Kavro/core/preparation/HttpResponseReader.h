#pragma once

// Reads one HTTP/1.1 response from the bytes of its connection, as they come: the status line,
// the headers and the body's framing (Content-Length, chunked, or until the connection closes).
// It decides from the bytes alone whether the body ended where its framing says, so a body cut
// short is told from a whole one however the close and the last bytes are timed: the close is one
// more event after whatever bytes arrived.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Kavro {

class HttpResponseReader {
public:
    enum class Stage {
        head,      // status line and headers still arriving
        body,      // headers read; the body still arriving
        complete,  // the whole response has arrived
        failed,    // malformed, or the connection closed before the response ended
    };
    enum class Framing { none, contentLength, chunked, untilClose };

    // Receives the body's bytes, framing removed, as they are read.
    using BodySink = std::function<void(std::string_view)>;

    // Takes the next bytes of the connection. Bytes after a complete response are ignored.
    void feed(std::string_view bytes, const BodySink& body);
    // The connection has closed: a body framed by the close ends here, any other unfinished
    // response fails.
    void closed();

    Stage stage() const { return stage_; }
    bool headReceived() const { return stage_ == Stage::body || stage_ == Stage::complete || (stage_ == Stage::failed && headDone_); }
    // Why the response failed, for `failed`.
    const std::string& failure() const { return failure_; }

    int status() const { return status_; }
    Framing framing() const { return framing_; }
    // The declared length, for `contentLength` framing.
    std::optional<std::int64_t> contentLength() const { return contentLength_; }
    std::int64_t bodyBytes() const { return bodyBytes_; }
    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;

    // Longest head and chunk-size line taken; a longer one fails the response.
    static constexpr std::size_t largestHead = 64 * 1024;
    static constexpr std::size_t largestLine = 4 * 1024;

private:
    enum class Chunk { size, data, dataEnd, trailer };

    void fail(std::string why);
    bool readHead();
    void startBody();
    std::size_t readChunked(std::string_view bytes, const BodySink& body);
    // Takes one line (without its CR LF) from `line_` and `bytes`; false while it is unfinished.
    bool takeLine(std::string_view bytes, std::size_t& used, std::string& line);

    Stage stage_ = Stage::head;
    std::string failure_;
    std::string head_;
    bool headDone_ = false;
    int status_ = 0;
    std::vector<std::pair<std::string, std::string>> headers_;
    Framing framing_ = Framing::none;
    std::optional<std::int64_t> contentLength_;
    std::int64_t bodyBytes_ = 0;

    Chunk chunk_ = Chunk::size;
    std::uint64_t chunkLeft_ = 0;
    std::string line_;
};

}  // namespace Kavro
