#!/usr/bin/env python3
"""Figures of scripts/lab_scenarios.sh.

  lab_scenarios.py run DIR SCENARIO STRATEGY RUN BITRATE SIZE STREAM_S JITTER_MS
      reads one run's records, writes DIR/result.json and DIR/timeseries.txt, prints a line
  lab_scenarios.py summary OUT JITTER_MS
      worst and median of the runs per scenario and strategy, against the goals
"""
import datetime
import glob
import json
import os
import re
import statistics
import sys

# Goals: delivered share (by scenario, else by its family: the name's first two letters; a
# strategy may have its own), and the slowest link's one-way delay (ms) for the latency bound.
GOAL_DELIVERED = {"S1": 99.99, "S3": 99.9, "S4": 99.9, "S4hb": 99.9, "S5": 99.99, "S6": 99.9, "S6nc": 96.0,
                  "BU": 99.9, "DO": 97.0, "DOw": 99.9, "DOc": 99.9, "RL": 100.0}
GOAL_DELIVERED_BY_STRATEGY = {("BU", "low_latency"): 99.5}
SLOWEST_LINK_MS = 60 + 25
# Drop-outs (events <iface>_out<k>, <iface>_back<k>): the returning path's share of the uplink
# over a window of at least SHARE_WINDOW_S, against SHARE_OF_BEFORE of its median share over
# the windows ending in the SHARE_BEFORE_S before the drop-out; a path that carried less than
# MIN_SHARE_BEFORE_PCT before has no share to return to. DO's goal: back within
# GOAL_RETURN_S of every end.
SHARE_WINDOW_S = 1.0
SHARE_BEFORE_S = 5.0
SHARE_OF_BEFORE = 0.8
MIN_SHARE_BEFORE_PCT = 1.0
AFTER_DROPOUT_S = 5.0
GOAL_RETURN_S = {"DO": 3.0}
DROPOUT = re.compile(r"(\w+)_out(\d+)$")
# Rare loss (events <iface>_burst<k>, <iface>_calm<k>): the jitter buffer's window is judged
# from SETTLE_S after a burst's end until the next burst (or the stream's end).
BURST = re.compile(r"(\w+)_burst(\d+)$")
SETTLE_S = 2.0
EVENT_WINDOW_S = 5.0
NEAR_EVENT_S = 2.0
# The pacing rates are judged after the paths' start.
PACING_FROM_S = 5.0
# The pacer charges every packet, whatever its size, one unit of this many bits: a pacing
# rate is a packet rate, and a link's rate in bits carries fewer of the stream's packets
# (940 bytes and their headers) than of units. Set against the link in packets, a rate
# that lets exactly the link's packets through reads 1.0; in bits it reads 1.1.
PACING_UNIT_BITS = 8832
# The module squeeze: capacity while squeezed (bit/s), how far set_bitrate must come down
# (1.5 x that) and how soon, and how soon it must be above the squeezed capacity again.
SQ_SQUEEZED_BPS = 2 * 2_000_000
SQ_DOWN_BPS = 1.5 * SQ_SQUEEZED_BPS
SQ_DOWN_WITHIN_S = 10.0
SQ_UP_WITHIN_S = 15.0
GOAL_SQ_IN_ORDER = 99.9
# The source below its target: no probe (ProbeBw or ProbeRtt) after this many seconds from
# the start.
SR_NO_PROBE_AFTER_S = 5.0
# The cost-routed scenario: cellular's share of the uplink after the primary is back.
CELLULAR = "wwan0"
AFTER_RECOVERY_S = 10.0
GOAL_CELLULAR_SHARE = 5.0


def wall_of(ts):
    return datetime.datetime.fromisoformat(ts.replace("Z", "+00:00")).timestamp()


def read_events(d):
    """Events by name: (wall-clock s, monotonic ns), in the order they happened; the CPU line;
    the host's load averages at the end."""
    ev, cpu, load = {}, None, None
    with open(os.path.join(d, "events.txt")) as f:
        for line in f:
            p = line.split()
            if p[0] == "cpu":
                cpu = [float(x) for x in p[1:]]
            elif p[0] == "load":
                load = " ".join(p[1:])
            else:
                ev[p[0]] = (float(p[1]), int(p[2]))
    return ev, cpu, load


def read_lines_of(path):
    try:
        with open(path, errors="replace") as f:
            return f.readlines()
    except OSError:
        return []


def read_module_record(d):
    """The module stand-in's record: datagrams sent, and each rate it took as
    (monotonic ns, datagrams sent before, bit/s)."""
    sent, rates = None, []
    for line in read_lines_of(os.path.join(d, "module.rec")):
        p = line.split()
        if len(p) == 2 and p[0] == "sent":
            sent = int(p[1])
        elif len(p) == 4 and p[0] == "bitrate":
            rates.append((int(p[1]), int(p[2]), int(p[3])))
    return sent, rates


def read_links(d):
    """Per interface, its configured rate over time: [(wall-clock s, kbit/s; 0 = down)]."""
    links = {}
    for line in read_lines_of(os.path.join(d, "links.txt")):
        p = line.split()
        if len(p) == 4:
            links.setdefault(p[2], []).append((float(p[0]), int(p[3])))
    return links


def rate_at(changes, t):
    """The value in force at t of a sorted list of (time, value), None before the first."""
    v = None
    for at, x in changes:
        if at > t:
            break
        v = x
    return v


def client_log(d):
    """The client's JSON log lines, parsed, with their wall-clock time."""
    out = []
    for line in read_lines_of(os.path.join(d, "client.log")):
        if not line.startswith("{"):
            continue
        try:
            j = json.loads(line)
            out.append((wall_of(j["timestamp"]), j.get("fields", {})))
        except (ValueError, KeyError):
            continue
    return out


def weighted_pct(pairs, q):
    """The q-quantile of values weighted by counts: pairs of (value, count)."""
    pairs = sorted((v, n) for v, n in pairs if n > 0)
    total = sum(n for _, n in pairs)
    if not total:
        return None
    acc = 0
    for v, n in pairs:
        acc += n
        if acc >= q * total:
            return v
    return pairs[-1][0]


