#!/usr/bin/env python3
"""Prints bench/compare's table from its JSON lines: medians (min-max) per case and server,
and ferry's ratios to v2ray and to socat (the plain TCP relay, the floor)."""
import json
import statistics
import sys

# (row name, result key, decimals, ratio columns: "v" ferry/v2ray, "s" ferry/socat)
THROUGHPUT = [("MB/s", "mb_per_s", 0, "vs"), ("server CPU-s/GB", "server_cpu_s_per_gb", 2, "vs"),
              ("server cores", "server_cores", 2, "")]
SINGLE = [("sessions/s", "sessions_per_s", 0, "v"), ("p50 us", "p50_us", 0, "v"), ("p99 us", "p99_us", 0, "v"),
          ("server CPU-s/1k", "server_cpu_s_per_1k_sessions", 3, "v"), ("failed", "failures", 0, "")]
METRICS = {
    "up": THROUGHPUT,
    "down": THROUGHPUT,
    "connect": SINGLE,
    "udp": SINGLE,
    "echo": [("round trips/s", "rt_per_s", 0, "vs"), ("p50 us", "p50_us", 0, "vs"), ("p99 us", "p99_us", 0, "vs"),
             ("server CPU-us/rt", "server_cpu_us_per_rt", 1, "vs")],
    "idle": [("KB/session", "kb_per_session", 1, "v"), ("RSS before KB", "rss_baseline_kb", 0, ""),
             ("RSS after close KB", "rss_after_kb", 0, ""), ("fds after-before", "fds_left", 0, "")],
}


def load(path):
    cases, data = [], {}
    for line in open(path):
        if not line.strip():
            continue
        r = json.loads(line)
        case, server = r["case"], r["server"]
        if server.endswith("+ed"):  # early-data runs get rows of their own
            case, server = case + " ed", server[:-3]
        if case not in cases:
            cases.append(case)
        run = r["run"]
        if run and "fds_after" in run:
            run["fds_left"] = run["fds_after"] - run["fds_baseline"]
        if run is not None and r.get("machine"):
            run["machine_load1"] = r["machine"].get("load1")
            run["machine_busy_cores"] = r["machine"].get("busy_cores")
        data.setdefault((case, server), []).append(run)
    return cases, data


def stat(runs, key, absent=None):
    vals = [x.get(key, absent) for x in runs if x and x.get("ok")]
    vals = [v for v in vals if isinstance(v, (int, float)) and not isinstance(v, bool)]
    if not vals:
        return None
    return statistics.median(vals), min(vals), max(vals)


def cell(s, digits):
    if not s:
        return "-"
    med, lo, hi = s
    f = lambda v: f"{v:,.{digits}f}"
    return f(med) if lo == hi else f"{f(med)} ({f(lo)}-{f(hi)})"


def machine(data):
    runs = [x for v in data.values() for x in v if x]
    load = stat(runs, "machine_load1")
    busy = stat(runs, "machine_busy_cores")
    if load or busy:
        print(f"Machine during the runs: 1-minute load average at each run's start {cell(load, 1)}; cores busy over")
        print(f"each run (the servers and the load generator included) {cell(busy, 1)}.")


def median_of(data, case, server, key):
    s = stat(data.get((case, server), []), key)
    return s[0] if s else None


def ratio_of(data, case, key, peer):
    a, b = median_of(data, case, "ferry", key), median_of(data, case, peer, key)
    return a / b if a is not None and b else None


# What ferry is built to reach, each from figures of this run: (target, [(case, key, peer, op, bound)]).
# peer None: ferry's own figure against the bound.
TARGETS = [
    ("throughput >= 2.5x v2ray at 16 and 64 sessions, both ways",
     [(c, "mb_per_s", "v2ray", ">=", 2.5) for c in ("up16", "up64", "down16", "down64")]),
    ("server CPU per GB <= 1.2x socat",
     [(c, "server_cpu_s_per_gb", "socat", "<=", 1.2) for c in ("up16", "up64", "down16", "down64")]),
    ("set-up: sessions/s >= 2x v2ray at <= 0.5x its CPU per session, 16 and 64 clients",
     [(c, k, "v2ray", op, b) for c in ("connect16", "connect64")
      for k, op, b in (("sessions_per_s", ">=", 2.0), ("server_cpu_s_per_1k_sessions", "<=", 0.5))]),
    ("echo p50 at one session <= 1.05x socat", [("echo1", "p50_us", "socat", "<=", 1.05)]),
    ("<= 10 KB per idle session", "idle"),
    ("unpinned, 64 sessions: >= 4x v2ray both ways",
     [(c, "mb_per_s", "v2ray", ">=", 4.0) for c in ("up64-all", "down64-all")]),
    ("client mode through a v2ray node >= 1.5x v2ray's own client", [("client1", "mb_per_s", "v2ray", ">=", 1.5)]),
]


