"""Reads bench/results/*.json, prints the tables and draws bench/results/scaling.png.

    python bench/report.py            # everything that has results
    python bench/report.py layer      # one section: layer, e2e, scaling, memory, machine

``bench/run.py`` calls this at the end of a run; it can be rerun on its own at any time.
"""

from __future__ import annotations

import math
import statistics
import sys
from pathlib import Path
from typing import Any

from common import RESULTS, VARIANTS, pyperf_means, read_json, read_windows, write_json

NS = 1e9
US = 1e6


def _fmt(value: float | None, unit: float = NS, digits: int = 0) -> str:
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "-"
    return f"{value * unit:.{digits}f}"


def _ratio(num: float | None, den: float | None) -> float | None:
    if num is None or den is None or den <= 0:
        return None
    return num / den


def _table(headers: list[str], rows: list[list[str]], title: str = "") -> str:
    widths = [max(len(h), *(len(r[i]) for r in rows)) if rows else len(h) for i, h in enumerate(headers)]
    line = "  ".join(h.rjust(w) if i else h.ljust(w) for i, (h, w) in enumerate(zip(headers, widths, strict=True)))
    out = [title] if title else []
    out += [line, "-" * len(line)]
    for row in rows:
        out.append("  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(row, widths, strict=True))))
    return "\n".join(out)


# -- layer cost -----------------------------------------------------------------------------------


def layer_costs(windows_path: Path) -> dict[str, Any]:
    """Per path and operation: baseline, layer costs of a, b, c (ns per call) and the ratios.

    Every window holds a block of the variant (own), of its baseline (base) and, on the error
    path, of the reference failure (ref), timed one after the other. The layer of a window is
    own - base, taken relative to the window's reference (base itself on the hit path, ref - base
    on the error path) so that the drift of the machine's speed between windows cancels, and
    turned back into ns with the mean reference of all windows of that operation.
    """
    windows = read_windows(windows_path)
    grouped: dict[tuple[str, str], dict[str, list[dict[str, Any]]]] = {}
    for name, recs in windows.items():
        kind, op, variant = name.split("/")
        grouped.setdefault((kind, op), {})[variant] = recs
    out: dict[str, Any] = {"hit": {}, "error": {}}
    for (kind, op), by_variant in grouped.items():
        # Used within this iteration only, so the loop variable it reads is the current one.
        def reference(w: dict[str, Any]) -> float:
            return w["base"] if kind == "hit" else w["ref"] - w["base"]  # noqa: B023

        every = [w for recs in by_variant.values() for w in recs]
        ref_mean = statistics.fmean(reference(w) for w in every)
        entry: dict[str, Any] = {
            "baseline": statistics.fmean(w["base"] for w in every),
            "reference": ref_mean,
            "windows": {v: len(r) for v, r in by_variant.items()},
        }
        rel: dict[str, float] = {}
        for variant in VARIANTS:
            recs = by_variant.get(variant)
            if not recs:
                continue
            rels = [(w["own"] - w["base"]) / reference(w) for w in recs]
            mean, se = _mean_se(rels)
            rel[variant] = mean
            entry[f"time_{variant}"] = statistics.fmean(w["own"] for w in recs)
            entry[f"layer_{variant}"] = mean * ref_mean
            entry[f"layer_{variant}_se"] = se * ref_mean
        entry["a_over_b"] = _ratio(rel.get("a"), rel.get("b"))
        entry["a_over_c"] = _ratio(rel.get("a"), rel.get("c"))
        la, lb = rel.get("a"), rel.get("b")
        entry["target"] = layer_target(kind, op)
        entry["target_met"] = la is not None and lb is not None and la <= entry["target"] * lb
        out[kind][op] = entry
    order = list(LAYER_ORDER)
    for kind in ("hit", "error"):
        out[kind] = dict(sorted(out[kind].items(), key=lambda kv: order.index(kv[0]) if kv[0] in order else 99))
    return out


def layer_target(kind: str, op: str) -> float:
    """The largest a/b wanted: 0.40 for one command, 0.60 for 3 items sent one call each, plain's
    own cost for 10 items, and 0.36 on the binding-error path."""
    if kind == "error":
        return 0.36
    return {"_set_list": 0.60, "_pipeline": 0.60, "_set_list10": 1.0, "_pipeline10": 1.0}.get(op, 0.40)


LAYER_ORDER = (
    "_get_engine",
    "_set",
    "_get",
    "_delete",
    "_get_size",
    "_keys",
    "_set_list",
    "_get_list",
    "_set_dict",
    "_get_dict",
    "_pipeline",
    "_set_list10",
    "_pipeline10",
)


def print_layer(costs: dict[str, Any]) -> str:
    sections = []
    titles = (
        ("hit", "hit path (pool registered)", "base = stand-in calls inline"),
        ("error", "binding error path (TypeError)", "base = try/except around a no-op call"),
    )
    for kind, title, base_text in titles:
        rows = []
        for op, e in costs[kind].items():
            row = [op, _fmt(e["baseline"])]
            if kind == "error":
                row.append(_fmt(e["reference"]))
            row += [f"{_fmt(e.get(f'layer_{v}'))}±{_fmt(e.get(f'layer_{v}_se'))}" for v in "abc"] + [
                "-" if e["a_over_b"] is None else f"{e['a_over_b']:.2f}",
                "-" if e["a_over_c"] is None else f"{e['a_over_c']:.2f}",
                f"{e['target']:.2f} {'yes' if e['target_met'] else 'NO'}",
            ]
            rows.append(row)
        headers = (
            ["operation", "base ns"]
            + (["raise ns"] if kind == "error" else [])
            + ["layer a", "layer b", "layer c", "a/b", "a/c", "a/b target"]
        )
        sections.append(
            _table(
                headers,
                rows,
                f"Layer cost per call, {title}: ns, mean±standard error over paired windows "
                f"({base_text}; a = redis_main, b = plain.py, c = plain.py with Cython)",
            )
        )
    sections[-1] += (
        "\n(raise ns: a bare Python method doing `raise TypeError(text)`, caught the same way, "
        "less the no-op call: the scale error-path windows are normalised by)"
    )
    return "\n\n".join(sections)


# -- end to end -----------------------------------------------------------------------------------


def _mean_se(values: list[float]) -> tuple[float, float]:
    mean = statistics.fmean(values)
    se = statistics.stdev(values) / math.sqrt(len(values)) if len(values) > 1 else 0.0
    return mean, se


def _suite_metadata(path: Path) -> dict[str, Any]:
    import pyperf

    benches = pyperf.BenchmarkSuite.load(str(path)).get_benchmarks()
    return dict(benches[0].get_metadata()) if benches else {}


def _pairs(path: Path) -> dict[str, list[float]]:
    """operation -> redis_main / inline ratios of the windows both sides shared (e2e.py)."""
    ratios: dict[str, list[float]] = {}
    for name, recs in read_windows(path).items():
        _, op, who = name.split("/")
        for rec in recs:
            module, inline = (rec["first"], rec["second"]) if who == "redis_main" else (rec["second"], rec["first"])
            if inline > 0:
                ratios.setdefault(op, []).append(module / inline)
    return ratios


def e2e_rows() -> tuple[list[dict[str, Any]], str]:
    rows: list[dict[str, Any]] = []
    for label, stem in (("redis-py without hiredis", "e2e-plain"), ("redis-py with hiredis", "e2e-hiredis")):
        path = RESULTS / f"{stem}.json"
        if not path.exists():
            continue
        means = pyperf_means(path)
        paired = _pairs(RESULTS / f"{stem}-pairs.jsonl")
        hiredis = _suite_metadata(path).get("hiredis")
        if stem == "e2e-hiredis" and hiredis and hiredis != "not installed":
            label = f"redis-py with hiredis {hiredis}"
        ops = sorted({n.split("/")[1] for n in means if n.startswith("e2e/")}, key=_e2e_order)
        for op in ops:
            mod = means.get(f"e2e/{op}/redis_main")
            inl = means.get(f"e2e/{op}/inline")
            if not mod or not inl:
                continue
            ratios = paired.get(op, [])
            ratio, se = _mean_se(ratios) if ratios else (None, None)
            rows.append(
                {
                    "parser": label,
                    "operation": op,
                    "redis_main": mod["mean"],
                    "redis_main_stdev": mod["stdev"],
                    "inline": inl["mean"],
                    "inline_stdev": inl["stdev"],
                    "unpaired_ratio": mod["mean"] / inl["mean"],
                    "paired_ratio": ratio,
                    "paired_ratio_se": se,
                    "paired_windows": len(ratios),
                    "paired_ratio_stdev": statistics.stdev(ratios) if len(ratios) > 1 else None,
                    "within_2pct": ratio is not None and ratio <= 1.02,
                }
            )
    table = _table(
        ["parser", "operation", "redis_main us", "inline redis-py us", "unpaired", "paired ratio", "windows", "<=1.02"],
        [
            [
                r["parser"],
                r["operation"],
                f"{_fmt(r['redis_main'], US, 1)}±{_fmt(r['redis_main_stdev'], US, 1)}",
                f"{_fmt(r['inline'], US, 1)}±{_fmt(r['inline_stdev'], US, 1)}",
                f"{r['unpaired_ratio']:.3f}",
                "-" if r["paired_ratio"] is None else f"{r['paired_ratio']:.4f}±{r['paired_ratio_se']:.4f}",
                str(r["paired_windows"]),
                "yes" if r["within_2pct"] else "NO",
            ]
            for r in rows
        ],
        "End to end against redis-server on 127.0.0.1: time per call in us (pyperf mean±stdev); "
        "ratio = redis_main / inline redis-py,\nunpaired from the two means, paired = mean±se of "
        "the ratios of windows both sides shared",
    )
    return rows, table


def _e2e_order(op: str) -> int:
    order = ["_set", "_get", "_pipeline", "_set_list"]
    return order.index(op) if op in order else len(order)


def print_redis_benchmark() -> str:
    path = RESULTS / "redis-benchmark.json"
    if not path.exists():
        return ""
    data = read_json("redis-benchmark.json")
    rows = [[r["test"], str(r["pipeline"]), f"{r['rps']:.0f}", f"{US / r['rps']:.1f}"] for r in data["runs"]]
    return _table(
        ["command", "pipeline -P", "ops/s", "us/op"],
        rows,
        f"redis-benchmark -c 1 -n {data['requests']} (context: the server alone, C client)",
    )


# -- scaling --------------------------------------------------------------------------------------

SCALING_ORDER = ("_pipeline", "_set_list", "_get_list", "_get_dict", "_keys")


def _fit(points: list[tuple[int, float]]) -> dict[str, float]:
    """Least squares t = fixed + per_element * N, and the log-log exponent."""
    n = len(points)
    xs = [float(x) for x, _ in points]
    ys = [y for _, y in points]
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys, strict=True)) / sxx if sxx else float("nan")
    lx = [math.log(x) for x in xs]
    ly = [math.log(y) for y in ys]
    mlx, mly = sum(lx) / n, sum(ly) / n
    slxx = sum((x - mlx) ** 2 for x in lx)
    exponent = sum((x - mlx) * (y - mly) for x, y in zip(lx, ly, strict=True)) / slxx if slxx else float("nan")
    return {"per_element": slope, "fixed": my - slope * mx, "loglog_exponent": exponent}


