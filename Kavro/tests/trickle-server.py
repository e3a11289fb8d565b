#!/usr/bin/env python3
"""An HTTP server on 127.0.0.1 that answers every request with a large declared body and then sends
it one byte at a time, slowly, so a download started against it is still running whenever the
client decides to stop. Prints its port on the first line and "GET" for each request it answers,
then runs until killed, or until the process that started it has gone (a test killed on time-out
leaves no server behind)."""
import os
import socket
import sys
import threading
import time

INTERVAL = float(sys.argv[1]) if len(sys.argv) > 1 else 0.5


def serve(connection):
    with connection:
        try:
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = connection.recv(4096)
                if not chunk:
                    return
                request += chunk
            print("GET", flush=True)
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\n"
                               b"Content-Length: 1000000000\r\n\r\n")
            while True:
                connection.sendall(b"P")
                time.sleep(INTERVAL)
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