def queue_delay(log):
    """The client's queueing delay over the run (see lab_scenarios.sh): p50, p99, max in ms,
    or None when the trace does not carry it."""
    p50, p99, mx = [], [], None
    for _, fl in log:
        if fl.get("message") != "cc_feedback" or "queue_n" not in fl:
            continue
        n = fl.get("queue_n", 0)
        p50.append((fl.get("queue_ms_p50", 0.0), n))
        p99.append((fl.get("queue_ms_p99", 0.0), n))
        if n:
            mx = max(mx or 0.0, fl.get("queue_ms_max", 0.0))
    if not p50:
        return None
    return {"p50": weighted_pct(p50, 0.5), "p99": weighted_pct(p99, 0.99), "max": mx}


def in_order(d, limit):
    """Of the datagrams numbered below `limit`, how many came out in order: first copies
    that arrived after no higher number had."""
    seen, top, n = set(), -1, 0
    for line in read_lines_of(os.path.join(d, "sink.txt")):
        p = line.split()
        if len(p) != 4 or p[3] != "1":
            continue
        seq = int(p[0])
        if seq in seen:
            continue
        seen.add(seq)
        if seq > top:
            if seq < limit:
                n += 1
            top = seq
    return n


def read_counters(path, column=3):
    """Per interface, the uplink bytes the client sent into the link (column 3) or those
    that arrived at the server (column 4)."""
    out = {}
    with open(path) as f:
        for line in f:
            m = re.match(r"link (\d+) (\S+): up sent (\S+) arrived (\S+), down sent (\S+) arrived (\S+)", line)
            if m:
                out[m.group(2)] = int(m.group(column)) if m.group(column) != "-" else 0
    return out


def read_queues(path):
    """Per interface, the packets its uplink queue passed and dropped: {iface: (sent, dropped)}."""
    out = {}
    for line in read_lines_of(path):
        p = line.split()
        if len(p) == 3 and p[1].isdigit() and p[2].isdigit():
            out[p[0]] = (int(p[1]), int(p[2]))
    return out


def family(scen):
    return scen[:2]


def goal_delivered(scen, strat):
    for key in ((scen, strat), (family(scen), strat)):
        if key in GOAL_DELIVERED_BY_STRATEGY:
            return GOAL_DELIVERED_BY_STRATEGY[key]
    return GOAL_DELIVERED.get(scen, GOAL_DELIVERED.get(family(scen), 0))


def pct(values, q):
    if not values:
        return 0.0
    s = sorted(values)
    return s[min(len(s) - 1, int(q * (len(s) - 1) + 0.5))]


def analyse_run(d, scen, strat, run, bitrate, size, stream_s, jb_ms):
    ev, cpu, load = read_events(d)
    sent = 0
    for line in read_lines_of(os.path.join(d, "gen.out")):
        if line.startswith("sent "):
            sent = int(line.split()[1])
    module_sent, module_rates = read_module_record(d)
    if module_sent is not None:
        sent = module_sent
    first = {}
    copies = damaged = 0
    with open(os.path.join(d, "sink.txt")) as f:
        for line in f:
            p = line.split()
            if len(p) != 4 or not all(x.isdigit() for x in p):
                continue  # a line cut short when the sink was stopped
            seq, sent_ns, recv_ns, ok = p
            if ok != "1":
                damaged += 1
                continue
            seq = int(seq)
            copies += 1
            if seq < sent and seq not in first:
                first[seq] = (int(sent_ns), int(recv_ns))
    delivered = len(first)
    # What the client's input took: the rest never reached the client (its input socket
    # overflowed while the reader was held up).
    taken = None
    try:
        with open(os.path.join(d, "client.log"), errors="replace") as f:
            for line in f:
                if "ending the input" in line:
                    m = re.search(r'"chunks":(\d+)', line)
                    if m:
                        taken = int(m.group(1))
    except OSError:
        pass
    lost = sent - delivered
    dups = copies - delivered
    lat = [(r - s) / 1e6 for s, r in first.values()]
    out_times = sorted(r for _, r in first.values())
    gaps = [(b - a, b) for a, b in zip(out_times, out_times[1:])]
    max_gap = max(gaps)[0] / 1e6 if gaps else 0.0

    # Each datagram's send time: the generator's are evenly spaced from its first (its stamps
    # are exact, the script's start is a little early); the module's follow its rates.
    gap_ns = size * 8 / bitrate * 1e9
    start_ns = min(s - seq * gap_ns for seq, (s, _) in first.items()) if first else ev["start"][1]

    def sent_at(seq):
        if module_rates:
            t, n, bps = module_rates[0]
            for r in module_rates:
                if r[1] > seq:
                    break
                t, n, bps = r
            return t + (seq - n) * size * 8 / bps * 1e9
        return start_ns + seq * gap_ns

    send_ns = [sent_at(seq) for seq in range(sent)]
    event_gaps = {}
    for name, (_, t0) in ev.items():
        if name in ("start", "end"):
            continue
        # Output follows input by about the jitter buffer: look from the event to 5 s past it.
        in_win = [g for g, at in gaps if t0 - 200e6 <= at <= t0 + EVENT_WINDOW_S * 1e9 + jb_ms * 1e6]
        lost_win = lost_near = 0
        for seq, t in enumerate(send_ns):
            if seq in first:
                continue
            lost_win += t0 <= t <= t0 + EVENT_WINDOW_S * 1e9
            lost_near += abs(t - t0) <= NEAR_EVENT_S * 1e9
        event_gaps[name] = {"gap_ms": max(in_win) / 1e6 if in_win else 0.0, "lost_5s": lost_win,
                            "lost_2s": lost_near}

    c0 = read_counters(os.path.join(d, "counters_start.txt"))
    c1 = read_counters(os.path.join(d, "counters_end.txt"))
    stream_bytes = sent * size
    uplink = {k: (c1.get(k, 0) - c0.get(k, 0)) / stream_bytes if stream_bytes else 0.0 for k in c1}
    # What each link lost on the way up (its own loss, its queue's drops, a blackhole).
    a0 = read_counters(os.path.join(d, "counters_start.txt"), 4)
    a1 = read_counters(os.path.join(d, "counters_end.txt"), 4)
    link_loss = {}
    for k in c1:
        sent_k = c1.get(k, 0) - c0.get(k, 0)
        if sent_k > 0:
            link_loss[k] = 100.0 * max(0, sent_k - (a1.get(k, 0) - a0.get(k, 0))) / sent_k
    dur = ev["end"][1] - ev["start"][1]
    mbit = bitrate / 1e6
    cpu_c = cpu_s = 0.0
    if cpu and dur > 0:
        cpu_c = 1000 * (cpu[1] - cpu[0]) / (dur / 1e9) / mbit
        cpu_s = 1000 * (cpu[3] - cpu[2]) / (dur / 1e9) / mbit

    log = client_log(d)
    links = read_links(d)
    ts = write_timeseries(d, ev, log, links)
    # Per path, the median of pacing rate / link rate after the paths' start, in bits and in
    # packets (the mean size of the packets the path sent into its link over the run).
    p0 = read_counters(os.path.join(d, "counters_start_pkts.txt"))
    p1 = read_counters(os.path.join(d, "counters_end_pkts.txt"))
    packet_bits = {k: 8.0 * (c1.get(k, 0) - c0.get(k, 0)) / (p1[k] - p0.get(k, 0))
                   for k in p1 if p1[k] > p0.get(k, 0)}
    pacing_ratio, pacing_ratio_pkts = {}, {}
    for k, rows in ts.items():
        r = [row["pacing"] / row["link"] for row in rows
             if PACING_FROM_S <= row["t"] < stream_s and row["pacing"] is not None and row["link"]]
        if r:
            pacing_ratio[k] = statistics.median(r)
            if k in packet_bits:
                pacing_ratio_pkts[k] = pacing_ratio[k] * packet_bits[k] / PACING_UNIT_BITS

    lost_send_ns = [t for seq, t in enumerate(send_ns) if seq not in first]
    res = {
        "scenario": scen, "strategy": strat, "run": run, "sent": sent,
        "delivered_pct": 100.0 * delivered / sent if sent else 0.0,
        "lost": lost, "duplicates": dups, "damaged": damaged,
        "input_taken": taken, "lost_before_client": (sent - taken) if taken is not None else None,
        "lat_p50_ms": pct(lat, 0.5), "lat_p99_ms": pct(lat, 0.99), "lat_max_ms": max(lat) if lat else 0.0,
        "max_gap_ms": max_gap, "events": event_gaps, "uplink": uplink, "link_loss_pct": link_loss,
        "uplink_total": sum(uplink.values()),
        "cpu_client_ms_per_s_per_mbit": cpu_c, "cpu_server_ms_per_s_per_mbit": cpu_s,
        "queue_ms": queue_delay(log), "pacing_over_link": pacing_ratio,
        "pacing_over_link_pkts": pacing_ratio_pkts, "load": load,
        "lat_bound_ms": jb_ms + SLOWEST_LINK_MS, "path_loss": path_loss(d, ev, log, stream_s),
    }
    dropouts = dropout_figures(d, ev, lost_send_ns)
    if dropouts:
        res["dropouts"] = dropouts
    bursts = burst_figures(d, ev, lost_send_ns)
    if bursts:
        res["bursts"] = bursts
    if module_rates:
        res["module"] = module_figures(d, ev, module_rates, sent_at, sent)
    if cost_routed(d):
        res["cost"] = cost_figures(d, ev, ts, res["uplink"])
    if scen == "SR":
        res["stream_rate"] = stream_rate_figures(ev, log)
    with open(os.path.join(d, "result.json"), "w") as f:
        json.dump(res, f, indent=1)
    print(line_of(res), flush=True)
    return res


