#!/usr/bin/env python3
"""Reads the results that scripts/bench gathered in one directory and prints one table.

Google Benchmark's JSON files give each benchmark's real time per iteration in its fastest
repetition (on a shared host the run least disturbed by other load; figure and floor are
taken alike), CPU time for the single-threaded Paillier and proof benchmarks; daemon.json (bench/daemon_bench) and
cosign_latency.json (bench/cosign_latency_bench) list their figures with their floors;
api.log is the text of bench/api_bench.sh. Each row: the figure, its floor from the same run,
the ratio figure/floor, and the goal with met or missed.
"""

import json
import os
import re
import statistics
import sys

out = sys.argv[1]


def load(name):
    path = os.path.join(out, name + ".json")
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def base_name(run_name):
    """BM_X/1000/iterations:1/repeats:5/real_time (or manual_time) -> BM_X/1000"""
    parts = [p for p in run_name.split("/")
             if not re.match(r"(iterations|repeats|min_time|threads):|real_time$|manual_time$", p)]
    return "/".join(parts)


class Results:
    """Fastest real time (ns) and median counters of each benchmark in one JSON file."""

    SCALE = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}

    def __init__(self, name):
        self.times, self.cpu_times, self.counters = {}, {}, {}
        doc = load(name)
        if doc is None:
            return
        runs = {}
        for b in doc.get("benchmarks", []):
            if b.get("run_type") != "iteration" or b.get("error_occurred"):
                continue
            runs.setdefault(base_name(b["run_name"]), []).append(b)
        skip = {"name", "family_index", "per_family_instance_index", "run_name", "run_type",
                "repetitions", "repetition_index", "threads", "iterations", "real_time",
                "cpu_time", "time_unit"}
        for key, bs in runs.items():
            self.times[key] = min(b["real_time"] * self.SCALE[b["time_unit"]] for b in bs)
            self.cpu_times[key] = min(b["cpu_time"] * self.SCALE[b["time_unit"]] for b in bs)
            counters = {}
            for b in bs:
                for k, v in b.items():
                    if k not in skip and isinstance(v, (int, float)):
                        counters.setdefault(k, []).append(v)
            self.counters[key] = {k: statistics.median(v) for k, v in counters.items()}

    def time(self, key):
        return self.times.get(key)

    def cpu_time(self, key):
        return self.cpu_times.get(key)

    def counter(self, key, name):
        return self.counters.get(key, {}).get(name)


rows = []  # (section, figure, value text, floor text, ratio, goal text, verdict)


def fmt(v, unit):
    if v is None:
        return "-"
    if abs(v) >= 1000:
        return f"{v:,.0f} {unit}"
    if abs(v) >= 10:
        return f"{v:.1f} {unit}"
    return f"{v:.3g} {unit}"


def judge(value, op, goal):
    if goal is None or value is None:
        return "", ""
    met = {"<": value < goal, "<=": value <= goal, ">=": value >= goal, ">": value > goal}[op]
    return f"{op} {goal:g}", "met" if met else "MISSED"


def add(section, figure, value, floor, unit, ratio_op=None, ratio_goal=None,
        value_op=None, value_goal=None):
    """A row whose goal is on the ratio (ratio_op/ratio_goal) or on the value itself."""
    ratio = value / floor if value is not None and floor else None
    if value_goal is not None:
        goal, verdict = judge(value, value_op, value_goal)
        goal = f"{goal} {unit}"
    else:
        goal, verdict = judge(ratio, ratio_op, ratio_goal)
        if goal:
            goal = "ratio " + goal
    if value is None:
        verdict = "no result"
    rows.append((section, figure, fmt(value, unit), fmt(floor, unit),
                 "-" if ratio is None else f"{ratio:.3f}", goal, verdict))


def us(ns):
    return None if ns is None else ns / 1e3


# Keccak-256 against OpenSSL's SHA3-256: time per call. At the small sizes the per-call cost is
# most of it, so the floor there is the stricter one, an EVP context reused for every call; at
# 1 MiB the sponge is all of it and the one-shot digest serves.
k = Results("keccak")
for size, label, floor, goal in ((64, "64 B", "Reused", 1.0), (160, "160 B", "Reused", 1.0),
                                 (1 << 20, "1 MiB", "", 1 / 0.75)):
    add("keccak", f"Keccak256 {label} vs SHA3-256" + (" (reused context)" if floor else ""),
        us(k.time(f"BM_Keccak256/{size}")), us(k.time(f"BM_OpenSSLSha3_256{floor}/{size}")),
        "us", "<=", round(goal, 3))

