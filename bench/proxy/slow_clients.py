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


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["stall", "slow"])
    p.add_argument("--proxy", required=True)
    p.add_argument("--url", required=True)
    p.add_argument("--clients", type=int, default=80)
    p.add_argument("--seconds", type=float, default=20)
    p.add_argument("--rate", type=int, default=200000)
    p.add_argument("--expect", type=int, default=0)
    args = p.parse_args()
    stall(args) if args.mode == "stall" else slow(args)


if __name__ == "__main__":
    sys.exit(main())