def path_loss(d, ev, log, stream_s):
    """Per path, of the packets the client sent up the link: the share lost on the way (%),
    what the link's queue dropped of them (%; the client gave it more than its rate), the
    rest, which the lab's loss model (or a blackhole) took (%), and the mean loss the
    server's Feedback reported to the path after its start (%)."""
    s0 = read_counters(os.path.join(d, "counters_start_pkts.txt"))
    s1 = read_counters(os.path.join(d, "counters_end_pkts.txt"))
    a0 = read_counters(os.path.join(d, "counters_start_pkts.txt"), 4)
    a1 = read_counters(os.path.join(d, "counters_end_pkts.txt"), 4)
    q0 = read_queues(os.path.join(d, "queues_start.txt"))
    q1 = read_queues(os.path.join(d, "queues_end.txt"))
    t0 = ev["start"][0]
    fb = {}
    for wall, fl in log:
        if fl.get("message") == "cc_feedback" and PACING_FROM_S <= wall - t0 < stream_s and "fb_loss_ratio" in fl:
            fb.setdefault(fl.get("iface"), []).append(fl["fb_loss_ratio"])
    out = {}
    for k in s1:
        sent_k = s1[k] - s0.get(k, 0)
        if sent_k <= 0:
            continue
        lost_k = max(0, sent_k - (a1.get(k, 0) - a0.get(k, 0)))
        queue_k = q1[k][1] - q0[k][1] if k in q1 and k in q0 else None
        out[k] = {"sent": sent_k, "lost_pct": 100.0 * lost_k / sent_k,
                  "queue_pct": 100.0 * queue_k / sent_k if queue_k is not None else None,
                  "model_pct": 100.0 * max(0, lost_k - (queue_k or 0)) / sent_k,
                  "server_pct": 100.0 * statistics.mean(fb[k]) if fb.get(k) else None}
    return out


def share_windows(samples):
    """Per reading of the uplink counters: (start, end, {iface: bytes}) over the shortest span
    of readings at least SHARE_WINDOW_S long that ends at that reading."""
    out, i = [], 0
    for j, (tj, b) in enumerate(samples):
        while i + 1 < j and samples[i + 1][0] <= tj - SHARE_WINDOW_S:
            i += 1
        ti, a = samples[i]
        if ti <= tj - SHARE_WINDOW_S:
            out.append((ti, tj, {k: b[k] - a.get(k, 0) for k in b}))
    return out


def share_pct(by, k):
    total = sum(by.values())
    return 100.0 * by.get(k, 0) / total if total > 0 else None