def scaling_data() -> dict[str, Any]:
    files = sorted(RESULTS.glob("scaling-*.json"))
    series: dict[str, dict[str, dict[int, dict[str, float]]]] = {}
    for path in files:
        for name, m in pyperf_means(path).items():
            _, op, who, size = name.split("/")
            series.setdefault(op, {}).setdefault(who, {})[int(size)] = m
    out: dict[str, Any] = {}
    for op, by_who in series.items():
        out[op] = {}
        for who, points in by_who.items():
            pts = sorted((n, m["mean"]) for n, m in points.items())
            out[op][who] = {
                "points": [{"n": n, "mean": points[n]["mean"], "stdev": points[n]["stdev"]} for n, _ in pts],
                "fit": _fit(pts) if len(pts) >= 2 else None,
            }
    return out


def print_scaling(data: dict[str, Any]) -> str:
    if not data:
        return ""
    sizes = sorted({p["n"] for op in data.values() for w in op.values() for p in w["points"]})
    rows = []
    for op in (op for op in SCALING_ORDER if op in data):
        for who, s in sorted(data[op].items(), reverse=True):
            by_n = {p["n"]: p["mean"] for p in s["points"]}
            fit = s["fit"] or {}
            rows.append(
                [op, who]
                + [_fmt(by_n.get(n), US, 1) for n in sizes]
                + [
                    _fmt(fit.get("per_element"), NS, 0),
                    f"{fit['loglog_exponent']:.2f}" if fit else "-",
                ]
            )
    return _table(
        ["operation", "who"] + [f"N={n}" for n in sizes] + ["ns/element", "log-log slope"],
        rows,
        "Scaling against redis-server: time per call in us; ns/element = least-squares slope of "
        "t = fixed + N x per-element over all N;\nlog-log slope = exponent of the power-law fit "
        "(1 = linear; below 1 while a fixed cost per call still dominates)",
    )


