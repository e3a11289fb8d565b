#pragma once

// A scripted WebSocket server on python3-websockets, an implementation independent of ours. Each
// connection prints one line "CONNECT <path> <headers as a JSON list of [name, value], in arrival
// order>", every message from the client "BINARY <base64>" or "TEXT <text>", and the end
// "CLOSED <code> <reason>". The path picks the script of a connection:
//
//   /close/<code>/<reason>  close at once with that code and reason
//   /drop                   end the TCP connection without a close frame
//   /reject/<status>        answer the upgrade with that HTTP status
//   /garbage                bytes that are no frame
//   /badtext                a text frame that is not UTF-8
//   /big/<bytes>            one binary message of that size
//   anything else           stay open
//
// Lines written with `send` act on the newest connection: "binary <base64>", "close <code>
// <reason>", "drop", "flood <count> <size>" (that many text frames of that many characters, each
// starting with a terminal title sequence and a forged line), "envelopes <count> <type> <size> <fill>"
// [<base64>]" (that many binary messages {"type":"<type>","data":"<fill repeated size times>"},
// then the optional one given, in this order: commands sent one after another may interleave).

#include "testsupport/LoopbackPeers.h"

#include <QUrl>

#include <filesystem>
#include <optional>

namespace testsupport {

class WebSocketPeer {
public:
    // With a certificate the server speaks wss.
    explicit WebSocketPeer(const SelfSignedCertificate* certificate = nullptr);

    QUrl url(const QString& path = QStringLiteral("/")) const;
    void send(const QByteArray& command);
    QStringList lines(int count) { return peer_.lines(count); }
    QStringList linesSoFar() { return peer_.linesSoFar(); }

private:
    bool secure_;
    PythonPeer peer_;
};

}  // namespace testsupport