def dropout_figures(d, ev, lost_send_ns):
    """Per drop-out (see lab_scenarios.sh): the returning path's share before it, how soon
    after its end the path carried that share again, the datagrams lost from its start to
    AFTER_DROPOUT_S after its end, and what the client sent on each path during it (share of
    the uplink, Mbit/s; what it sent into the silent link is lost)."""
    samples = read_uplink_samples(d)
    wins = share_windows(samples)
    t0, end = ev["start"][0], ev["end"][0]
    out = []
    for name, (t_out, m_out) in ev.items():
        m = DROPOUT.match(name)
        if not m or f"{m.group(1)}_back{m.group(2)}" not in ev:
            continue
        iface = m.group(1)
        t_back, m_back = ev[f"{iface}_back{m.group(2)}"]
        before = [x for a, b, by in wins if t_out - SHARE_BEFORE_S <= b <= t_out
                  for x in [share_pct(by, iface)] if x is not None]
        base = statistics.median(before) if before else None
        ret, never = None, False
        if base is not None and base >= MIN_SHARE_BEFORE_PCT:
            ret = next((b - t_back for a, b, by in wins
                        if a >= t_back and b <= end and (share_pct(by, iface) or 0) >= SHARE_OF_BEFORE * base), None)
            never = ret is None
        lost = sum(1 for t in lost_send_ns if m_out <= t <= m_back + AFTER_DROPOUT_S * 1e9)
        during = [(t, c) for t, c in samples if t_out <= t <= t_back]
        carried = {}
        if len(during) >= 2 and during[-1][0] > during[0][0]:
            (ta, a), (tb, b) = during[0], during[-1]
            by = {k: b[k] - a.get(k, 0) for k in b}
            carried = {k: {"share_pct": share_pct(by, k), "mbps": 8 * v / (tb - ta) / 1e6} for k, v in by.items()}
        out.append({"name": name, "iface": iface, "at_s": round(t_out - t0, 1), "len_s": round(t_back - t_out, 1),
                    "share_before_pct": base, "return_s": ret, "never": never, "lost": lost, "carried": carried})
    return out


def read_jb_diag(d):
    """The server's JB-diag lines (JSON or text): [(wall-clock s, {field: number})]."""
    out = []
    for line in read_lines_of(os.path.join(d, "server.log")):
        if "JB-diag" not in line:
            continue
        try:
            if line.startswith("{"):
                j = json.loads(line)
                fl = j.get("fields", {})
                if fl.get("message") == "JB-diag":
                    out.append((wall_of(j["timestamp"]), fl))
                continue
            # "TIMESTAMP LEVEL target: JB-diag key=value ..."
            p = line.split()
            if len(p) < 4 or p[3] != "JB-diag":
                continue
            fl = {}
            for kv in p[4:]:
                k, _, v = kv.partition("=")
                try:
                    fl[k] = float(v)
                except ValueError:
                    pass
            out.append((wall_of(p[0]), fl))
        except (ValueError, KeyError):
            continue
    return out


def burst_figures(d, ev, lost_send_ns):
    """Rare loss: per burst, the datagrams lost from its start until the next burst (or the
    end), and over the JB-diag lines from SETTLE_S after its end until the next burst the
    least window, the floor at that line and how many lines fell below the floor (a floor
    above the budget counts as the budget). Floors are None when the server does not report
    them."""
    bursts = sorted((t, name) for name, (t, _) in ev.items() if BURST.match(name))
    if not bursts:
        return None
    diag = read_jb_diag(d)
    t0 = ev["start"][0]
    out = {"lost_before": sum(1 for t in lost_send_ns if t < ev[bursts[0][1]][1]), "bursts": []}
    for i, (t, name) in enumerate(bursts):
        m = BURST.match(name)
        nxt_wall, nxt_mono = ev[bursts[i + 1][1]] if i + 1 < len(bursts) else ev["end"]
        calm = ev.get(f"{m.group(1)}_calm{m.group(2)}", ev[name])[0]
        lost = sum(1 for x in lost_send_ns if ev[name][1] <= x < nxt_mono)
        lines = [fl for w, fl in diag if calm + SETTLE_S <= w < nxt_wall and "window_ms" in fl]
        row = {"name": name, "at_s": round(t - t0, 1), "lost": lost, "diag_lines": len(lines),
               "least_window_ms": None, "floor_ms": None, "below_floor": None}
        if lines:
            least = min(lines, key=lambda fl: fl["window_ms"])
            row["least_window_ms"] = least["window_ms"]
            if all("repair_floor_ms" in fl for fl in lines):
                row["floor_ms"] = least["repair_floor_ms"]
                row["below_floor"] = sum(1 for fl in lines
                                         if fl["window_ms"] < min(fl["repair_floor_ms"], fl.get("max_ms", float("inf"))))
        out["bursts"].append(row)
    return out


def module_figures(d, ev, rates, sent_at, sent):
    """The module squeeze: set_bitrate over time (s from the stream's start), how soon it
    followed the squeeze down and the release up, and the share of what the module sent
    before the squeeze that came out in order."""
    t_start = rates[0][0]
    out = {"bitrates": [[round((t - t_start) / 1e9, 2), bps] for t, _, bps in rates]}

    def first_time(since_ns, ok):
        # From since_ns, how long until the rate in force passes `ok` (0 when it already does).
        before = [bps for t, _, bps in rates if t <= since_ns]
        if before and ok(before[-1]):
            return 0.0
        return next(((t - since_ns) / 1e9 for t, _, bps in rates if t > since_ns and ok(bps)), None)

    if "squeeze" in ev:
        sq = ev["squeeze"][1]
        out["down_s"] = first_time(sq, lambda b: b <= SQ_DOWN_BPS)
        before = sum(1 for seq in range(sent) if sent_at(seq) < sq)
        out["before_squeeze"] = before
        out["in_order_before_squeeze_pct"] = 100.0 * in_order(d, before) / before if before else 0.0
    if "release" in ev:
        rel = ev["release"][1]
        out["up_s"] = first_time(rel, lambda b: b > SQ_SQUEEZED_BPS)
        out["up_above_down_s"] = first_time(rel, lambda b: b > SQ_DOWN_BPS)
    return out


