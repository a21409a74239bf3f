#!/usr/bin/env python3
"""Turns one benchmark session's raw records into the results: medians over the rounds, the
ratios to nginx and to the epoll and io_uring ceilings, each target met or missed. Prints the table and
writes latest.md, latest.json and throughput.png (requests/s against connections) to OUT.

Usage: report.py --work DIR --out DIR [--meta KEY=VALUE ...]
DIR holds runs.jsonl, memory.jsonl, startup.json and micro.json as scripts/bench.sh wrote them.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys

# The program on its io_uring engine, its route on the epoll engine (io_uring refused) and on
# the Asio engine, nginx, the two ceilings, and the program with io_uring refused linked
# dynamically and statically (the container image's).
SERVERS = ["service", "epoll_engine", "asio", "nginx", "epoll", "uring", "dynamic", "static"]
RATIOS = ["service_per_epoll", "service_per_uring", "service_per_nginx",
          "epoll_engine_per_epoll", "epoll_engine_per_nginx", "asio_per_service",
          "static_per_dynamic"]
KEEPALIVE = [50, 256, 1000]


def load_lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def load_json(path):
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def summarize_load(runs):
    """(server, scenario) -> medians of CPU per request, requests/s and latencies."""
    grouped = {}
    for run in runs:
        grouped.setdefault((run["server"], run["scenario"]), []).append(run)
    summary = {}
    for key, group in grouped.items():
        per_run = []
        for run in group:
            wrk = run["wrk"]
            requests = wrk["requests"]
            seconds = wrk["duration_us"] / 1e6
            errors = sum(wrk["errors"].values())
            per_run.append({
                "cpu_us_per_request": run["cpu_seconds"] * 1e6 / requests if requests else None,
                "requests_per_second": requests / seconds if seconds else None,
                "p50_ms": wrk["latency_us"]["p50"] / 1000,
                "p99_ms": wrk["latency_us"]["p99"] / 1000,
                "errors": errors,
            })
        summary[key] = {
            name: median([r[name] for r in per_run])
            for name in ("cpu_us_per_request", "requests_per_second", "p50_ms", "p99_ms")
        }
        summary[key]["errors"] = sum(r["errors"] for r in per_run)
        summary[key]["rounds"] = per_run
    return summary


def summarize_memory(records):
    grouped = {}
    for record in records:
        grouped.setdefault(record["server"], []).append(record)
    return {
        server: {
            "bytes_per_connection": median([r["bytes_per_connection"] for r in group]),
            "baseline_kib": median([r["baseline_kib"] for r in group]),
            "loaded_kib": median([r["loaded_kib"] for r in group]),
            "connections": min(r["connections"] for r in group),
            "rounds": group,
        }
        for server, group in grouped.items()
    }


def summarize_micro(micro):
    result = {}
    for bench in (micro or {}).get("benchmarks", []):
        if bench.get("run_type", "iteration") != "iteration":
            continue
        depth = 16 if "Pipelined" in bench["name"] else 1
        result[bench["name"]] = {
            "ns_per_request": bench["cpu_time"] / depth,
            "allocs_per_request": bench.get("allocs/req"),
            "reply_bytes": bench.get("reply_bytes"),
        }
    return result


def ratio(a, b):
    return a / b if a is not None and b else None


def fmt(value, digits=2):
    if value is None:
        return "n/a"
    if abs(value) >= 1000:
        return f"{value:,.0f}"
    return f"{value:.{digits}f}"


def fmt_ratio(value):
    return "n/a" if value is None else f"{value:.2f}x"


class Table:
    def __init__(self):
        self.rows = []
        self.targets = []

    def add(self, measure, values, target="", verdict=None, digits=2, met_text=None,
            missed_as=None):
        """met_text, when given, is what the met cell shows (a row that carries two targets);
        missed_as, how the list of missed targets names the row's, where its measure does not
        say what was asked."""
        row = {"measure": measure, "target": target, "met": verdict, "digits": digits,
               "met_text": met_text, "missed_as": missed_as or measure}
        row.update({k: values.get(k) for k in SERVERS})
        s = row["service"]
        row["service_per_epoll"] = ratio(s, row["epoll"])
        row["service_per_uring"] = ratio(s, row["uring"])
        row["service_per_nginx"] = ratio(s, row["nginx"])
        row["epoll_engine_per_epoll"] = ratio(row["epoll_engine"], row["epoll"])
        row["epoll_engine_per_nginx"] = ratio(row["epoll_engine"], row["nginx"])
        row["asio_per_service"] = ratio(row["asio"], s)
        row["static_per_dynamic"] = ratio(row["static"], row["dynamic"])
        self.rows.append(row)
        if verdict is not None:
            self.targets.append(row)

    def markdown(self):
        head = ("| Measure (median) | service | epoll engine | Asio engine | nginx | epoll loop | "
                "io_uring loop | dynamic (epoll) | static (epoll) | service/epoll | "
                "service/io_uring | service/nginx | epoll engine/epoll loop | epoll engine/nginx | "
                "Asio/service | static/dynamic | target | met |")
        lines = [head, "|---|" + "---:|" * (len(SERVERS) + len(RATIOS)) + "---|---|"]
        for r in self.rows:
            met = r["met_text"] or ("" if r["met"] is None else yes_no(r["met"]))
            cells = [fmt(r[k], r["digits"]) for k in SERVERS]
            ratios = [fmt_ratio(r[k]) for k in RATIOS]
            lines.append(f"| {r['measure']} | " + " | ".join(cells + ratios) +
                         f" | {r['target']} | {met} |")
        return "\n".join(lines)


def yes_no(met):
    return "yes" if met else "**NO**"


def at_most(value, limit):
    return None if value is None or limit is None else value <= limit


def extra_target(t, measure, value, reference, factor):
    """A target read off a row already in the table: value <= factor x reference."""
    if value is not None and reference is not None:
        t.targets.append({"measure": measure, "met": value <= factor * reference})


def build_table(load, memory, startup, micro):
    t = Table()

    def values(scenario, name):
        return {s: load.get((s, scenario), {}).get(name) for s in SERVERS}

    for conns in KEEPALIVE:
        scenario = f"keepalive-{conns}"
        cpu = values(scenario, "cpu_us_per_request")
        verdict = None
        if all(cpu[s] is not None for s in ("service", "epoll", "uring")):
            verdict = cpu["service"] <= cpu["epoll"] and cpu["service"] <= 1.1 * cpu["uring"]
        epoll_engine = at_most(cpu["epoll_engine"], cpu["epoll"])
        # Two targets in one row: the met cell names each verdict.
        met_text = None
        if verdict is not None and epoll_engine is not None:
            met_text = f"service {yes_no(verdict)}; epoll engine {yes_no(epoll_engine)}"
        t.add(f"keep-alive GET, {conns} conns: server CPU per request (us)", cpu,
              "service <= 1.0x epoll and <= 1.1x io_uring; epoll engine <= 1.0x epoll", verdict, 3,
              met_text, missed_as=f"keep-alive GET, {conns} conns: service (io_uring) CPU per "
              "request <= 1.0x the epoll loop's and <= 1.1x the io_uring loop's")
        if epoll_engine is not None:
            t.targets.append({"measure": f"keep-alive GET, {conns} conns: epoll engine CPU per "
                              "request <= 1.0x the epoll loop's", "met": epoll_engine})
        extra_target(t, f"keep-alive GET, {conns} conns: service (io_uring) CPU per request <= "
                     "1.0x the io_uring loop's", cpu["service"], cpu["uring"], 1.0)
        extra_target(t, f"keep-alive GET, {conns} conns: epoll engine CPU per request <= 0.85x "
                     "nginx's", cpu["epoll_engine"], cpu["nginx"], 0.85)
        extra_target(t, f"keep-alive GET, {conns} conns: static program CPU per request <= "
                     "1.05x the dynamic program's (both io_uring refused)", cpu["static"],
                     cpu["dynamic"], 1.05)
        t.add(f"keep-alive GET, {conns} conns: requests/s", values(scenario, "requests_per_second"))
        t.add(f"keep-alive GET, {conns} conns: p50 latency (ms)", values(scenario, "p50_ms"))
        p99 = values(scenario, "p99_ms")
        t.add(f"keep-alive GET, {conns} conns: p99 latency (ms)", p99)
        if conns == 1000:
            extra_target(t, "keep-alive GET, 1000 conns: service p99 <= 1.2x the io_uring loop's",
                         p99["service"], p99["uring"], 1.2)
            extra_target(t, "keep-alive GET, 1000 conns: epoll engine p99 <= 1.2x the epoll "
                         "loop's", p99["epoll_engine"], p99["epoll"], 1.2)

    cpu = values("browser", "cpu_us_per_request")
    # A browser's head is some 700 bytes where wrk's is 40: the lead over nginx should hold.
    lead = None
    short = values("keepalive-256", "cpu_us_per_request")
    if all(v is not None for v in (cpu["service"], cpu["nginx"], short["service"], short["nginx"])):
        lead = cpu["service"] / cpu["nginx"] <= short["service"] / short["nginx"]
    t.add("browser-like GET (700-byte head), 256 conns: server CPU per request (us)", cpu,
          "service/nginx <= the same ratio with wrk's head", lead, 3)
    t.add("browser-like GET (700-byte head), 256 conns: requests/s",
          values("browser", "requests_per_second"))

    rps = values("pipelined", "requests_per_second")
    verdict = None
    if all(rps[s] is not None for s in ("service", "epoll", "nginx")):
        verdict = rps["service"] >= 0.75 * rps["epoll"] and rps["service"] >= 5 * rps["nginx"]
    t.add("pipelined GET x16, 50 conns: server CPU per request (us)",
          values("pipelined", "cpu_us_per_request"), digits=3)
    t.add("pipelined GET x16, 50 conns: requests/s", rps, ">= 0.75x epoll and >= 5x nginx",
          verdict)
    if rps["epoll_engine"] is not None and rps["nginx"] is not None:
        t.targets.append({"measure": "pipelined GET x16: epoll engine requests/s >= 5x nginx's",
                          "met": rps["epoll_engine"] >= 5 * rps["nginx"]})

    cpu = values("close", "cpu_us_per_request")
    t.add("new connection per request, 50 conns: server CPU per request (us)", cpu,
          "<= 0.95x nginx", at_most(cpu["service"], None if cpu["nginx"] is None
                                    else 0.95 * cpu["nginx"]), 3)
    extra_target(t, "new connection per request: epoll engine CPU per request <= 0.9x nginx's",
                 cpu["epoll_engine"], cpu["nginx"], 0.9)
    for name, engine, loop in (("service (io_uring)", "service", "uring"),
                               ("epoll engine", "epoll_engine", "epoll")):
        extra_target(t, f"new connection per request: {name} CPU per request <= 1.1x the "
                     f"{'io_uring' if loop == 'uring' else 'epoll'} loop's", cpu[engine], cpu[loop],
                     1.1)
        extra_target(t, f"new connection per request: {name} CPU per request <= 0.8x nginx's",
                     cpu[engine], cpu["nginx"], 0.8)
    # The same program, io_uring refused, in two places: beside the others on a port of its own,
    # and on 8080 taking turns with the service. Compared where the two were measured in turns,
    # seconds apart; the rows above took them minutes apart.
    twin = values("close-twin", "cpu_us_per_request")
    t.add("new connection per request, the same program in two places measured in turns: "
          "server CPU per request (us)", twin, "epoll engine within 5% of dynamic",
          None if twin["epoll_engine"] is None or twin["dynamic"] is None
          else abs(twin["epoll_engine"] / twin["dynamic"] - 1) <= 0.05, 3)
    t.add("new connection per request, 50 conns: requests/s", values("close", "requests_per_second"))
    t.add("new connection per request, 50 conns: p99 latency (ms)", values("close", "p99_ms"))

    count = min((m["connections"] for m in memory.values()), default=0)
    total = {s: memory.get(s, {}).get("loaded_kib") for s in SERVERS}
    t.add(f"{count:,} idle keep-alive conns: RSS in total, all processes (KiB)", total, digits=0)
    per_conn = {s: memory.get(s, {}).get("bytes_per_connection") for s in SERVERS}
    verdict = at_most(per_conn["service"], 256)
    epoll_engine = at_most(per_conn["epoll_engine"], 256)
    t.add(f"{count:,} idle keep-alive conns: RSS above baseline per connection (bytes)", per_conn,
          "service and epoll engine <= 256", verdict, 0,
          None if verdict is None or epoll_engine is None
          else f"service {yes_no(verdict)}; epoll engine {yes_no(epoll_engine)}")
    if epoll_engine is not None:
        t.targets.append({"measure": f"{count:,} idle keep-alive conns: epoll engine RSS above "
                          "baseline per connection <= 256 bytes", "met": epoll_engine})
    t.add("RSS baseline before those connections (KiB)",
          {s: memory.get(s, {}).get("baseline_kib") for s in SERVERS}, digits=0)

    if startup:
        t.add("start-up: spawn to first 302 (ms; epoll loop = same clock on it)",
              {"service": startup["median_ms"], "epoll": startup.get("floor_median_ms")},
              "< 10", startup["median_ms"] < 10)
    for name, label in (("BM_KeepAliveGet", "one GET"), ("BM_PipelinedGets16", "16 pipelined"),
                        ("BM_BrowserGet", "one browser-like GET")):
        if name not in micro:
            continue
        m = micro[name]
        t.add(f"request path without sockets, {label}: CPU per request (ns)",
              {"service": m["ns_per_request"]}, digits=0)
        t.add(f"request path without sockets, {label}: heap allocations per request",
              {"service": m["allocs_per_request"]}, "0", m["allocs_per_request"] == 0, 3)
    return t


def plot(load, out_dir):
    data = os.path.join(out_dir, "throughput.dat")
    with open(data, "w") as f:
        f.write("# connections " + " ".join(SERVERS) + "  (keep-alive GET requests/s, medians)\n")
        for conns in KEEPALIVE:
            row = [load.get((s, f"keepalive-{conns}"), {}).get("requests_per_second") for s in SERVERS]
            f.write(f"{conns} " + " ".join("NaN" if v is None else f"{v:.0f}" for v in row) + "\n")
    if not shutil.which("gnuplot"):
        return "gnuplot not found: no plot"
    script = f"""
