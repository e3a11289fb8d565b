#!/usr/bin/env python3
"""An HTTP server on 127.0.0.1 that answers every request with one ZIP archive: a top folder named
after the requested file (without ".zip") holding many large files of zeros, so that it downloads at
once but takes a while to unpack. Prints its port on the first line and "GET" for each request it
answers, then runs until killed or until the process that started it has gone."""
import io
import os
import socket
import sys
import threading
import time
import zipfile

FILES = int(sys.argv[1]) if len(sys.argv) > 1 else 48
FILE_BYTES = 8 * 1024 * 1024
archives = {}
lock = threading.Lock()


def archive(name):
    with lock:
        if name not in archives:
            buffer = io.BytesIO()
            zeros = bytes(FILE_BYTES)
            with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as made:
                for i in range(FILES):
                    made.writestr(f"{name}/part{i:03}.bin", zeros)
            archives[name] = buffer.getvalue()
        return archives[name]


def serve(connection):
    with connection:
        try:
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = connection.recv(4096)
                if not chunk:
                    return
                request += chunk
            path = request.split(b" ", 2)[1].decode()
            name = os.path.basename(path.split("?", 1)[0])
            if name.endswith(".zip"):
                name = name[:-4]
            body = archive(name or "Model")
            print("GET", flush=True)
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\n"
                               + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        except OSError:
            return


def end_with_parent():
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(1)
    os._exit(0)


def main():
    threading.Thread(target=end_with_parent, daemon=True).start()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection,), daemon=True).start()


if __name__ == "__main__":
    main()