s = Results("signer")
add("signer", "SignDeposit vs bare recoverable sign", us(s.time("BM_SignDeposit")),
    us(s.time("BM_BareSignRecoverable")), "us", "<=", 1.05)

r = Results("relay")
add("relay", "mintDeposit tx built+signed vs bare sign", us(r.time("BM_MintDepositTx")),
    us(r.time("BM_BareSignRecoverable")), "us", "<=", 1.25)

b = Results("bls")
add("bls", "BLS share sign vs blst bare sign", us(b.time("BM_ShareSign")),
    us(b.time("BM_BlstBareSign")), "us")
for n in (1, 3, 10):
    add("bls", f"aggregate {n} shares vs blst weighted sum", us(b.time(f"BM_Aggregate/{n}")),
        us(b.time(f"BM_BlstBareWeightedSum/{n}")), "us")


# Paillier and the modulus, parameter and Schnorr proofs: each benchmark times its floor (bare
# BN_mod_exp_mont_consttime at the operation's sizes, as many as it needs, or libsecp256k1's own
# k*G, and k*P to verify) in CPU time just before and after the operation and reports the ratio
# as vs_floor; the figure is its fastest CPU time, the floor shown that over the ratio.
p = Results("paillier")
for name, label, unit, scale in (
        ("BM_Encrypt", "Paillier encrypt (r^N mod N^2)", "ms", 1e6),
        ("BM_EncryptByFactors", "Paillier encrypt by CRT (2 mod p^2)", "ms", 1e6),
        ("BM_Decrypt", "Paillier decrypt by CRT (2 mod p^2)", "ms", 1e6),
        ("BM_ProveMod", "Pi^mod prove (4 x 128 mod p)", "ms", 1e6),
        ("BM_VerifyMod", "Pi^mod verify (129 mod N)", "ms", 1e6),
        ("BM_ProvePrm", "Pi^prm prove (2 x 128 mod p)", "ms", 1e6),
        ("BM_VerifyPrm", "Pi^prm verify (128 mod N)", "ms", 1e6),
        ("BM_ProveSch", "Pi^sch prove vs k*G", "us", 1e3),
        ("BM_VerifySch", "Pi^sch verify vs k*G + k*P", "us", 1e3)):
    t, ratio = p.cpu_time(name), p.counter(name, "vs_floor")
    value = None if t is None else t / scale
    add("paillier", label, value, value / ratio if value is not None and ratio else None, unit,
        "<=", 1.2)

# The range proofs against their floors, benchmarks of their own in the same run, in CPU time:
# single-threaded work of tens of milliseconds, whose wall time on a shared host is mostly the
# other load's.
z = Results("zk_proofs")
for proof, label in (("Enc", "Pi^enc"), ("LogStar", "Pi^log*"), ("AffG", "Pi^aff-g"),
                     ("Fac", "Pi^fac")):
    for side in ("Prove", "Verify"):
        t, f = z.cpu_time(f"BM_{proof}{side}"), z.cpu_time(f"BM_{proof}{side}Floor")
        add("zk", f"{label} {side.lower()} vs its exponentiations",
            None if t is None else t / 1e6, None if f is None else f / 1e6, "ms", "<=", 1.2)


def rate(ns, per):
    return None if not ns else per * 1e9 / ns


def own_per_block(plugin, floor):
    return 1e6 / plugin - 1e6 / floor if plugin and floor else None


# The 90 % goal leaves the service about 15 us of its own per block on a loopback round trip of
# about 160 us; on a faster round trip the ratio is harsher. Across CPUs the round trip swings
# too much to subtract, so the service's own time is taken from the run on one CPU.
c = Results("opnet_catchup")
plugin, floor = rate(c.time("BM_OPNETCatchUp"), 10000), rate(c.time("BM_BareCurlFloor"), 10000)
add("catch-up", "OP_NET scan of 10,000 blocks vs bare libcurl", plugin, floor, "blocks/s", ">=",
    0.90)
add("catch-up", "same requests through the HTTP client", rate(c.time("BM_HttpClientLoop"), 10000),
    floor, "blocks/s")

