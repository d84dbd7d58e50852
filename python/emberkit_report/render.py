"""The report's files: summary.json, index.html and the PNG plots, and the closing lines on the console."""

from __future__ import annotations

import html
import json
import math
import time
from pathlib import Path
from typing import Any, Dict, List, Sequence, Tuple

from .progress import Progress
from .steps import GROUP_METRICS, MAX_CATEGORIES, OTHER, Report

PLOTTED_HISTOGRAMS = 4
MODEL_TITLES = {"scikit-learn": "scikit-learn model", "precalculated": "precalculated predictions"}


def write_report(report: Report, progress: Progress, staging: Path, spark_where: str) -> None:
    plots = draw_plots(report, staging)
    summary = {
        "periods": report.periods,
        "profile": report.profile,
        "integrity": report.integrity,
        "drift": report.drift,
        "drift_histograms": report.drift_histograms,
        "fairness": report.fairness,
        "fairness_setup": report.fairness_setup,
        "steps": [
            {"step": s.title, "seconds": round(s.seconds, 3), "spark_jobs": s.spark_jobs} for s in progress.steps
        ],
        "spark": spark_where,
    }
    (staging / "summary.json").write_text(json.dumps(json_safe(summary), indent=2, allow_nan=False) + "\n")
    (staging / "index.html").write_text(render_html(report, plots, progress))


def json_safe(value: Any) -> Any:
    """Plain JSON values: NaN and infinities become null, NumPy and dates become numbers or text."""
    if isinstance(value, dict):
        return {str(k): json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_safe(v) for v in value]
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, int):
        return value
    if hasattr(value, "item") and not hasattr(value, "__len__"):  # NumPy scalars
        return json_safe(value.item())
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    return str(value)


# ------------------------------------------------------------------------ plots


def draw_plots(report: Report, staging: Path) -> Dict[str, str]:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    plots = {}
    ranked = [d for d in report.drift if d["psi"] is not None]
    if ranked:
        fig, ax = plt.subplots(figsize=(8, 0.35 * len(ranked) + 1.2))
        names = [d["feature"] + (" (target)" if d["role"] == "target" else "") for d in ranked][::-1]
        values = [d["psi"] for d in ranked][::-1]
        colors = ["#c0392b" if v >= 0.25 else "#e67e22" if v >= 0.1 else "#2e86c1" for v in values]
        ax.barh(names, values, color=colors)
        for threshold in (0.1, 0.25):
            ax.axvline(threshold, color="grey", linestyle="--", linewidth=0.8)
        ax.set_xlabel("population stability index (new vs expected period)")
        ax.set_title("Drift per feature")
        fig.tight_layout()
        fig.savefig(staging / "drift_psi.png", dpi=110)
        plt.close(fig)
        plots["drift_psi"] = "drift_psi.png"

    for kind, key, title in [
        ("continuous", "drift_histograms", "Most drifted continuous features: shares of rows per bin"),
        ("categorical", "drift_categories", "Most drifted categorical features: shares of rows per category"),
    ]:
        top = [
            d["feature"]
            for d in report.drift
            if d["feature"] in report.drift_histograms and report.drift_histograms[d["feature"]]["kind"] == kind
        ][:PLOTTED_HISTOGRAMS]
        if top:
            draw_histograms(plt, report, top, title, staging / f"{key}.png")
            plots[key] = f"{key}.png"

    models = report.fairness_setup.get("models") or []
    per_group = [
        r
        for r in report.fairness
        if models and r["model"] == models[0] and r["group"] != "difference" and r["value"] is not None
    ]
    if per_group:
        metrics = [m for m in GROUP_METRICS if any(r["metric"] == m for r in per_group)]
        groups = list(dict.fromkeys(r["group"] for r in per_group))
        protected = report.fairness_setup.get("protected", "")
        fig, ax = plt.subplots(figsize=(9, 3.8))
        width = 0.8 / len(groups)
        for index, group in enumerate(groups):
            values = [
                next((r["value"] for r in per_group if r["metric"] == m and r["group"] == group), math.nan)
                for m in metrics
            ]
            offset = (index - (len(groups) - 1) / 2) * width
            ax.bar([i + offset for i in range(len(metrics))], values, width=width, label=f"{protected} = {group}")
        ax.set_xticks(range(len(metrics)))
        ax.set_xticklabels(metrics, rotation=25, ha="right")
        ax.set_ylim(0, 1.2)
        ax.set_ylabel("value")
        title = MODEL_TITLES.get(models[0], models[0])
        ax.set_title(f"{title[:1].upper()}{title[1:]}: metric values per group")
        ax.legend(fontsize=8, loc="upper center", ncol=2)
        fig.tight_layout()
        fig.savefig(staging / "fairness.png", dpi=110)
        plt.close(fig)
        plots["fairness"] = "fairness.png"
    return plots