def targets(data):
    lines = []
    idle_cases = sorted({c for c, _ in data if c.startswith("idle")}, key=lambda c: int(c[4:] or 0))
    for name, checks in TARGETS:
        if checks == "idle":
            checks = [(c, "kb_per_session", None, "<=", 10.0) for c in idle_cases]
        parts, verdicts = [], []
        for case, key, peer, op, bound in checks:
            v = ratio_of(data, case, key, peer) if peer else median_of(data, case, "ferry", key)
            if v is None:
                continue
            ok = v >= bound if op == ">=" else v <= bound
            verdicts.append(ok)
            label = {"sessions_per_s": " rate", "server_cpu_s_per_1k_sessions": " CPU/session",
                     "server_cpu_s_per_gb": " CPU/GB", "p50_us": " p50", "kb_per_session": " KB"}.get(key, "")
            parts.append(f"{case}{label} {v:.2f}{'x' if peer else ''}")
        if not verdicts:
            continue
        lines.append(f"  {'met    ' if all(verdicts) else 'NOT met'}  {name}: {', '.join(parts)}")
    # Memory back after a burst: RSS after the idle sessions close, against before them.
    for case in idle_cases:
        before = median_of(data, case, "ferry", "rss_baseline_kb")
        after = median_of(data, case, "ferry", "rss_after_kb")
        if before is not None and after is not None:
            ok = after - before <= max(0.10 * before, 2048)
            lines.append(f"  {'met    ' if ok else 'NOT met'}  memory back within 10% (or 2 MiB) after {case} closes: "
                         f"{before:,.0f} KB before, {after:,.0f} KB after")
    if lines:
        print("\ntargets (medians of this run; ratios are ferry against the peer named):")
        for l in lines:
            print(l)


def main(path):
    cases, data = load(path)
    order = [s for s in ["ferry", "v2ray", "socat"] if any(k[1] == s for k in data)]
    w0, w1, wc = 16, 20, 24
    head = f"{'case':<{w0}}{'metric':<{w1}}" + "".join(f"{s:<{wc}}" for s in order) + "ferry/v2ray  ferry/socat"
    print()
    print(head)
    print("-" * len(head))
    problems = []
    for c in cases:
        mode = next((x["mode"] for s in order for x in data.get((c, s), []) if x), None)
        if not mode:
            continue
        base = c[:-3] if c.endswith(" ed") else c
        first = True
        for name, key, digits, ratios in METRICS[mode]:
            absent = 0 if key == "failures" else None
            st = {s: stat(data.get((c, s), []), key, absent) for s in order}
            if key == "failures" and all(v is None or v[2] == 0 for v in st.values()):
                continue
            if all(v is None for v in st.values()):
                continue
            # Without early data of its own, a peer is compared by its first-message figure.
            other = {s: st[s] or stat(data.get((base, s), []), key, absent) for s in order if s != "ferry"}

            def ratio(peer):
                a, o = st.get("ferry"), other.get(peer)
                return f"{a[0] / o[0]:.2f}x" if a and o and o[0] else "-"

            line = f"{c if first else '':<{w0}}{name:<{w1}}" + "".join(f"{cell(st[s], digits):<{wc}}" for s in order)
            line += f"{ratio('v2ray') if 'v' in ratios else '':<13}{ratio('socat') if 's' in ratios else ''}"
            print(line.rstrip())
            first = False
        for s in order:
            runs = data.get((c, s), [])
            bad = [x for x in runs if not x or not x.get("ok")]
            if bad:
                e = next((x.get("error", "") for x in bad if x), "no output")
                problems.append(f"{c} {s}: {len(bad)} of {len(runs)} runs failed: {e}")
            fails = [x.get("first_failure") for x in runs if x and x.get("failures")]
            if fails:
                problems.append(f"{c} {s}: failed exchanges in {len(fails)} runs, e.g. {fails[0]}")
    print()
    print("Medians (min-max) over the repetitions. MB = 10^6 bytes, GB = 10^9 bytes. CPU = user+system time of")
    print("the server's process tree inside the measured window. '-all': servers and load generator unpinned.")
    print("'ed' rows: the VLESS header as early data; a peer without it is compared by its first-message figure.")
    if any(c.startswith("client") for c in cases):
        print("'client1': one stream down through a SOCKS5 client (ferry's or v2ray's own) and a v2ray node; its")
        print("'server' figures are the client's process.")
    machine(data)
    targets(data)
    if problems:
        print("\nproblems:")
        for p in problems:
            print("  " + p)


if __name__ == "__main__":
    main(sys.argv[1])