def plot_scaling(data: dict[str, Any]) -> Path | None:
    if not data:
        return None
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(9, 6.5), dpi=120)
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    for i, op in enumerate(op for op in SCALING_ORDER if op in data):
        for who, style, width in (("redis_main", "-o", 1.4), ("inline", "--x", 0.9)):
            s = data[op].get(who)
            if not s:
                continue
            xs = [p["n"] for p in s["points"]]
            ys = [p["mean"] for p in s["points"]]
            errs = [p["stdev"] for p in s["points"]]
            fit = s["fit"] or {}
            per = fit.get("per_element")
            # (matplotlib leaves out labels that begin with an underscore)
            label = f"{'redis_main' if who == 'redis_main' else 'inline redis-py'} {op}"
            if per is not None:
                label += f": {per * NS:,.0f} ns/element"
            colour = colours[i % len(colours)]
            ax.plot(xs, ys, style, color=colour, label=label, markersize=4, linewidth=width)
            ax.errorbar(xs, ys, yerr=errs, fmt="none", ecolor=colour, capsize=2, linewidth=0.8)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("N (keys, elements or fields)")
    ax.set_ylabel("time per call (s)")
    ax.set_title("redis_main against redis-server on 127.0.0.1")
    ax.grid(True, which="both", linewidth=0.3)
    ax.legend(fontsize=7, loc="upper left")
    fig.tight_layout()
    path = RESULTS / "scaling.png"
    fig.savefig(path)
    plt.close(fig)
    return path


