#!/usr/bin/env python3
"""Independent reference for the key schedule, written only from the protocol's byte
layouts with Python's hmac and hashlib. Its output, tests/data/key_vectors.json, is checked
in; the C++ tests compare against it.

Run: python3 tests/tools/gen_key_vectors.py > tests/data/key_vectors.json
"""
import hashlib
import hmac
import json
import struct


def hmac256(key: bytes, msg: bytes) -> bytes:
    return hmac.new(key, msg, hashlib.sha256).digest()


def derive(psk: bytes, session_id: int, sender_id: int, label: bytes) -> bytes:
    assert len(label) == 16
    return hmac256(psk, struct.pack("<QB", session_id, sender_id) + label)


def header(ptype: int, flags: int, sender_id: int, seq: int, ts: int) -> bytes:
    return struct.pack("<BBHBBIQ", 2, ptype, flags, sender_id, 0, seq, ts)


def handshake_body(jb, sid, timeout, mac, min_jb, ext=None) -> bytes:
    b = struct.pack("<BIQH", 1, jb, sid, timeout) + bytes(mac) + struct.pack("<I", min_jb)
    if ext is not None:
        flags, device_id, label_hash = ext
        b += struct.pack("<BB", 1, flags) + bytes(device_id) + struct.pack("<I", label_hash)
    return b


def normalize_label(label: str) -> str:
    out = []
    for ch in label:
        if len(out) == 32:
            break
        if "A" <= ch <= "Z":
            ch = ch.lower()
        if ("a" <= ch <= "z") or ("0" <= ch <= "9") or ch == "-":
            out.append(ch)
    return "".join(out)


def label_hash(label: str) -> int:
    n = normalize_label(label)
    if not n:
        return 0
    return struct.unpack("<I", hashlib.sha256(n.encode()).digest()[:4])[0]


psks = [
    bytes.fromhex("000102030405060708090a0b0c0d0e0f"),
    bytes.fromhex("c0ffee" * 10 + "42"),
    bytes(range(64)),
]
derivations = []
for psk in psks:
    for session_id, sender_id in [(0, 0), (1, 1), (0x0123456789ABCDEF, 7), (2**64 - 1, 255)]:
        derivations.append({
            "psk": psk.hex(), "session_id": str(session_id), "sender_id": sender_id,
            "enc_key": derive(psk, session_id, sender_id, b"corvane-data-enc").hex(),
            "mac_key": derive(psk, session_id, sender_id, b"corvane-data-mac").hex(),
        })

handshakes = []
nonce = bytes(range(0xA0, 0xB0))
short = handshake_body(250, 0x1122334455667788, 30, [0x02, 0x42, 0xAC, 0x11, 0x00, 0x02], 80)
long = handshake_body(250, 0x1122334455667788, 30, [0x02, 0x42, 0xAC, 0x11, 0x00, 0x02], 80,
                      (3, bytes(range(16)), label_hash("Studio-A camera 1")))
for psk in psks[:2]:
    for sender_id, body in [(5, short), (0, long)]:
        handshakes.append({
            "psk": psk.hex(), "sender_id": sender_id, "body": body.hex(), "nonce": nonce.hex(),
            "mac": hmac256(psk, bytes([sender_id]) + body + nonce).hex(),
        })

mac_forms = []
for psk, sid, snd, ptype, flags, seq, ts, payload in [
    (psks[0], 42, 3, 0x01, 0x0100, 7, 123456789, bytes(range(100))),
    (psks[1], 99, 1, 0xF5, 0x0108, 0xFFFFFFFF, 2**63, b"retransmitted chunk"),
    (psks[2], 5, 9, 0x08, 0, 0, 0, b""),
]:
    key = derive(psk, sid, snd, b"corvane-data-mac")
    h = header(ptype, flags | 0x0400, snd, seq, ts)
    tag = hmac256(key, h + payload)[:8]
    mac_forms.append({
        "psk": psk.hex(), "session_id": str(sid), "sender_id": snd, "packet_type": ptype, "flags": flags,
        "seq": seq, "timestamp_us": str(ts), "payload": payload.hex(), "datagram": (h + payload + tag).hex(),
    })

labels = []
for label in ["Studio-A camera 1", "studioacamera1", "  !!! ", "", "X" * 40, "x" * 32 + "tail",
              "Ünïcode-Label_9"]:
    labels.append({"label": label, "normalized": normalize_label(label), "hash": label_hash(label)})

print(json.dumps({"derivations": derivations, "handshake_macs": handshakes, "mac_forms": mac_forms,
                  "stream_labels": labels}, indent=1, ensure_ascii=False))
