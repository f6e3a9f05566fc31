#!/usr/bin/env python3
"""Checks that #include lines follow the layering the README describes.

Each source folder may include itself and the folders listed for it (and everything under
those); a folder not listed falls back to its nearest listed parent. The pure state machines
must not include the async runtime or socket headers, so they stay testable without I/O.
Prints every offending file:line and exits 1 if there is one.
"""
import pathlib
import re
import sys

# folder -> folders it may include besides itself. Order does not matter; the longest
# matching prefix decides which rule applies to a file.
ALLOWED = {
    "common": ["common"],
    "client": ["client", "common"],  # the program's entry wires every client folder
    "client/shared": ["common"],
    "client/path": ["client/shared", "common"],
    "client/input": ["client/shared", "common"],
    "client/interfaces": ["client/shared", "common"],
    "client/telemetry": ["client/shared", "common"],
    "client/controller": ["client/path", "client/input", "client/interfaces",
                          "client/telemetry", "client/shared", "common"],
    "server": ["server", "common"],  # entry and start-up wire every server folder
    "server/registry": ["common"],
    "server/stream": ["common"],
    "server/reports": ["common"],
    "server/ingress": ["common"],
    "server/engine": ["server/ingress", "server/stream", "server/reports",
                      "server/registry", "common"],
    "server/frontends": ["server/engine", "server/ingress", "server/stream",
                         "server/reports", "server/registry", "common"],
}

# Protocol logic with time as an argument: no event loop, no sockets, no threads.
PURE = [
    "client/path/congestion", "client/path/path_pacing", "common/windowed_max", "client/path/adaptive_fec",
    "client/path/interleaver", "client/path/rate_window", "client/path/feedback_rate",
    "client/controller/dispatch", "client/input/input_gate",
    "common/transport/pacer", "common/fec_sw/", "common/fec_rq/", "common/fec/",
    "server/stream/jitter_buffer", "server/stream/fec_rq_repair", "server/stream/loss_tracker", "server/stream/fec_sw_repair",
    "server/engine/replay_window",
    "client/controller/health", "client/controller/supervision", "client/controller/cost_router",
    "client/controller/path_health", "client/controller/probe_bw_scheduler",
    "client/controller/wire_liveness", "client/controller/interleaver_engagement", "common/quality/",
    "client/controller/retransmit", "client/controller/summaries",
    "client/controller/module_steering", "client/input/module_events", "client/controller/capacity",
]
IO_HEADER = re.compile(r"^(boost/asio|boost/beast|sys/socket\.h|netinet/|arpa/inet\.h|"
                       r"netdb\.h|thread$|ngtcp2/)")
INCLUDE = re.compile(r'^\s*#\s*include\s+([<"])([^>"]+)[>"]')
PROJECT_TOPS = ("common/", "client/", "server/")


def rule_for(rel: str):
    folder = str(pathlib.PurePosixPath(rel).parent)
    best = None
    for key in ALLOWED:
        if folder == key or folder.startswith(key + "/"):
            if best is None or len(key) > len(best):
                best = key
    return best


def allowed(target: str, key: str) -> bool:
    for base in [key] + ALLOWED[key]:
        if target.startswith(base + "/"):
            # A folder's own rule does not let it reach into a sub-folder that sits above it
            # ("client" may include "client/..." only because it is the top).
            return True
    return False


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    bad = []
    for top in ("common", "client", "server"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".h"):
                continue
            rel = path.relative_to(root).as_posix()
            key = rule_for(rel)
            pure = any(rel.startswith(p) for p in PURE)
            for no, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(2)
                if target.startswith(PROJECT_TOPS) and not allowed(target, key):
                    bad.append(f"{rel}:{no}: includes {target}, which {key}/ may not include")
                if pure and IO_HEADER.match(target):
                    bad.append(f"{rel}:{no}: includes <{target}>, but this state machine does no I/O")
    for b in bad:
        print(b)
    if bad:
        print(f"layering: {len(bad)} include(s) break the layering (see README, Layout)")
        return 1
    print("layering: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
