#!/usr/bin/env python3
"""A broken keep-alive proxy for the pipelining tests: serves the files below
ROOT over persistent HTTP/1.1 connections and gets pipelined requests wrong.

Usage: pipeline_server.py ADDRESS PORT ROOT MODE PAIRS_FILE

A request whose answer is due while the next request of the same connection
has already arrived (a client that pipelines) is answered wrongly:
  swap    the two answers go out in the wrong order;
  repeat  the first answer goes out twice, the second is never sent;
  stall   the first answer goes out, then nothing more on that connection
          (it stays open until the client closes it);
  close   the first answer goes out, then the connection closes without
          saying so.
A request alone on its connection is answered right. Every wrong pair adds
a line to PAIRS_FILE, so that a test can tell whether pipelining happened.
Runs until it is killed; every connection has its own daemon thread.
"""
import os
import select
import socket
import sys
import threading
import urllib.parse

# How long a request waits for a second one behind it before it is
# answered alone.
PIPELINE_WAIT_S = 0.15


def answer_for(root, head):
    line = head.split(b"\r\n", 1)[0].decode("latin-1")
    parts = line.split(" ")
    path = urllib.parse.unquote(parts[1]) if len(parts) == 3 else "/"
    full = os.path.realpath(os.path.join(root, path.lstrip("/")))
    if full.startswith(os.path.realpath(root) + os.sep) and os.path.isfile(full):
        with open(full, "rb") as f:
            body = f.read()
        return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body
    return b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"


def take_request(buffer):
    end = buffer.find(b"\r\n\r\n")
    if end < 0:
        return None, buffer
    return buffer[:end + 4], buffer[end + 4:]


def serve(conn, root, mode, pairs_file, lock):
    buffer = b""
    try:
        while True:
            head, buffer = take_request(buffer)
            while head is None:
                piece = conn.recv(65536)
                if not piece:
                    return
                buffer += piece
                head, buffer = take_request(buffer)
            # Is a second request already on its way?
            following, rest = take_request(buffer)
            if following is None and select.select([conn], [], [], PIPELINE_WAIT_S)[0]:
                piece = conn.recv(65536)
                if not piece:
                    conn.sendall(answer_for(root, head))
                    return
                buffer += piece
                following, rest = take_request(buffer)
            if following is None:
                conn.sendall(answer_for(root, head))
                continue
            buffer = rest
            first, second = answer_for(root, head), answer_for(root, following)
            with lock:
                with open(pairs_file, "a") as f:
                    f.write(mode + "\n")
            if mode == "stall":
                conn.sendall(first)
                while conn.recv(65536):
                    pass
                return
            if mode == "close":
                conn.sendall(first)
                return
            conn.sendall(second + first if mode == "swap" else first + first)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    address, port, root, mode, pairs_file = sys.argv[1:6]
    if mode not in ("swap", "repeat", "stall", "close"):
        raise SystemExit("unknown mode " + mode)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, int(port)))
    listener.listen(64)
    lock = threading.Lock()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, root, mode, pairs_file, lock), daemon=True).start()


if __name__ == "__main__":
    main()