def draw_histograms(plt: Any, report: Report, names: Sequence[str], title: str, path: Path) -> None:
    expected_label, new_label = report.periods["expected_label"], report.periods["new_label"]
    columns = min(2, len(names))
    rows = (len(names) + columns - 1) // columns
    fig, axes = plt.subplots(rows, columns, figsize=(6 * columns, 3.6 * rows), squeeze=False)
    for ax, name in zip(axes.flat, names):
        hist = report.drift_histograms[name]
        labels, expected, new = histogram_bars(hist)
        positions = range(len(expected))
        ax.bar([p - 0.2 for p in positions], expected, width=0.4, label=f"expected ({expected_label})")
        ax.bar([p + 0.2 for p in positions], new, width=0.4, label=f"new ({new_label})")
        if hist["kind"] == "continuous":
            # Decile bins differ in width: one bar per bin, the edges as labels.
            ax.set_xticks([p - 0.5 for p in range(len(labels))])
            ax.set_xticklabels(labels, rotation=45, fontsize=7)
        else:
            ax.set_xticks(list(positions))
            ax.set_xticklabels(labels, rotation=45, ha="right", fontsize=7)
        ax.set_ylim(0, 1.3 * max(expected + new + [0.01]))
        ax.set_title(name)
        ax.set_ylabel("share of rows")
        ax.legend(fontsize=8, loc="upper center", ncol=2)
    for ax in list(axes.flat)[len(names) :]:
        ax.axis("off")
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def histogram_bars(hist: Dict[str, Any]) -> Tuple[List[str], List[float], List[float]]:
    """Tick labels and bar heights: edges for continuous bins; for categories at most
    MAX_CATEGORIES of them, the rest as OTHER, then the missing values when there are any."""
    expected, new = list(hist["expected"]), list(hist["new"])
    if hist["kind"] == "continuous":
        return [f"{edge:.4g}" for edge in hist["bins"]], expected, new
    labels = [short_label(b) for b in hist["bins"]]
    if len(labels) > MAX_CATEGORIES + 1 or (len(labels) > MAX_CATEGORIES and labels[-1] != OTHER):
        # More categories than a plot can show: the least frequent ones are lumped.
        keep = MAX_CATEGORIES
        labels = labels[:keep] + [OTHER]
        expected = expected[:keep] + [sum(expected[keep:])]
        new = new[:keep] + [sum(new[keep:])]
    if hist.get("expected_missing", 0) > 0 or hist.get("new_missing", 0) > 0:
        labels.append("(missing)")
        expected.append(hist.get("expected_missing", 0.0))
        new.append(hist.get("new_missing", 0.0))
    return labels, expected, new


def short_label(value: Any) -> str:
    text = str(value)
    return text if len(text) <= 24 else text[:23] + "…"


# ------------------------------------------------------------------------- html


def fmt(value: Any, digits: int = 4) -> str:
    if value is None:
        return "–"
    if isinstance(value, float):
        if math.isnan(value):
            return "NaN"
        if value != 0 and (abs(value) < 10**-digits or abs(value) >= 10**7):
            return f"{value:.{digits}g}"
        return f"{value:.{digits}f}".rstrip("0").rstrip(".") if "." in f"{value:.{digits}f}" else f"{value}"
    if hasattr(value, "item") and not hasattr(value, "__len__"):
        return fmt(value.item(), digits)
    return str(value)


def table(headers: Sequence[str], rows: Sequence[Sequence[Any]]) -> str:
    head = "".join(f"<th>{html.escape(h)}</th>" for h in headers)
    body = "".join("<tr>" + "".join(f"<td>{html.escape(fmt(c))}</td>" for c in row) + "</tr>" for row in rows)
    return f"<table><thead><tr>{head}</tr></thead><tbody>{body}</tbody></table>"


