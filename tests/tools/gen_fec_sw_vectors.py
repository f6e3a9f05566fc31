#!/usr/bin/env python3
"""Independent reference for the sliding-window FEC: SplitMix64, Xoshiro256++, GF(2^8) with
the reduction polynomial 0x11b (bitwise multiplication, no tables), the length-prefixed source
symbol and the repair combination. Written only from the algorithm's description; its output,
tests/data/fec_sw_vectors.json, is checked in and the C++ tests compare against it.

Run: python3 tests/tools/gen_fec_sw_vectors.py > tests/data/fec_sw_vectors.json
"""
import json
import struct

M64 = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15
FALLBACK = (0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4, 0x06C45D188009454F, 0xF88BB8A8724C81EC)
SYMBOL = 1104


def gf_mul(a: int, b: int) -> int:
    """Shift-and-add multiplication modulo x^8 + x^4 + x^3 + x + 1."""
    p = 0
    while b:
        if b & 1:
            p ^= a
        a <<= 1
        if a & 0x100:
            a ^= 0x11B
        b >>= 1
    return p


def rotl(x: int, k: int) -> int:
    return ((x << k) | (x >> (64 - k))) & M64


class SplitMix64:
    def __init__(self, x: int):
        self.x = x & M64

    def next(self) -> int:
        self.x = (self.x + GOLDEN) & M64
        z = self.x
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
        return z ^ (z >> 31)


class Xoshiro:
    def __init__(self, s):
        self.s = list(s) if any(s) else list(FALLBACK)

    @staticmethod
    def from_seed(seed: int) -> "Xoshiro":
        sm = SplitMix64(seed * GOLDEN)
        return Xoshiro([sm.next() for _ in range(4)])

    @staticmethod
    def from_bytes(b: bytes) -> "Xoshiro":
        return Xoshiro(list(struct.unpack("<4Q", b)))

    def next(self) -> int:
        s = self.s
        result = (rotl((s[0] + s[3]) & M64, 23) + s[0]) & M64
        t = (s[1] << 17) & M64
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = rotl(s[3], 45)
        return result


def coefficients(seed: int, n: int):
    rng = Xoshiro.from_seed(seed)
    out, draws = [], 0
    while len(out) < n:
        c = (rng.next() >> 32) & 0xFF
        draws += 1
        if c:
            out.append(c)
    return out, draws


def chunk(seq: int, length: int) -> bytes:
    return bytes(((seq * 31) + i * 7 + 1) & 0xFF for i in range(length))


def symbol(data: bytes) -> bytes:
    assert len(data) <= SYMBOL - 2
    return struct.pack("<H", len(data)) + data + bytes(SYMBOL - 2 - len(data))


def repair(seed: int, symbols):
    coeffs, _ = coefficients(seed, len(symbols))
    out = bytearray(SYMBOL)
    for c, sym in zip(coeffs, symbols):
        for i, b in enumerate(sym):
            if b:
                out[i] ^= gf_mul(c, b)
    return bytes(out)


def encoder_run(state: bytes, window: int, pct: int, pushes):
    """The window encoder: repairs every round(100 / pct) chunks over the whole window."""
    rng = Xoshiro.from_bytes(state)
    interval = max(1, (pct // 2 + 100) // pct)
    win, since, index, repairs = [], 0, 0, []
    for seq, length in pushes:
        if len(win) == window:
            win.pop(0)
        win.append((seq, symbol(chunk(seq, length))))
        since += 1
        if since < interval:
            continue
        since = 0
        seed = rng.next() >> 32
        repairs.append({
            "after_seq": seq,
            "repair_index": index,
            "seed": seed,
            "seqs": [s for s, _ in win],
            "symbol": repair(seed, [sym for _, sym in win]).hex(),
        })
        index += 1
    return repairs


def main():
    assert gf_mul(0x57, 0x83) == 0xC1 and gf_mul(0x57, 0x13) == 0xFE
    exp, a = [], 1
    for _ in range(255):
        exp.append(a)
        a = gf_mul(a, 3)
    assert a == 1 and len(set(exp)) == 255, "3 generates the multiplicative group"

    streams, skipped = [], 0
    for seed in [0, 1, 2, 42, 0x7FFFFFFF, 0x80000000, 0xDEADBEEF, 0xFFFFFFFF]:
        coeffs, draws = coefficients(seed, 300)
        skipped += draws - len(coeffs)
        streams.append({"seed": seed, "coefficients": bytes(coeffs).hex(), "draws": draws})
    assert skipped > 0, "the vectors must exercise the zero-skip rule"

    xoshiro = []
    for state in [bytes(range(32)), bytes(32), bytes(b"\xff" * 32)]:
        rng = Xoshiro.from_bytes(state)
        xoshiro.append({"state": state.hex(), "outputs": ["%016x" % rng.next() for _ in range(8)]})

    pushes = [(100 + i, length) for i, length in
              enumerate([1102, 0, 1, 188, 940, 376, 1000, 2, 1102, 64, 65, 500])]
    encoder = {
        "state": bytes(range(0x40, 0x60)).hex(),
        "window": 5,
        "pct": 25,
        "pushes": [[s, n] for s, n in pushes],
        "repairs": encoder_run(bytes(range(0x40, 0x60)), 5, 25, pushes),
    }

    json.dump({
        "gf_exp": bytes(exp).hex(),
        "streams": streams,
        "xoshiro": xoshiro,
        "encoder": encoder,
    }, __import__("sys").stdout, indent=1)
    print()


if __name__ == "__main__":
    main()
