#!/usr/bin/env python3
"""Opens N TCP connections to 127.0.0.1:PORT and holds them, driven by commands on stdin.

usage: idle_conns.py PORT N
Prints "open K" once the connections are made (K may be below N if connecting fails).
Commands, one per line on stdin, each answered by one line on stdout:
  check    -> "open K"      connections the server has not closed
  request  -> "answered K"  sends one keep-alive GET /api/token/list on every connection and reads
                            each reply whole (the connections then stay open and idle again)
  quit     -> closes everything and exits
"""
import select
import socket
import sys


def still_open(socks):
    alive = []
    for s in socks:
        try:
            r, _, _ = select.select([s], [], [], 0)
            if r and s.recv(1, socket.MSG_PEEK) == b"":
                s.close()
                continue
        except OSError:
            s.close()
            continue
        alive.append(s)
    return alive


def read_reply(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return False
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            return False
        body += chunk
    return head.startswith(b"HTTP/1.1 200")


def main():
    port, n = int(sys.argv[1]), int(sys.argv[2])
    socks = []
    for _ in range(n):
        try:
            socks.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        except OSError as e:
            print("connect failed: %s" % e, file=sys.stderr)
            break
    print("open %d" % len(socks), flush=True)
    for line in sys.stdin:
        cmd = line.strip()
        if cmd == "check":
            socks = still_open(socks)
            print("open %d" % len(socks), flush=True)
        elif cmd == "request":
            req = b"GET /api/token/list HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n"
            for s in socks:
                s.sendall(req)
            answered = 0
            for s in socks:
                try:
                    answered += 1 if read_reply(s) else 0
                except OSError:
                    pass
            print("answered %d" % answered, flush=True)
        elif cmd == "quit":
            break
    for s in socks:
        s.close()


if __name__ == "__main__":
    main()
