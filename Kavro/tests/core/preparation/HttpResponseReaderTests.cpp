#include "core/preparation/HttpResponseReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Kavro::HttpResponseReader;
using Stage = HttpResponseReader::Stage;

namespace {

struct Read {
    Stage stage;
    std::string body;
    std::string failure;
};

// Feeds `bytes` in pieces cut at `cuts`, then closes the connection unless `close` is false.
Read read(const std::string& bytes, const std::vector<std::size_t>& cuts, bool close = true)
{
    HttpResponseReader reader;
    std::string body;
    std::size_t at = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(bytes.size());
    for (const std::size_t end : ends) {
        reader.feed(std::string_view(bytes).substr(at, end - at), [&](std::string_view piece) { body.append(piece); });
        at = end;
    }
    if (close)
        reader.closed();
    return {reader.stage(), body, reader.failure()};
}

}  // namespace

// The connection's close is one event after whatever bytes came before it, so every moment it
// can come at is a prefix of the reply: the close before the last bytes (any shorter prefix), with
// them (the same delivery), or after them (a delivery of its own). Only a reply whose framing has
// ended is whole; one framed by the close is whole at any point of its body.
TEST(HttpResponseReader, TheFramingAloneDecidesWhereEveryCloseFalls)
{
    const std::string head = "HTTP/1.1 200 OK\r\nServer: t\r\n";
    struct Row {
        const char* why;
        std::string reply;
        std::string body;
        bool endsByClose = false;
    };
    const std::vector<Row> rows = {
        {"with a length", head + "Content-Length: 10\r\n\r\n0123456789", "0123456789"},
        {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n4\r\n0123\r\na;name=x\r\n456789abcd\r\n0\r\n\r\n", "0123456789abcd"},
        {"chunked with trailers", head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nDigest: x\r\n\r\n", "abc"},
        {"chunked, Content-Length ignored", head + "Content-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", "hi"},
        {"after an interim reply", "HTTP/1.1 100 Continue\r\n\r\n" + head + "Content-Length: 2\r\n\r\nok", "ok"},
        {"an empty body", head + "Content-Length: 0\r\n\r\n", ""},
        {"ended by the close", head + "\r\nuntil the end", "until the end", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        const std::size_t bodyStart = row.reply.size() - row.body.size();  // for a body ended by the close
        for (std::size_t prefix = 0; prefix <= row.reply.size(); ++prefix) {
            SCOPED_TRACE("closed after " + std::to_string(prefix) + " of " + std::to_string(row.reply.size()) + " bytes");
            const std::string sent = row.reply.substr(0, prefix);
            const bool whole = row.endsByClose ? prefix >= bodyStart : prefix == row.reply.size();
            // At once, byte by byte, and cut in two at every point: the same verdict.
            std::vector<std::vector<std::size_t>> cuttings = {{}, {}};
            for (std::size_t i = 1; i < prefix; ++i)
                cuttings[1].push_back(i);
            for (std::size_t cut = 1; cut < prefix; cut += 3)
                cuttings.push_back({cut});
            for (const auto& cuts : cuttings) {
                const Read got = read(sent, cuts);
                ASSERT_EQ(got.stage, whole ? Stage::complete : Stage::failed) << got.failure;
                if (whole) {
                    EXPECT_EQ(got.body, row.endsByClose ? sent.substr(bodyStart) : row.body);
                } else {
                    EXPECT_FALSE(got.failure.empty());
                    // What arrived of the body was passed on, and nothing else.
                    EXPECT_EQ(row.body.substr(0, got.body.size()), got.body);
                }
            }
        }
        // Whole before any close; bytes after the reply are not the body.
        if (!row.endsByClose) {
            EXPECT_EQ(read(row.reply, {}, false).stage, Stage::complete);
            EXPECT_EQ(read(row.reply + "HTTP/1.1 200 OK\r\n", {}).body, row.body);
        }
    }
}

TEST(HttpResponseReader, MalformedRepliesFail)
{
    struct Row {
        const char* why;
        std::string reply;
        std::string failure;
    };
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::vector<Row> rows = {
        {"not HTTP", std::string("\x01\x02 not http at all\r\n\r\n", 22), "The server's reply is not HTTP"},
        {"a status of two digits", "HTTP/1.1 20 OK\r\n\r\n", "The server's reply is not HTTP"},
        {"a header without a colon", ok + "Content-Length 3\r\n\r\nabc", "The server's reply has a malformed header"},
        {"a negative length", ok + "Content-Length: -3\r\n\r\nabc", "The server's reply has an invalid Content-Length"},
        {"two lengths", ok + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabc", "The server's reply has an invalid Content-Length"},
        {"a compressed coding", ok + "Transfer-Encoding: gzip\r\n\r\nabc", "The server's reply has an unsupported transfer coding"},
        {"a chunk size that is no number", ok + "Transfer-Encoding: chunked\r\n\r\nxyz\r\nabc\r\n0\r\n\r\n",
         "The server's reply has a malformed chunk"},
        {"a chunk longer than it says", ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
         "The server's reply has a malformed chunk"},
        {"a chunk size past any file", ok + "Transfer-Encoding: chunked\r\n\r\n1000000000000000\r\n",
         "The server's reply has a malformed chunk"},
        {"an endless chunk line", ok + "Transfer-Encoding: chunked\r\n\r\n1" + std::string(5000, ' '),
         "The server's reply has an overlong chunk line"},
        {"endless headers", ok + "X: " + std::string(70000, 'x'), "The reply's headers are too long"},
        {"nothing at all", "", "The connection closed before any reply"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        const Read got = read(row.reply, {});
        EXPECT_EQ(got.stage, Stage::failed);
        EXPECT_EQ(got.failure, row.failure);
    }
}