def cost_figures(d, ev, ts, uplink):
    """The cost-routed run: each path's share of the uplink, the frontier's moves (s from the
    start) and cellular's share of the uplink bytes in the seconds after the primary is back."""
    total = sum(uplink.values()) or 1.0
    out = {"share_pct": {k: 100.0 * v / total for k, v in uplink.items()}, "frontier": []}
    last = None
    for k, rows in ts.items():
        for row in rows:
            if row["frontier"] != last:
                out["frontier"].append([row["t"], row["frontier"]])
                last = row["frontier"]
        break
    if "eth0_back" in ev:
        t0 = ev["eth0_back"][0]
        samples = read_uplink_samples(d)
        sums = {}
        for (ta, a), (tb, b) in zip(samples, samples[1:]):
            if t0 <= ta and tb <= t0 + AFTER_RECOVERY_S:
                for k in b:
                    sums[k] = sums.get(k, 0) + b[k] - a.get(k, 0)
        tot = sum(sums.values())
        out["cellular_share_after_pct"] = 100.0 * sums.get(CELLULAR, 0) / tot if tot else None
    return out


def stream_rate_figures(ev, log):
    """The source below its target: how often and how far the client lowered the FEC, each
    path's health changes and its probes (entries into ProbeBw or ProbeRtt, which take the
    probe scheduler's grant; from the congestion trace), in s from the start."""
    t0 = ev["start"][0]
    out = {"fec_lowered": 0, "fec_scale_min_pct": None, "health": [], "probes": {}}
    state = {}
    for wall, fl in log:
        msg = fl.get("message", "")
        t = round(wall - t0, 1)
        if msg.startswith("FEC lowered"):
            out["fec_lowered"] += 1
            pct_ = fl.get("fec_scale_pct")
            if pct_ is not None and (out["fec_scale_min_pct"] is None or pct_ < out["fec_scale_min_pct"]):
                out["fec_scale_min_pct"] = pct_
        elif msg == "Path health state transition":
            out["health"].append([t, fl.get("iface"), fl.get("from"), fl.get("to")])
        elif msg == "cc_feedback":
            k, st = fl.get("iface"), str(fl.get("state", ""))
            if st in ("ProbeBw", "ProbeRtt") and state.get(k) != st:
                out["probes"].setdefault(k, []).append(f"{t}s {st}")
            state[k] = st
    return out


def stream_rate_met(sr):
    late = [p for ps in sr["probes"].values() for p in ps if float(p.split("s")[0]) > SR_NO_PROBE_AFTER_S]
    probing = any(i == "eth0" and to == "Probing" for _, i, _, to in sr["health"])
    scale = sr["fec_scale_min_pct"]
    return (scale is None or scale > 0) and probing and not late


def fmt(v, spec=".0f"):
    return "-" if v is None else format(v, spec)


def line_of(r):
    evs = " ".join(f"{k}: gap {v['gap_ms']:.0f} ms, lost {v['lost_5s']} in 5 s, {v.get('lost_2s', '-')} within +-2 s;"
                   for k, v in r["events"].items())
    up = " ".join(f"{k} {v:.2f}" for k, v in sorted(r["uplink"].items()))
    ll = " ".join(f"{k} {v:.1f}" for k, v in sorted(r.get("link_loss_pct", {}).items()))
    q = r.get("queue_ms") or {}
    pr = " ".join(f"{k} {v:.2f}" for k, v in sorted(r.get("pacing_over_link", {}).items()))
    pp = " ".join(f"{k} {v:.2f}" for k, v in sorted(r.get("pacing_over_link_pkts", {}).items()))
    return (f"{r['scenario']} {r['strategy']:<14} run {r['run']}: delivered {r['delivered_pct']:.3f} % "
            f"(lost {r['lost']} of {r['sent']}, {r.get('lost_before_client')} of them before the client's input; "
            f"dup {r['duplicates']}, damaged {r['damaged']}); "
            f"latency p50/p99/max {r['lat_p50_ms']:.0f}/{r['lat_p99_ms']:.0f}/{r['lat_max_ms']:.0f} ms; "
            f"max gap {r['max_gap_ms']:.0f} ms; {evs} uplink/stream {up} = {r['uplink_total']:.2f} "
            f"(lost on the link %: {ll}); "
            f"client queue p50/p99/max {fmt(q.get('p50'))}/{fmt(q.get('p99'))}/{fmt(q.get('max'))} ms; "
            f"pacing/link {pr or '-'} (in packets {pp or '-'}); "
            f"CPU ms/s/Mbit client {r['cpu_client_ms_per_s_per_mbit']:.1f} server {r['cpu_server_ms_per_s_per_mbit']:.1f}; "
            f"host load {r.get('load') or '-'}"
            + module_text(r.get("module")) + cost_text(r.get("cost")) + stream_rate_text(r.get("stream_rate"))
            + burst_loss_text(r) + dropout_text(r.get("dropouts")) + rare_loss_text(r.get("bursts")))


def burst_loss_text(r):
    if family(r["scenario"]) != "BU":
        return ""
    paths = "; ".join(f"{k} {fmt(v['model_pct'], '.2f')} % by the loss model, {fmt(v['queue_pct'], '.2f')} % "
                      f"by its queue, the server reported {fmt(v['server_pct'], '.2f')} %"
                      for k, v in sorted(r.get("path_loss", {}).items()))
    return (f"\n    latency p99 {r['lat_p99_ms']:.0f} ms against the bound {r['lat_bound_ms']:.0f} ms; "
            f"uplink lost per path: {paths or '-'}; the stream lost {r['lost']}")


def return_text(x):
    if x.get("never"):
        return "never"
    return fmt(x.get("return_s"), ".1f") + ("" if x.get("return_s") is None else " s")


def dropout_text(dos):
    if not dos:
        return ""
    out = ""
    for x in dos:
        carried = " ".join(f"{k} {v['share_pct']:.0f} % {v['mbps']:.1f} Mbit/s" for k, v in sorted(x["carried"].items())
                           if v["share_pct"] is not None)
        out += (f"\n    {x['name']} at {x['at_s']} s for {x['len_s']} s: {x['iface']} at its share "
                f"({fmt(x['share_before_pct'], '.0f')} % before) {return_text(x)} after the end; lost {x['lost']} "
                f"from the start to {AFTER_DROPOUT_S:.0f} s after the end; the client's uplink during it: {carried or '-'}")
    return out


