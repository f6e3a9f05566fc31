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

# Goals: delivered share, and the slowest link's one-way delay (ms) for the latency bound.
GOAL_DELIVERED = {"S1": 99.99, "S3": 99.9, "S4": 99.99}
SLOWEST_LINK_MS = 60 + 25
EVENT_WINDOW_S = 5.0


def wall_of(ts):
    return datetime.datetime.fromisoformat(ts.replace("Z", "+00:00")).timestamp()


def read_events(d):
    ev, cpu = {}, None
    with open(os.path.join(d, "events.txt")) as f:
        for line in f:
            p = line.split()
            if p[0] == "cpu":
                cpu = [float(x) for x in p[1:]]
            else:
                ev[p[0]] = (float(p[1]), int(p[2]))
    return ev, cpu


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


def pct(values, q):
    if not values:
        return 0.0
    s = sorted(values)
    return s[min(len(s) - 1, int(q * (len(s) - 1) + 0.5))]


def analyse_run(d, scen, strat, run, bitrate, size, stream_s, jb_ms):
    ev, cpu = read_events(d)
    sent = 0
    with open(os.path.join(d, "gen.out")) as f:
        for line in f:
            if line.startswith("sent "):
                sent = int(line.split()[1])
    first = {}
    copies = damaged = 0
    with open(os.path.join(d, "sink.txt")) as f:
        for line in f:
            seq, sent_ns, recv_ns, ok = line.split()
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

    event_gaps = {}
    for name in ("eth0_dropped", "eth0_back"):
        if name not in ev:
            continue
        t0 = ev[name][1]
        # Output follows input by about the jitter buffer: look from the event to 5 s past it.
        in_win = [g for g, at in gaps if t0 - 200e6 <= at <= t0 + EVENT_WINDOW_S * 1e9 + jb_ms * 1e6]
        lost_win = 0
        gap_ns = size * 8 / bitrate * 1e9
        # The generator's own start: its stamps are exact, the script's is a little early.
        start_ns = min(s - seq * gap_ns for seq, (s, _) in first.items()) if first else ev["start"][1]
        for seq in range(sent):
            t = start_ns + seq * gap_ns
            if t0 <= t <= t0 + EVENT_WINDOW_S * 1e9 and seq not in first:
                lost_win += 1
        event_gaps[name] = {"gap_ms": max(in_win) / 1e6 if in_win else 0.0, "lost_5s": lost_win}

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

    res = {
        "scenario": scen, "strategy": strat, "run": run, "sent": sent,
        "delivered_pct": 100.0 * delivered / sent if sent else 0.0,
        "lost": lost, "duplicates": dups, "damaged": damaged,
        "input_taken": taken, "lost_before_client": (sent - taken) if taken is not None else None,
        "lat_p50_ms": pct(lat, 0.5), "lat_p99_ms": pct(lat, 0.99), "lat_max_ms": max(lat) if lat else 0.0,
        "max_gap_ms": max_gap, "events": event_gaps, "uplink": uplink, "link_loss_pct": link_loss,
        "uplink_total": sum(uplink.values()),
        "cpu_client_ms_per_s_per_mbit": cpu_c, "cpu_server_ms_per_s_per_mbit": cpu_s,
    }
    with open(os.path.join(d, "result.json"), "w") as f:
        json.dump(res, f, indent=1)
    write_timeseries(d, ev)
    print(line_of(res), flush=True)
    return res


def line_of(r):
    evs = " ".join(f"{k}: gap {v['gap_ms']:.0f} ms, lost {v['lost_5s']} in 5 s;" for k, v in r["events"].items())
    up = " ".join(f"{k} {v:.2f}" for k, v in sorted(r["uplink"].items()))
    ll = " ".join(f"{k} {v:.1f}" for k, v in sorted(r.get("link_loss_pct", {}).items()))
    return (f"{r['scenario']} {r['strategy']:<11} run {r['run']}: delivered {r['delivered_pct']:.3f} % "
            f"(lost {r['lost']} of {r['sent']}, {r.get('lost_before_client')} of them before the client's input; "
            f"dup {r['duplicates']}, damaged {r['damaged']}); "
            f"latency p50/p99/max {r['lat_p50_ms']:.0f}/{r['lat_p99_ms']:.0f}/{r['lat_max_ms']:.0f} ms; "
            f"max gap {r['max_gap_ms']:.0f} ms; {evs} uplink/stream {up} = {r['uplink_total']:.2f} "
            f"(lost on the link %: {ll}); "
            f"CPU ms/s/Mbit client {r['cpu_client_ms_per_s_per_mbit']:.1f} server {r['cpu_server_ms_per_s_per_mbit']:.1f}")