def render_html(report: Report, plots: Dict[str, str], progress: Progress) -> str:
    def image(key: str, alt: str) -> str:
        return f'<img src="{html.escape(plots[key])}" alt="{html.escape(alt)}">' if key in plots else ""

    def text(value: Any) -> str:
        return html.escape(str(value))

    periods = report.periods
    parts = [
        "<!DOCTYPE html><html><head><meta charset='utf-8'><title>Data-quality, drift and fairness report</title>",
        "<style>body{font-family:sans-serif;max-width:1100px;margin:2em auto;color:#222}"
        "table{border-collapse:collapse;margin:0.5em 0 1.5em}td,th{border:1px solid #ccc;padding:3px 8px;"
        "text-align:right;font-size:90%}th{background:#f0f0f0}td:first-child{text-align:left}"
        "img{max-width:100%;display:block;margin:0.5em 0}</style></head><body>",
        "<h1>Data-quality, drift and fairness report</h1>",
        f"<p>{text(periods.get('description'))}: "
        f"expected period {text(periods.get('expected_label'))} "
        f"({fmt(periods.get('expected_rows'))} rows), new period "
        f"{text(periods.get('new_label'))} ({fmt(periods.get('new_rows'))} rows); "
        f"target {text(periods.get('target'))}; sample fraction {fmt(periods.get('sample_fraction'))}.</p>",
        "<h2>Drift</h2>",
        "<p>Population stability index (PSI) of every feature between the periods, from the aligned "
        "histograms (missing values are a bin of their own); above 0.1 is a moderate shift, above 0.25 a "
        "large one. KS statistic and p-value for continuous features. Categorical plots show at most "
        f"{MAX_CATEGORIES} categories each; the rest are summed as {OTHER}.</p>",
        image("drift_psi", "drift per feature"),
        image("drift_histograms", "expected vs new histograms of continuous features"),
        image("drift_categories", "expected vs new shares of categorical features"),
        table(
            ["feature", "role", "kind", "PSI", "KS statistic", "p-value", "note"],
            [
                [d["feature"], d["role"], d["kind"], d["psi"], d["ks_statistic"], d["p_value"], d.get("note", "")]
                for d in report.drift
            ],
        ),
        "<h2>Integrity</h2>",
    ]
    if report.integrity:
        parts.append(
            table(
                ["check", "rule", "rows", "example keys", "what it means"],
                [
                    [name, f["rule"], f["count"], ", ".join(f["examples"]), f["meaning"]]
                    for name, f in report.integrity.items()
                ],
            )
        )
    else:
        parts.append("<p>No integrity check was asked for (--order, --unique, --id).</p>")
    parts += [
        "<h2>Profile</h2>",
        f"<p>Dataset {text(report.profile.get('name'))}, content hash {text(report.profile.get('hash'))}.</p>",
        table(
            ["feature", "type", "minimum", "maximum", "distinct", "missing", "missing share"],
            [
                [
                    p["feature"],
                    p["type"],
                    p["minimum"],
                    p["maximum"],
                    # The profile counts the samples of a continuous feature here, not its values.
                    None if p["type"] == "continuous" else p["distinct_values"],
                    p["missing_values"],
                    p["missing_values_percentage"],
                ]
                for p in report.profile.get("features", [])
            ],
        ),
        "<h2>Fairness</h2>",
    ]
    setup = report.fairness_setup
    if report.fairness:
        models = setup.get("models") or []
        parts += [
            f"<p>{text(setup.get('description'))}: protected column {text(setup.get('protected'))}, "
            f"privileged {text(setup.get('privileged'))}, unprivileged {text(setup.get('unprivileged'))}; "
            f"rows per group {text(setup.get('rows_per_group') or setup.get('validation_rows_per_group'))}. "
            "The difference is privileged minus unprivileged.</p>",
            image("fairness", "metric values per group"),
            table(
                ["metric", "group"] + [MODEL_TITLES.get(m, m) for m in models], fairness_rows(report.fairness, models)
            ),
        ]
    else:
        parts.append("<p>No fairness measurement was asked for (--protected and its options).</p>")
    parts += [
        "<h2>Run</h2>",
        table(
            ["step", "seconds", "Spark jobs"],
            [[s.title, round(s.seconds, 1), s.spark_jobs] for s in progress.steps],
        ),
        "</body></html>",
    ]
    return "\n".join(parts) + "\n"


def fairness_rows(results: Sequence[Dict[str, Any]], models: Sequence[str]) -> List[List[Any]]:
    by_key: Dict[Tuple[str, str], Dict[str, Any]] = {}
    for r in results:
        cell = r["value"] if r["value"] is not None else r.get("note", "–")
        by_key.setdefault((r["metric"], r["group"]), {})[r["model"]] = cell
    return [[m, g] + [v.get(model) for model in models] for (m, g), v in by_key.items()]


def print_summary(report: Report, progress: Progress, out_dir: Path) -> None:
    print()
    top = [d for d in report.drift if d["psi"] is not None][:3]
    print("most drifted: " + ", ".join(f"{d['feature']} (PSI {d['psi']:.3f})" for d in top))
    if report.integrity:
        print("integrity: " + ", ".join(f"{name} {f['count']} rows" for name, f in report.integrity.items()))
    setup = report.fairness_setup
    models = setup.get("models") or []
    for r in report.fairness:
        if (
            r["model"] == models[0]
            and r["group"] == "difference"
            and r["metric"] in ("true_pos_rate", "demographic_parity")
        ):
            print(f"fairness: {r['metric']} {setup['privileged']} minus {setup['unprivileged']}: {fmt(r['value'], 3)}")
    counted = [s for s in progress.steps if s.spark_jobs]
    if counted:
        print("Spark jobs: " + ", ".join(f"{s.title.split(' (')[0]} {s.spark_jobs}" for s in counted))
    elif any(s.spark_jobs is None for s in progress.steps[1:]):
        print("Spark jobs: not counted (a Spark Connect session has no SparkContext to ask)")
    print(f"total {time.monotonic() - progress.started:.1f} s")
    print(f"report: {out_dir / 'index.html'}")