def rare_loss_text(b):
    if not b:
        return ""
    rows = "; ".join(f"{x['name']} at {x['at_s']} s lost {x['lost']}, least window {fmt(x['least_window_ms'])} ms "
                     f"(floor {fmt(x['floor_ms'])} ms, {fmt(x['below_floor'])} of {x['diag_lines']} lines below)"
                     for x in b["bursts"])
    return f"\n    lost before the first burst {b['lost_before']}; {rows}"


def stream_rate_text(sr):
    if not sr:
        return ""
    health = ", ".join(f"{t}s {i} {a}->{b}" for t, i, a, b in sr["health"]) or "no change"
    probes = "; ".join(f"{k} {', '.join(ps)}" for k, ps in sorted(sr["probes"].items())) or "none"
    return (f"\n    FEC lowered {sr['fec_lowered']} times (lowest fec_scale_pct {fmt(sr['fec_scale_min_pct'], '.1f')}); "
            f"health: {health}; probes: {probes}; "
            f"{'met' if stream_rate_met(sr) else 'MISSED'}")


def module_text(m):
    if not m:
        return ""
    rates = " ".join(f"{t:.1f}:{bps / 1e6:.2f}" for t, bps in m["bitrates"])
    return (f"\n    set_bitrate s:Mbit/s {rates}; down to <= {SQ_DOWN_BPS / 1e6:.0f} Mbit/s "
            f"{fmt(m.get('down_s'), '.1f')} s after the squeeze; above {SQ_SQUEEZED_BPS / 1e6:.0f} Mbit/s "
            f"{fmt(m.get('up_s'), '.1f')} s after the release (above {SQ_DOWN_BPS / 1e6:.0f}: "
            f"{fmt(m.get('up_above_down_s'), '.1f')} s); before the squeeze {m.get('before_squeeze', 0)} sent, "
            f"{fmt(m.get('in_order_before_squeeze_pct'), '.3f')} % delivered in order")


def cost_text(c):
    if not c:
        return ""
    share = " ".join(f"{k} {v:.1f}" for k, v in sorted(c["share_pct"].items()))
    fr = " ".join(f"{t}s:{f}" for t, f in c["frontier"])
    return (f"\n    uplink share % {share}; cost frontier {fr}; {CELLULAR} share in the {AFTER_RECOVERY_S:.0f} s "
            f"after eth0_back {fmt(c.get('cellular_share_after_pct'), '.1f')} %")


def read_uplink_samples(d):
    """The sampler's readings of the client's interface counters: [(wall-clock s, {iface: bytes})]."""
    samples, cur = [], None
    for line in read_lines_of(os.path.join(d, "counters.txt")):
        if line.startswith("T "):
            p = line.split()
            if len(p) >= 2:
                cur = (float(p[1]), {})
                samples.append(cur)
            continue
        m = re.match(r"(\S+) (\d+)$", line)
        if m and cur is not None:
            cur[1][m.group(1)] = int(m.group(2))
    return [s for s in samples if s[1]]


def cost_routed(d):
    try:
        with open(os.path.join(d, "client.toml")) as f:
            return re.search(r"\[client\.cost_sensitive\]\s*enabled = true", f.read()) is not None
    except OSError:
        return False


def write_timeseries(d, ev, log, links):
    """Per second and path: pacing rate, the link's configured rate, delivered rate, feedback
    loss, RTT, states (from the client's congestion trace), share of the uplink bytes (from the
    lab's counters) and, with cost routing, the cost router's frontier (the dearest tier that
    may carry traffic; 0 is the primary's). Returns per path its rows as dicts."""
    t0 = ev["start"][0]
    cc = {}
    frontier_moves = []
    for wall, fl in log:
        msg = fl.get("message", "")
        if msg.startswith("Cost router:") and "new_frontier" in fl:
            frontier_moves.append((wall, fl["new_frontier"]))
        if msg != "cc_feedback":
            continue
        sec = int(wall - t0 + 1000) - 1000
        b = cc.setdefault((sec, fl["iface"]), {"pacing": 0, "deliv": [], "loss": [], "rtt": 0, "states": set()})
        b["pacing"] = fl.get("pacing_bps", 0)
        b["deliv"].append(fl.get("delivered_bps", 0))
        b["loss"].append(fl.get("fb_loss_ratio", 0.0))
        b["rtt"] = fl.get("rtt_ms", 0.0)
        b["states"].add(str(fl.get("state", "")))
    share = {}
    samples = read_uplink_samples(d)
    for (ta, a), (tb, b) in zip(samples, samples[1:]):
        sec = int(tb - t0 + 1000) - 1000
        s = share.setdefault(sec, {})
        for k in b:
            s[k] = s.get(k, 0) + b[k] - a.get(k, 0)
    routed = cost_routed(d)
    ifaces = sorted({k for _, k in cc} | {k for s in share.values() for k in s})
    secs = sorted({s for s, _ in cc} | set(share))
    rows = {k: [] for k in ifaces}
    with open(os.path.join(d, "timeseries.txt"), "w") as f:
        f.write("# t_s iface pacing_Mbps link_Mbps delivered_Mbps fb_loss_pct rtt_ms uplink_Mbps share_pct states"
                + (" frontier" if routed else "") + "\n")
        for sec in secs:
            tot = sum(share.get(sec, {}).values()) or 1
            frontier = rate_at(frontier_moves, t0 + sec + 1) if routed else None
            if routed and frontier is None:
                frontier = 0
            for k in ifaces:
                b = cc.get((sec, k))
                up = share.get(sec, {}).get(k, 0)
                if not b and not up:
                    continue
                link = rate_at(links.get(k, []), t0 + sec + 0.5)
                link_bps = link * 1000 if link is not None else None
                row = {"t": sec, "pacing": b["pacing"] if b else None, "link": link_bps}
                if routed:
                    row["frontier"] = frontier
                rows[k].append(row)
                lk = f"{link_bps / 1e6:7.2f}" if link_bps is not None else f"{'-':>7}"
                if b:
                    f.write(f"{sec:4d} {k:<6} {b['pacing'] / 1e6:7.2f} {lk} {statistics.mean(b['deliv']) / 1e6:7.2f} "
                            f"{100 * statistics.mean(b['loss']):6.2f} {b['rtt']:7.1f} ")
                else:
                    f.write(f"{sec:4d} {k:<6} {'-':>7} {lk} {'-':>7} {'-':>6} {'-':>7} ")
                f.write(f"{8 * up / 1e6:7.2f} {100 * up / tot:6.1f} {','.join(sorted(b['states'])) if b else '-'}"
                        + (f" {frontier}" if routed else "") + "\n")
    return rows


