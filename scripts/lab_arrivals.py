#!/usr/bin/env python3
"""Arrival times of the client's datagrams at the server, per path, for the lab benchmarks.

Runs inside the lab's server namespace (root): a packet socket on the server's interface
takes the kernel's receive timestamp of every UDP datagram to the server's port, so the
figures do not depend on when this script gets the processor. On SIGTERM or SIGINT it prints
one line per client address (path):

  path=<addr> pkts=<n> data=<n> p50_us=<x> p99_us=<x> max_run=<packets> max_run_bytes=<bytes>
  min_seq=<lowest sequence number of data seen> max_seq=<highest>

Spacing is the time between consecutive datagrams of the path that its pacing bucket pays
for (data, retransmissions, FEC repair, probe fill; not pings, time sync or control), from
--skip seconds after the first one (start-up: handshakes, first rate decisions). A run is a
sequence of such datagrams of one path each less than --gap-us after the previous one: the
largest run is the largest burst the path put on the wire.

  lab_arrivals.py --iface eth0 --port 6000 [--skip 3] [--gap-us 50]
"""
import argparse
import signal
import socket
import struct
import sys

ETH_P_IP = 0x0800
SO_TIMESTAMPNS = 35
SO_RCVBUFFORCE = 33
HEADER_LEN = 18
DATA_TYPES = {0x01, 0xF5}  # data and its retransmissions carry the stream's sequence numbers
# What the path's token bucket pays for: data (and retransmissions), FEC repair, probe fill.
# RTT pings, time sync and control packets go out beside it.
BUCKET_TYPES = {0x01, 0x02, 0x06, 0x07, 0x08, 0xF5}


def percentile(sorted_values, q):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(int(len(sorted_values) * q), len(sorted_values) - 1)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--iface", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--skip", type=float, default=3.0)
    ap.add_argument("--gap-us", type=float, default=50.0)
    args = ap.parse_args()

    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
    s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 64 << 20)
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.bind((args.iface, ETH_P_IP))
    s.settimeout(0.2)  # a signal alone does not end a blocked receive (it is resumed)

    stop = False

    def on_signal(*_):
        nonlocal stop
        stop = True

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    print("ready", flush=True)

    arrivals = {}  # addr -> list of (t_ns, ip_len, type, seq)
    ancsize = socket.CMSG_SPACE(16)
    while not stop:
        try:
            data, anc, _, addr = s.recvmsg(128, ancsize)
        except (InterruptedError, TimeoutError):
            continue
        if addr[2] == socket.PACKET_OUTGOING or len(data) < 28 + HEADER_LEN:
            continue
        ihl = (data[0] & 0x0F) * 4
        if data[9] != 17 or len(data) < ihl + 8 + HEADER_LEN:
            continue
        dport = struct.unpack_from("!H", data, ihl + 2)[0]
        if dport != args.port:
            continue
        t_ns = None
        for level, kind, value in anc:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = struct.unpack("qq", value[:16])
                t_ns = sec * 1_000_000_000 + nsec
        if t_ns is None:
            continue
        total_len = struct.unpack_from("!H", data, 2)[0]
        src = socket.inet_ntoa(data[12:16])
        h = ihl + 8
        ptype = data[h + 1]
        seq = struct.unpack_from("<I", data, h + 6)[0]
        arrivals.setdefault(src, []).append((t_ns, total_len, ptype, seq))

    if not arrivals:
        print("no datagrams seen", file=sys.stderr)
        return
    first = min(v[0][0] for v in arrivals.values())
    start = first + int(args.skip * 1e9)
    gap_ns = args.gap_us * 1000
    for src in sorted(arrivals):
        rows = [r for r in arrivals[src] if r[0] >= start and r[2] in BUCKET_TYPES]
        gaps = sorted((b[0] - a[0]) / 1000.0 for a, b in zip(rows, rows[1:]))
        max_run = max_run_bytes = run = run_bytes = 0
        prev = None
        for t, length, _, _ in rows:
            if prev is not None and t - prev < gap_ns:
                run += 1
                run_bytes += length
            else:
                run, run_bytes = 1, length
            max_run, max_run_bytes = max(max_run, run), max(max_run_bytes, run_bytes)
            prev = t
        data_seqs = [r[3] for r in arrivals[src] if r[2] in DATA_TYPES]
        lo = min(data_seqs) if data_seqs else -1
        hi = max(data_seqs) if data_seqs else -1
        print(f"path={src} pkts={len(rows)} data={sum(1 for r in rows if r[2] in DATA_TYPES)} "
              f"p50_us={percentile(gaps, 0.50):.0f} p99_us={percentile(gaps, 0.99):.0f} "
              f"max_run={max_run} max_run_bytes={max_run_bytes} "
              f"min_seq={lo} max_seq={hi}", flush=True)


if __name__ == "__main__":
    main()
