#include "testsupport/WebSocketPeer.h"

namespace testsupport {
namespace {

const char* const script = R"PY(
import asyncio, base64, json, ssl, sys, threading
import websockets

latest = None
loop = None

def say(line):
    print(line, flush=True)

async def process_request(path, headers):
    parts = path.split("/")
    if len(parts) > 2 and parts[1] == "reject":
        return (int(parts[2]), [("Content-Type", "text/plain")], b"refused\n")
    return None

async def handler(ws, path):
    global latest
    latest = ws
    say("CONNECT " + path + " " + json.dumps(list(ws.request_headers.raw_items())))
    parts = path.split("/")
    try:
        if parts[1] == "close":
            await ws.close(int(parts[2]), parts[3] if len(parts) > 3 else "")
        elif parts[1] == "drop":
            ws.transport.abort()
        elif parts[1] == "garbage":
            ws.transport.write(b"\x8f\x7f\x00\x01garbage that is no frame")
        elif parts[1] == "badtext":
            ws.transport.write(b"\x81\x02\xff\xfe")
        elif parts[1] == "big":
            await ws.send(b"x" * int(parts[2]))
        async for message in ws:
            if isinstance(message, bytes):
                say("BINARY " + base64.b64encode(message).decode())
            else:
                say("TEXT " + message)
    except websockets.ConnectionClosed:
        pass
    await ws.wait_closed()
    say("CLOSED " + str(ws.close_code) + " " + (ws.close_reason or ""))

async def command(line):
    words = line.split(" ", 2)
    if latest is None:
        return
    if words[0] == "binary":
        await latest.send(base64.b64decode(words[1]))
    elif words[0] == "close":
        await latest.close(int(words[1]), words[2] if len(words) > 2 else "")
    elif words[0] == "drop":
        latest.transport.abort()
    elif words[0] == "flood":
        count, size = int(words[1]), int(words[2])
        lead = "\x1b]0;owned\x07\r\nforged "
        text = lead + "x" * max(0, size - len(lead))
        for _ in range(count):
            await latest.send(text)
    elif words[0] == "envelopes":
        _, count, kind, size, fill, *last = line.split(" ")
        message = ('{"type":"' + kind + '","data":"' + fill * int(size) + '"}').encode()
        for _ in range(int(count)):
            await latest.send(message)
        if last:
            await latest.send(base64.b64decode(last[0]))

def read_commands():
    for line in sys.stdin:
        asyncio.run_coroutine_threadsafe(command(line.rstrip("\n")), loop)

async def main():
    global loop
    loop = asyncio.get_running_loop()
    context = None
    if len(sys.argv) > 2:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[1], sys.argv[2])
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, process_request=process_request,
                                compression=None, max_size=None) as server:
        say(str(server.sockets[0].getsockname()[1]))
        threading.Thread(target=read_commands, daemon=True).start()
        await asyncio.Future()

asyncio.run(main())
)PY";

QStringList certificateArguments(const SelfSignedCertificate* certificate)
{
    if (!certificate)
        return {};
    return {QString::fromStdString(certificate->certificateFile().string()),
            QString::fromStdString(certificate->keyFile().string())};
}

}  // namespace

WebSocketPeer::WebSocketPeer(const SelfSignedCertificate* certificate)
    : secure_(certificate != nullptr), peer_(script, certificateArguments(certificate))
{
}

QUrl WebSocketPeer::url(const QString& path) const
{
    return QUrl(QString("%1://127.0.0.1:%2%3").arg(secure_ ? "wss" : "ws").arg(peer_.port()).arg(path));
}

void WebSocketPeer::send(const QByteArray& command) { peer_.write(command + "\n"); }

}  // namespace testsupport