def write_timeseries(d, ev):
    """Per second and path: pacing rate, delivered rate, feedback loss, RTT, states (from the
    client's congestion trace) and share of the uplink bytes (from the lab's counters)."""
    t0 = ev["start"][0]
    cc = {}
    try:
        with open(os.path.join(d, "client.log"), errors="replace") as f:
            for line in f:
                if '"cc_feedback"' not in line:
                    continue
                try:
                    j = json.loads(line)
                except ValueError:
                    continue
                fl = j["fields"]
                sec = int(wall_of(j["timestamp"]) - t0 + 1000) - 1000
                b = cc.setdefault((sec, fl["iface"]), {"pacing": 0, "deliv": [], "loss": [], "rtt": 0, "states": set()})
                b["pacing"] = fl.get("pacing_bps", 0)
                b["deliv"].append(fl.get("delivered_bps", 0))
                b["loss"].append(fl.get("fb_loss_ratio", 0.0))
                b["rtt"] = fl.get("rtt_ms", 0.0)
                b["states"].add(str(fl.get("state", "")))
    except OSError:
        pass
    share = {}
    try:
        samples = []
        cur = None
        with open(os.path.join(d, "counters.txt")) as f:
            for line in f:
                if line.startswith("T "):
                    cur = [float(line.split()[1]), {}]
                    samples.append(cur)
                    continue
                m = re.match(r"(\S+) (\d+)$", line)
                if m and cur is not None:
                    cur[1][m.group(1)] = int(m.group(2))
        for (ta, a), (tb, b) in zip(samples, samples[1:]):
            sec = int(tb - t0 + 1000) - 1000
            s = share.setdefault(sec, {})
            for k in b:
                s[k] = s.get(k, 0) + b[k] - a.get(k, 0)
    except OSError:
        pass
    ifaces = sorted({k for _, k in cc} | {k for s in share.values() for k in s})
    secs = sorted({s for s, _ in cc} | set(share))
    with open(os.path.join(d, "timeseries.txt"), "w") as f:
        f.write("# t_s iface pacing_Mbps delivered_Mbps fb_loss_pct rtt_ms uplink_Mbps share_pct states\n")
        for sec in secs:
            tot = sum(share.get(sec, {}).values()) or 1
            for k in ifaces:
                b = cc.get((sec, k))
                up = share.get(sec, {}).get(k, 0)
                if not b and not up:
                    continue
                if b:
                    f.write(f"{sec:4d} {k:<6} {b['pacing'] / 1e6:7.2f} {statistics.mean(b['deliv']) / 1e6:7.2f} "
                            f"{100 * statistics.mean(b['loss']):6.2f} {b['rtt']:7.1f} ")
                else:
                    f.write(f"{sec:4d} {k:<6} {'-':>7} {'-':>7} {'-':>6} {'-':>7} ")
                f.write(f"{8 * up / 1e6:7.2f} {100 * up / tot:6.1f} {','.join(sorted(b['states'])) if b else ''}\n")


def summary(out, jb_ms):
    rows = {}
    for p in sorted(glob.glob(os.path.join(out, "*", "result.json"))):
        with open(p) as f:
            r = json.load(f)
        rows.setdefault((r["scenario"], r["strategy"]), []).append(r)
    lat_bound = jb_ms + SLOWEST_LINK_MS
    print(f"\nworst / median of the runs; goals: delivered >= {GOAL_DELIVERED} %, gap at link death <= {jb_ms} ms, "
          f"uplink <= 1.5 x stream, p99 latency <= {lat_bound} ms")
    hdr = ("scenario strategy     runs delivered %        lost  pre-input   dup   p50 ms   p99 ms   max ms  max gap ms "
           "death gap ms  uplink x   CPU c/s ms/s/Mbit  goals")
    print(hdr)
    for (scen, strat), rs in sorted(rows.items()):
        def wm(key, worst=min):
            v = [r[key] for r in rs]
            return worst(v), statistics.median(v)

        d = wm("delivered_pct", min)
        lost = wm("lost", max)
        pre = [r.get("lost_before_client") for r in rs]
        pre = [x for x in pre if x is not None]
        pre = (max(pre), statistics.median(pre)) if pre else (0, 0)
        dup = wm("duplicates", max)
        p50 = wm("lat_p50_ms", max)
        p99 = wm("lat_p99_ms", max)
        mx = wm("lat_max_ms", max)
        gap = wm("max_gap_ms", max)
        up = wm("uplink_total", max)
        cc = wm("cpu_client_ms_per_s_per_mbit", max)
        cs = wm("cpu_server_ms_per_s_per_mbit", max)
        death = [r["events"].get("eth0_dropped", {}).get("gap_ms") for r in rs]
        death = [x for x in death if x is not None]
        dg = (max(death), statistics.median(death)) if death else None
        ok = d[0] >= GOAL_DELIVERED.get(scen, 0) and up[0] <= 1.5 and p99[0] <= lat_bound
        if dg is not None:
            ok = ok and dg[0] <= jb_ms
        print(f"{scen:<8} {strat:<12} {len(rs):>4} {d[0]:7.3f}/{d[1]:7.3f} {lost[0]:5}/{lost[1]:<5} {pre[0]:4}/{pre[1]:<5} "
              f"{dup[0]:4}/{dup[1]:<4} {p50[0]:4.0f}/{p50[1]:<4.0f} {p99[0]:4.0f}/{p99[1]:<4.0f} {mx[0]:4.0f}/{mx[1]:<4.0f} "
              f"{gap[0]:5.0f}/{gap[1]:<5.0f} "
              + (f"{dg[0]:5.0f}/{dg[1]:<5.0f}" if dg else f"{'-':>11}")
              + f"  {up[0]:4.2f}/{up[1]:<4.2f} {cc[0]:5.1f}/{cs[0]:<5.1f}        {'met' if ok else 'MISSED'}")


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