def worst_median(values, worst):
    """Worst and median of the values that are there, or None."""
    v = [x for x in values if x is not None]
    return (worst(v), statistics.median(v)) if v else None


def wm_text(p, spec=".0f", width=0):
    t = f"{p[0]:{spec}}/{p[1]:{spec}}" if p else "-"
    return f"{t:>{width}}"


def summary(out, jb_ms):
    rows = {}
    for p in sorted(glob.glob(os.path.join(out, "*", "result.json"))):
        with open(p) as f:
            r = json.load(f)
        rows.setdefault((r["scenario"], r["strategy"]), []).append(r)
    lat_bound = jb_ms + SLOWEST_LINK_MS
    print(f"\nworst / median of the runs; goals: delivered >= {GOAL_DELIVERED} %, gap at link death <= {jb_ms} ms, "
          f"uplink <= 1.5 x stream, p99 latency <= {lat_bound} ms, client queue p99 < {jb_ms:.0f} ms; "
          f"S4: pacing/link 0.8-1.2 in packets; SQ: set_bitrate <= {SQ_DOWN_BPS / 1e6:.0f} Mbit/s within {SQ_DOWN_WITHIN_S:.0f} s "
          f"of the squeeze, > {SQ_SQUEEZED_BPS / 1e6:.0f} Mbit/s within {SQ_UP_WITHIN_S:.0f} s of the release, "
          f">= {GOAL_SQ_IN_ORDER} % of the datagrams before the squeeze in order; "
          f"S6: {CELLULAR} <= {GOAL_CELLULAR_SHARE:.0f} % of the uplink in the {AFTER_RECOVERY_S:.0f} s after eth0_back; "
          f"SR: FEC never scaled to 0, eth0 to Probing while it fails, no probe after {SR_NO_PROBE_AFTER_S:.0f} s; "
          f"by strategy: {', '.join(f'{a} {b} >= {g}' for (a, b), g in GOAL_DELIVERED_BY_STRATEGY.items())} %; "
          f"{', '.join(f'{k}: back at its share within {v:.0f} s' for k, v in GOAL_RETURN_S.items())} of each drop-out's end; "
          f"RL: nothing lost, the window at or above the repair floor from {SETTLE_S:.0f} s after a burst until the next")
    hdr = ("scenario strategy       runs delivered %        lost  pre-input   dup   p50 ms   p99 ms   max ms  max gap ms "
           "death gap ms  uplink x  queue p99 ms  pacing/link  CPU c/s ms/s/Mbit  goals")
    print(hdr)
    extras = []
    for (scen, strat), rs in sorted(rows.items()):
        def wm(key, worst=min):
            return worst_median([r.get(key) for r in rs], worst)

        d = wm("delivered_pct", min)
        lost = wm("lost", max)
        pre = wm("lost_before_client", max)
        dup = wm("duplicates", max)
        p50 = wm("lat_p50_ms", max)
        p99 = wm("lat_p99_ms", max)
        mx = wm("lat_max_ms", max)
        gap = wm("max_gap_ms", max)
        up = wm("uplink_total", max)
        cc = wm("cpu_client_ms_per_s_per_mbit", max)
        cs = wm("cpu_server_ms_per_s_per_mbit", max)
        dg = worst_median([r["events"].get("eth0_dropped", {}).get("gap_ms") for r in rs], max)
        qp99 = worst_median([(r.get("queue_ms") or {}).get("p99") for r in rs], max)
        # Judged in packets, which is what the pacer paces; the figure in bits beside it.
        ratios_bits = [v for r in rs for v in r.get("pacing_over_link", {}).values()]
        ratios = [v for r in rs for v in r.get("pacing_over_link_pkts", {}).values()] or ratios_bits
        if ratios_bits:
            extras.append(f"{scen:<5} {strat:<14} pacing/link in packets {min(ratios):.2f}-{max(ratios):.2f}, "
                          f"in bits {min(ratios_bits):.2f}-{max(ratios_bits):.2f}")
        # Each goal missed, by name.
        missed = []

        def judge(met, what):
            if not met:
                missed.append(what)

        judge(d[0] >= goal_delivered(scen, strat), "delivered")
        judge(up[0] <= 1.5, "uplink")
        judge(p99[0] <= lat_bound, "p99")
        if dg is not None:
            judge(dg[0] <= jb_ms, "death gap")
        if qp99 is not None:
            judge(qp99[0] < jb_ms, "queue")
        if scen == "S4" and ratios:
            judge(0.8 <= min(ratios) and max(ratios) <= 1.2, "pacing")
        # Per event: the output gap and what was lost within +-2 s of it.
        names = [n for r in rs for n in r["events"]]
        for name in dict.fromkeys(names):
            g = worst_median([r["events"].get(name, {}).get("gap_ms") for r in rs], max)
            near = worst_median([r["events"].get(name, {}).get("lost_2s") for r in rs], max)
            extras.append(f"{scen:<5} {strat:<14} {name:<13} output gap {wm_text(g)} ms, lost within +-2 s {wm_text(near)}")
        mods = [r["module"] for r in rs if r.get("module")]
        if mods:
            nev = float("inf")
            down = worst_median([m.get("down_s", nev) if m.get("down_s") is not None else nev for m in mods], max)
            upt = worst_median([m.get("up_s") if m.get("up_s") is not None else nev for m in mods], max)
            order = worst_median([m.get("in_order_before_squeeze_pct") for m in mods], min)
            judge(down[0] <= SQ_DOWN_WITHIN_S and upt[0] <= SQ_UP_WITHIN_S and order and order[0] >= GOAL_SQ_IN_ORDER,
                  "set_bitrate")
            extras.append(f"{scen:<5} {strat:<14} set_bitrate down {wm_text(down, '.1f')} s, up {wm_text(upt, '.1f')} s "
                          f"(inf: never); in order before the squeeze {wm_text(order, '.3f')} %")
        srs = [r["stream_rate"] for r in rs if r.get("stream_rate")]
        if srs:
            met = sum(stream_rate_met(x) for x in srs)
            judge(met == len(srs), "FEC, health, probes")
            lowered = worst_median([x["fec_lowered"] for x in srs], max)
            extras.append(f"{scen:<5} {strat:<14} FEC lowered {wm_text(lowered)} times; FEC kept, eth0 to Probing "
                          f"and no probe after {SR_NO_PROBE_AFTER_S:.0f} s in {met} of {len(srs)} runs")
        costs = [r["cost"] for r in rs if r.get("cost")]
        if costs:
            cell = worst_median([c.get("cellular_share_after_pct") for c in costs], max)
            share = worst_median([c["share_pct"].get(CELLULAR) for c in costs], max)
            judge(cell is not None and cell[0] <= GOAL_CELLULAR_SHARE, "cellular share")
            extras.append(f"{scen:<5} {strat:<14} {CELLULAR} share of the uplink {wm_text(share, '.1f')} %, in the "
                          f"{AFTER_RECOVERY_S:.0f} s after eth0_back {wm_text(cell, '.1f')} %")
        if family(scen) == "BU":
            extras.append(f"{scen:<5} {strat:<14} latency p99 {wm_text(p99)} ms against the bound {lat_bound:.0f} ms")
            for k in sorted({k for r in rs for k in r.get("path_loss", {})}):
                def pl_wm(key):
                    return worst_median([r.get("path_loss", {}).get(k, {}).get(key) for r in rs], max)
                extras.append(f"{scen:<5} {strat:<14} {k} uplink lost by the loss model {wm_text(pl_wm('model_pct'), '.2f')} %, "
                              f"by its queue {wm_text(pl_wm('queue_pct'), '.2f')} %, reported by the server "
                              f"{wm_text(pl_wm('server_pct'), '.2f')} %; the stream lost {wm_text(lost)}")
        dos = [x for r in rs for x in r.get("dropouts", [])]
        for name in dict.fromkeys(x["name"] for x in dos):
            xs = [x for x in dos if x["name"] == name]
            nev = float("inf")
            ret = worst_median([nev if x["never"] else x["return_s"] for x in xs], max)
            dlost = worst_median([x["lost"] for x in xs], max)
            before = worst_median([x["share_before_pct"] for x in xs], min)
            ifaces = sorted({k for x in xs for k in x["carried"]})
            carried = " ".join(f"{k} {wm_text(worst_median([x['carried'].get(k, {}).get('share_pct') for x in xs], min))} %"
                               for k in ifaces)
            extras.append(f"{scen:<5} {strat:<14} {name:<10} ({xs[0]['len_s']:.0f} s) {xs[0]['iface']} at its share "
                          f"({wm_text(before)} % before) {wm_text(ret, '.1f')} s after the end (inf: never; -: no share); "
                          f"lost in it and {AFTER_DROPOUT_S:.0f} s after {wm_text(dlost)}; uplink share during it (least/median) "
                          f"{carried or '-'}")
        if scen in GOAL_RETURN_S and dos:
            judge(all(x["return_s"] is not None and x["return_s"] <= GOAL_RETURN_S[scen] for x in dos), "return")
        bursts = [r["bursts"] for r in rs if r.get("bursts")]
        if bursts:
            rows_ = [x for b in bursts for x in b["bursts"]]
            blost = worst_median([x["lost"] for x in rows_], max)
            least = worst_median([x["least_window_ms"] for x in rows_], min)
            floor = worst_median([x["floor_ms"] for x in rows_], max)
            below = [x["below_floor"] for x in rows_ if x["below_floor"] is not None]
            lines = sum(x["diag_lines"] for x in rows_ if x["below_floor"] is not None)
            extras.append(f"{scen:<5} {strat:<14} lost per burst {wm_text(blost)} ({len(rows_)} bursts), before the first "
                          f"{wm_text(worst_median([b['lost_before'] for b in bursts], max))}; least window between bursts "
                          f"{wm_text(least)} ms, floor {wm_text(floor)} ms, "
                          + (f"{sum(below)} of {lines} JB-diag lines below it" if below else "no floor reported"))
            judge(sum(below) == 0, "window below the floor")
        pl = f"{min(ratios):.2f}-{max(ratios):.2f}" if ratios else "-"
        print(f"{scen:<8} {strat:<14} {len(rs):>4} {d[0]:7.3f}/{d[1]:7.3f} {lost[0]:5}/{lost[1]:<5} {wm_text(pre):>9}  "
              f"{dup[0]:4}/{dup[1]:<4} {p50[0]:4.0f}/{p50[1]:<4.0f} {p99[0]:4.0f}/{p99[1]:<4.0f} {mx[0]:4.0f}/{mx[1]:<4.0f} "
              f"{gap[0]:5.0f}/{gap[1]:<5.0f} {wm_text(dg, '.0f', 11)}  {up[0]:4.2f}/{up[1]:<4.2f} "
              f"{wm_text(qp99, '.0f', 12)}  {pl:>11}  {cc[0]:5.1f}/{cs[0]:<5.1f}        {'MISSED (' + ', '.join(missed) + ')' if missed else 'met'}")
    if extras:
        print("\nevents, module squeeze, cost routing, the source below its target, burst loss, drop-outs and rare loss "
              "(worst/median):")
        for e in extras:
            print(e)


def main():
    if len(sys.argv) == 10 and sys.argv[1] == "run":
        _, _, d, scen, strat, run, bitrate, size, stream_s, jb = sys.argv
        analyse_run(d, scen, strat, int(run), float(bitrate), int(size), float(stream_s), float(jb))
    elif len(sys.argv) == 4 and sys.argv[1] == "summary":
        summary(sys.argv[2], float(sys.argv[3]))
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
