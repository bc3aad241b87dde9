#!/usr/bin/env python3
"""Clients that read an answer slowly or not at all, for the proxy benchmark.

  slow_clients.py stall --proxy HOST:PORT --url URL --clients 80 --seconds 20
      each client sends the request and reads nothing (a small receive window,
      so that the answer stays with the proxy); prints
      "stall clients=N connected=N seconds=S" once they are all held, and
      "stall done" when it lets them go
  slow_clients.py slow --proxy HOST:PORT --url URL --rate 200000 --expect BYTES
      one client reads the answer at about RATE bytes a second; prints
      "slow bytes=N expected=BYTES seconds=S status=CODE whole=0|1"
  slow_clients.py hold --proxy HOST:PORT --url URL --clients 260 --seconds 10
      as many processes at once, each asking once and keeping its connection
      open for SECONDS; prints "hold processes=N answers=COUNTxSTATUS,..."
"""
import argparse
import socket
import sys
import time


def connect(proxy, window):
    host, port = proxy.rsplit(":", 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, window)
    s.connect((host, int(port)))
    return s


def request(url):
    authority = url.split("/")[2]
    return ("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (url, authority)).encode()


def stall(args):
    held = []
    for _ in range(args.clients):
        try:
            s = connect(args.proxy, 4096)
            s.sendall(request(args.url))
            held.append(s)
        except OSError:
            pass
    print("stall clients=%d connected=%d seconds=%s" % (args.clients, len(held), args.seconds), flush=True)
    time.sleep(args.seconds)
    for s in held:
        s.close()
    print("stall done", flush=True)


def slow(args):
    s = connect(args.proxy, 65536)
    s.settimeout(120)
    s.sendall(request(args.url))
    start = time.monotonic()
    data = bytearray()
    piece = max(1024, args.rate // 20)
    while True:
        try:
            chunk = s.recv(piece)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
        # Paced to the rate over the whole transfer.
        ahead = len(data) / args.rate - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
    seconds = time.monotonic() - start
    head, _, body = bytes(data).partition(b"\r\n\r\n")
    status = head.split(b" ", 2)[1].decode() if head.startswith(b"HTTP/") else "0"
    whole = 1 if status == "200" and len(body) == args.expect else 0
    print("slow bytes=%d expected=%d seconds=%.1f status=%s whole=%d" % (len(body), args.expect, seconds, status, whole))


def hold(args):
    import os
    children = []
    for _ in range(args.clients):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            status = "0"
            try:
                s = connect(args.proxy, 65536)
                s.settimeout(60)
                authority = args.url.split("/")[2]
                s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (args.url, authority)).encode())
                answer = b""
                while b"\r\n" not in answer:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
                if answer.startswith(b"HTTP/"):
                    status = answer.split(b" ", 2)[1].decode()
            except OSError:
                pass
            os.write(w, status.encode())
            os.close(w)
            time.sleep(args.seconds)  # the connection stays open
            os._exit(0)
        os.close(w)
        children.append((pid, r))
    counts = {}
    for pid, r in children:
        status = os.read(r, 16).decode() or "0"
        os.close(r)
        counts[status] = counts.get(status, 0) + 1
    for pid, r in children:
        os.waitpid(pid, 0)
    print("hold processes=%d answers=%s" % (args.clients, ",".join("%dx%s" % (n, c) for c, n in sorted(counts.items()))))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["stall", "slow", "hold"])
    p.add_argument("--proxy", required=True)
    p.add_argument("--url", required=True)
    p.add_argument("--clients", type=int, default=80)
    p.add_argument("--seconds", type=float, default=20)
    p.add_argument("--rate", type=int, default=200000)
    p.add_argument("--expect", type=int, default=0)
    args = p.parse_args()
    {"stall": stall, "slow": slow, "hold": hold}[args.mode](args)


if __name__ == "__main__":
    sys.exit(main())