# -- memory and machine ---------------------------------------------------------------------------


def print_memory() -> str:
    path = RESULTS / "memory.json"
    if not path.exists():
        return ""
    runs = read_json("memory.json")["runs"]
    rows = []
    for run in runs:
        rss = [s["maxrss_kib"] for s in run["samples"]]
        blocks = [s["blocks"] for s in run["samples"]]
        rows.append(
            [
                run["call"],
                f"{run['total']:,}",
                f"{rss[0]:,}",
                f"{rss[-1]:,}",
                f"{min(blocks):,}",
                f"{max(blocks):,}",
                f"{run['blocks_growth']:+d}",
                "flat" if run["flat"] else "NOT FLAT",
            ]
        )
    first = runs[0]
    detail = _table(
        ["calls", "peak RSS KiB", "allocated blocks"],
        [[f"{s['calls']:,}", f"{s['maxrss_kib']:,}", f"{s['blocks']:,}"] for s in first["samples"]],
        f"{first['call']}: every {first['every']:,} calls",
    )
    summary = _table(
        [
            "redis_main call (stand-in)",
            "calls",
            "RSS first KiB",
            "RSS last KiB",
            "blocks min",
            "blocks max",
            "blocks last-first",
            "verdict",
        ],
        rows,
        "Memory, sampled every 100,000 calls after gc.collect() (peak RSS from getrusage, sys.getallocatedblocks)",
    )
    return summary + "\n\n" + detail


def print_machine() -> str:
    path = RESULTS / "machine.json"
    if not path.exists():
        return ""
    data = read_json("machine.json")
    return "Machine\n" + "\n".join(f"  {k}: {v}" for k, v in data.items())


def main(argv: list[str]) -> None:
    wanted = set(argv) or {"machine", "layer", "e2e", "scaling", "memory"}
    summary: dict[str, Any] = {}
    parts: list[str] = []
    if "machine" in wanted:
        parts.append(print_machine())
    if "layer" in wanted and (RESULTS / "layer-windows.jsonl").exists():
        costs = layer_costs(RESULTS / "layer-windows.jsonl")
        summary["layer"] = costs
        parts.append(print_layer(costs))
    if "e2e" in wanted:
        rows, table = e2e_rows()
        if rows:
            summary["e2e"] = rows
            parts.append(table)
        parts.append(print_redis_benchmark())
    if "scaling" in wanted:
        data = scaling_data()
        if data:
            summary["scaling"] = data
            parts.append(print_scaling(data))
            png = plot_scaling(data)
            if png:
                parts.append(f"plot: {png}")
    if "memory" in wanted:
        parts.append(print_memory())
    print("\n\n".join(p for p in parts if p))
    if summary:
        write_json("summary.json", summary)


if __name__ == "__main__":
    main(sys.argv[1:])