set terminal pngcairo size 900,560 font "DejaVu Sans,11"
set output "{os.path.join(out_dir, 'throughput.png')}"
set title "Keep-alive GET of the short link, server pinned to one CPU"
set xlabel "concurrent connections"
set ylabel "requests/s (median)"
set logscale x
set xtics ("50" 50, "256" 256, "1000" 1000)
set xrange [40:1250]
set yrange [0:*]
set format y "%.0f"
set key bottom right
set grid
plot "{data}" using 1:2 with linespoints lw 2 pt 7 title "service (io_uring engine)", \\
     "{data}" using 1:3 with linespoints lw 2 pt 13 title "service (epoll engine)", \\
     "{data}" using 1:4 with linespoints lw 2 pt 6 title "service (Asio engine)", \\
     "{data}" using 1:5 with linespoints lw 2 pt 5 title "nginx (return 302)", \\
     "{data}" using 1:6 with linespoints lw 2 pt 9 title "raw epoll loop", \\
     "{data}" using 1:7 with linespoints lw 2 pt 11 title "raw io_uring loop"
"""
    done = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    os.remove(data)
    return done.stderr.strip() or None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--meta", action="append", default=[], help="KEY=VALUE for the record")
    args = parser.parse_args()
    meta = dict(item.split("=", 1) for item in args.meta)

    runs = load_lines(os.path.join(args.work, "runs.jsonl"))
    load = summarize_load(runs)
    memory = summarize_memory(load_lines(os.path.join(args.work, "memory.jsonl")))
    startup = load_json(os.path.join(args.work, "startup.json"))
    micro = summarize_micro(load_json(os.path.join(args.work, "micro.json")))
    table = build_table(load, memory, startup, micro)
    os.makedirs(args.out, exist_ok=True)
    plot_problem = plot(load, args.out)

    notes = []
    for (server, scenario), s in sorted(load.items()):
        if s["errors"]:
            notes.append(f"{server} {scenario}: wrk counted {s['errors']} socket/status errors")
    for server, m in memory.items():
        bad = sum(r.get("not_302", 0) for r in m["rounds"])
        if bad:
            notes.append(f"{server} idle test: {bad} replies were not 302")
    if plot_problem:
        notes.append(f"plot: {plot_problem}")
    missed = [r.get("missed_as", r["measure"]) for r in table.targets if r["met"] is False]

    settings = ", ".join(f"{k}={v}" for k, v in meta.items())
    md = [
        "# Benchmark results",
        "",
        f"Settings: {settings}." if settings else "",
        "",
        "service = the real program on :8080 (its io_uring engine); epoll engine = its "
        "route on the epoll engine (cmd/engine_server epoll, on a port of its own) with "
        "io_uring refused by bench/seccomp_launcher; Asio engine = its route on the Asio "
        "engine (cmd/engine_server asio); nginx = `return 302` with the "
        "same Location; epoll loop and io_uring loop = bench/raw_epoll_server (under the "
        "same filter as the epoll engine) and bench/raw_uring_server replaying the service's "
        "exact 302 bytes; dynamic and static = "
        "the program with io_uring refused, linked dynamically and statically (the container "
        "image's), taking turns with the service on :8080. Each server "
        "is pinned to CPU 0 and the client to CPU 1. CPU per request is the server's "
        "utime+stime over requests completed, all its processes included. Medians over the "
        "rounds; each scenario runs on every server in turn.",
        "",
        table.markdown(),
        "",
        f"Targets missed: {len(missed)} of {len(table.targets)}" +
        ("." if not missed else ": " + "; ".join(missed) + "."),
    ]
    if notes:
        md += ["", "Notes:", *[f"- {n}" for n in notes]]
    md += ["", "![requests/s against connections](throughput.png)", ""]
    text = "\n".join(md)
    with open(os.path.join(args.out, "latest.md"), "w") as f:
        f.write(text)

    record = {
        "meta": meta,
        "table": [{k: v for k, v in r.items() if k not in ("digits", "met_text", "missed_as")}
                  for r in table.rows],
        "load": {f"{s}/{sc}": v for (s, sc), v in sorted(load.items())},
        "memory": memory,
        "startup": startup,
        "request_path": micro,
        "targets_missed": missed,
        "notes": notes,
    }
    with open(os.path.join(args.out, "latest.json"), "w") as f:
        json.dump(record, f, indent=2)
        f.write("\n")
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