c1 = Results("opnet_catchup_1cpu")
plugin1, floor1 = rate(c1.time("BM_OPNETCatchUp"), 10000), rate(c1.time("BM_BareCurlFloor"), 10000)
add("catch-up", "the same on one CPU (node and scan share it)", plugin1, floor1, "blocks/s")
add("catch-up", "same requests through the HTTP client, one CPU",
    rate(c1.time("BM_HttpClientLoop"), 10000), floor1, "blocks/s")
add("catch-up", "service's own time per block, on one CPU", own_per_block(plugin1, floor1), None,
    "us", value_op="<=", value_goal=15)

# Two of three endpoints asked at once against the plugin over one of them, each its own node.
q = Results("quorum_catchup")
add("quorum", "10,000 blocks, quorum 2 of 3 vs one endpoint",
    rate(q.time("BM_QuorumTwoOfThree"), 10000), rate(q.time("BM_OneEndpoint"), 10000),
    "blocks/s", ">=", 0.90)

g = Results("catchup_growth")
per_block = {}
for n in (1000, 10000, 100000):
    t, f = g.time(f"BM_OPNETCatchUp/{n}"), g.time(f"BM_BareCurlFloor/{n}")
    per_block[n] = (None if t is None else t / n / 1e3, None if f is None else f / n / 1e3)
    add("growth", f"{n:,} blocks behind: time per block", *per_block[n], "us")
(a1, f1), (a3, f3) = per_block[1000], per_block[100000]
if None not in (a1, f1, a3, f3):
    # Flat means the per-block cost at 100,000 blocks, over its floor, is that at 1,000.
    add("growth", "per-block cost over floor: at 100,000 vs at 1,000", a3 / f3, a1 / f1, "x",
        "<=", 1.10)
for n in (1000, 10000, 100000):
    # One byte kept per block would show as 100,000 B at the longest distance.
    add("growth", f"{n:,} blocks behind: heap kept after the poll",
        g.counter(f"BM_OPNETCatchUp/{n}", "kept_bytes"), None, "B", value_op="<=",
        value_goal=16384)

# One poll cycle catching up 10,000 blocks with 1,000 deposits, with and without -state-dir.
dc = Results("durable_catchup")
scan, plain, durable = (dc.time("BM_ScanOnly"), dc.time("BM_CatchUp/state:0"),
                        dc.time("BM_CatchUp/state:1"))
add("durable", "catch-up with 1,000 deposits, with the state vs without",
    rate(durable, 10000), rate(plain, 10000), "blocks/s", ">=", 0.90)
own = None if None in (scan, durable) else (durable - scan) / 1000 / 1e6
add("durable", "own time per deposit with the state (scan excluded)", own, None, "ms",
    value_op="<", value_goal=2)
state_only = dc.time("BM_StateOnly")
add("durable", "the state's work alone per deposit",
    None if state_only is None else state_only / 1000 / 1e6, None, "ms")
# One deposit a poll against a ledger of 10^5 entries (the latency from the answer that showed
# it confirmed to its eth_sendRawTransaction, and the whole poll), beside the bare SQLite
# commits a deposit makes on the same disk: admission with the position, send, receipt.
dd = Results("durable_deposit")
lat0, lat1 = dd.time("BM_Deposit/state:0"), dd.time("BM_Deposit/state:1")
poll0, poll1 = (dd.counter("BM_Deposit/state:0", "poll_ms"),
                dd.counter("BM_Deposit/state:1", "poll_ms"))
commits = dd.time("BM_BareCommits")
add("durable", "one deposit a poll at 10^5 entries: latency with the state vs without",
    None if lat1 is None else lat1 / 1e6, None if lat0 is None else lat0 / 1e6, "ms")
add("durable", "the state's own time per deposit vs 3 bare commits (WAL, FULL)",
    None if None in (poll0, poll1) else poll1 - poll0,
    None if commits is None else commits / 1e6, "ms", "<=", 1.2)

# The state's work of a poll cycle at 10^6 ledger entries beside 10^3, in CPU time.
lg = Results("ledger_growth")
for bm, label in (("BM_Deposit", "a deposit's state work"), ("BM_IdlePoll", "an idle poll's")):
    for waiting in (0, 10):
        big = lg.cpu_time(f"{bm}/entries:1000000/outstanding:{waiting}")
        small = lg.cpu_time(f"{bm}/entries:1000/outstanding:{waiting}")
        add("ledger", f"{label}, {waiting} outstanding, at 10^6 entries vs 10^3",
            None if big is None else big / 1e6, None if small is None else small / 1e6, "ms",
            "<=", 1.2)

