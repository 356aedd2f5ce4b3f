#!/usr/bin/env python3
"""A hostile or broken update server for the robustness tests.

Usage: hostile_server.py ADDRESS PORT MODE LIST_FILE FILE_BODY_FILE

Answers requests for a name ending in ".gz" (the list) with LIST_FILE and
every other request with FILE_BODY_FILE, except that the answer MODE names
("list:CASE" or "file:CASE"; "good:none" for none) is replaced by the hostile CASE. Runs until it
is killed; every connection has its own daemon thread.
"""
import socket
import sys
import threading
import time
import zlib


def read_head(conn):
    data = b""
    conn.settimeout(10)
    while b"\r\n\r\n" not in data and b"\n\n" not in data and len(data) < 65536:
        piece = conn.recv(4096)
        if not piece:
            break
        data += piece
    return data


def good(conn, body):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)


def endless_gzip(conn):
    # A gzip stream of zeros that never ends: every block inflates 1000-fold.
    conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = b"\0" * (1 << 20)
    while True:
        out = z.compress(zeros) + z.flush(zlib.Z_SYNC_FLUSH)
        conn.sendall(out)


def hostile(conn, case, body):
    if case == "endless":
        conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
        block = b"A" * 65536
        while True:
            conn.sendall(block)
    elif case == "gzipbomb":
        endless_gzip(conn)
    elif case == "longheader":
        conn.sendall(b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * (1 << 20) + b"\r\n\r\n" + body)
    elif case == "manyheaders":
        conn.sendall(b"HTTP/1.1 200 OK\r\n" + b"".join(b"X-H%d: v\r\n" % i for i in range(10000))
                     + b"Content-Length: %d\r\n\r\n" % len(body) + body)
    elif case == "hugechunk":
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000\r\n" + body)
    elif case == "negativelength":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n" + body)
    elif case == "trickle":
        answer = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body
        for i in range(len(answer)):
            conn.sendall(answer[i:i + 1])
            time.sleep(4)
    elif case == "silent":
        time.sleep(3600)
    elif case == "resetmidbody":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body[:len(body) // 2])
        time.sleep(0.2)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
    elif case == "redirect":
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1/elsewhere\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(body) + body)
    elif case == "servererror":
        conn.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    else:
        raise SystemExit("unknown case " + case)


def serve(conn, mode, list_bytes, file_bytes):
    try:
        head = read_head(conn)
        first = head.split(b"\r\n", 1)[0].split(b" ")
        path = first[1] if len(first) > 1 else b""
        is_list = path.endswith(b".gz")
        body = list_bytes if is_list else file_bytes
        target, case = mode.split(":", 1)
        if target != "good" and (target == "list") == is_list:
            hostile(conn, case, body)
        else:
            good(conn, body)
    except (OSError, ValueError):
        pass
    finally:
        conn.close()


def main():
    address, port, mode, list_file, body_file = sys.argv[1:6]
    with open(list_file, "rb") as f:
        list_bytes = f.read()
    with open(body_file, "rb") as f:
        file_bytes = f.read()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((address, int(port)))
    server.listen(16)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, mode, list_bytes, file_bytes), daemon=True).start()


if __name__ == "__main__":
    main()