# The catch-up over a slow link: the node answers each request after 20 ms (1 ms for the long
# scan); N requests in flight beside a bare libcurl multi loop with as many in flight.
cc = Results("catchup_concurrency")
for delay, blocks in ((20, 2000), (1, 10000)):
    for n in (1, 16, 64):
        add(f"in flight, {delay} ms",
            f"{blocks:,} blocks, N = {n} vs bare multi loop",
            rate(cc.time(f"BM_OPNETCatchUp/{n}/{delay}"), blocks),
            rate(cc.time(f"BM_BareMultiFloor/{n}/{delay}"), blocks), "blocks/s",
            ">=" if delay == 20 else None, 0.90 if delay == 20 else None)
one, sixteen = rate(cc.time("BM_OPNETCatchUp/1/20"), 2000), rate(cc.time("BM_OPNETCatchUp/16/20"), 2000)
add("in flight, 20 ms", "rate at N = 16 over N = 1", sixteen / one if one and sixteen else None,
    None, "x", value_op=">=", value_goal=12)
rss = [cc.counter(f"BM_OPNETCatchUp/{n}/20", "peak_rss_MiB") for n in (1, 16, 64)]
rss_floor = [cc.counter(f"BM_BareMultiFloor/{n}/20", "peak_rss_MiB") for n in (1, 16, 64)]
if None not in rss + rss_floor:
    rows.append(("in flight, 20 ms", "peak RSS of a scan at N = 1 / 16 / 64",
                 " / ".join(f"{v:.1f}" for v in rss) + " MiB",
                 " / ".join(f"{v:.1f}" for v in rss_floor) + " MiB", "-", "", ""))
# Flat: the peak at 64 in flight within 10 % of the peak at 1.
add("in flight, 20 ms", "peak RSS at N = 64 over N = 1", rss[2], rss[0], "MiB", "<=", 1.10)

# The tenant API against nginx: bench/api_bench.sh prints "  <name>  <rate> req/s   p99 <t>".
api = {}
try:
    with open(os.path.join(out, "api.log")) as f:
        for line in f:
            m = re.match(r"\s+(nginx|api)\s+([\d.]+) req/s\s+p99 (\S+)", line)
            if m:
                api[m.group(1)] = (float(m.group(2)), m.group(3))
except OSError:
    pass
add("api", "GET /v1/config req/s vs nginx", api.get("api", (None,))[0],
    api.get("nginx", (None,))[0], "req/s", ">=", 0.70)
if "api" in api and "nginx" in api:
    rows.append(("api", "GET /v1/config p99 latency (api / nginx)", api["api"][1],
                 api["nginx"][1], "-", "", ""))

notes = []
for area, name, bench in (("service", "daemon", "daemon_bench"),
                          ("cosign", "cosign_latency", "cosign_latency_bench"),
                          ("listener", "listener_flood", "listener_flood_bench")):
    d = load(name) or {"figures": []}
    for fig in d["figures"]:
        add(area, fig["name"], fig["value"], fig["floor"], fig["unit"],
            value_op=fig["goal_op"] or None, value_goal=fig["goal"])
    notes += [f"{fig['name']}: {fig['note']}" for fig in d["figures"] if fig.get("note")]
    if not d["figures"]:
        add(area, f"the built service ({bench})", None, None, "")

headers = ("area", "figure", "value", "floor", "ratio", "goal", "verdict")
widths = [max(len(str(row[i])) for row in rows + [headers]) for i in range(len(headers))]
line = "  ".join(f"{{:<{w}}}" if i < 2 or i >= 5 else f"{{:>{w}}}" for i, w in enumerate(widths))
print(line.format(*headers))
print("  ".join("-" * w for w in widths))
for row in rows:
    print(line.format(*row))
missed = sum(1 for row in rows if row[6] in ("MISSED", "no result"))
if notes:
    print("\nNotes on the service and co-signing rows:")
    for n in notes:
        print("  " + n)
print(f"\n{sum(1 for row in rows if row[6] == 'met')} goals met, {missed} missed or without a result.")
