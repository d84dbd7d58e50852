"""The report's files: summary.json, index.html and the PNG plots, and the closing lines on the console."""

from __future__ import annotations

import dataclasses
import datetime
import json
import math
import time
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple

from .page import render_html
from .pipeline import verdict_of
from .progress import Progress
from .records import FeatureDrift, Report

PLOTTED_HISTOGRAMS = 4
# The PSI chart shows the most drifted features only: a wide table would give a chart no one can read.
PLOTTED_PSI = 30
PSI_FLOOR = 1e-4
# Metrics drawn per group (the other three repeat these: equal_odds_tpr and
# equal_opportunity are the true positive rate, equal_odds_tnr the true negative rate).
PLOTTED_METRICS = ["accuracy", "true_pos_rate", "true_neg_rate", "demographic_parity"]
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def write_report(report: Report, progress: Progress, staging: Path, spark_where: str) -> None:
    plots = draw_plots(report, staging)
    (staging / "summary.json").write_text(json.dumps(summary(report, progress, spark_where), indent=2) + "\n")
    (staging / "index.html").write_text(render_html(report, plots, progress), encoding="utf-8")


def summary(report: Report, progress: Progress, spark_where: str) -> Dict[str, Any]:
    """summary.json: the verdict and the gate first, then every section."""
    verdict = verdict_of(report)
    return json_safe(
        {
            "verdict": dataclasses.asdict(verdict) | {"drifted_share": verdict.drifted_share},
            "conditions": [dataclasses.asdict(o) for o in report.outcomes],
            "warnings": report.warnings,
            "periods": dataclasses.asdict(report.periods),
            "profile": dataclasses.asdict(report.profile),
            "integrity": [dataclasses.asdict(f) for f in report.integrity],
            "drift": dataclasses.asdict(report.drift),
            "fairness": None if report.fairness is None else dataclasses.asdict(report.fairness),
            "steps": [
                {"step": s.title, "seconds": round(s.seconds, 3), "spark_jobs": s.spark_jobs} for s in progress.steps
            ],
            "spark": spark_where,
        }
    )


def json_safe(value: Any) -> Any:
    """Plain JSON values: NaN and infinities become null, NumPy and dates become numbers or text."""
    if isinstance(value, dict):
        return {str(k): json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_safe(v) for v in value]
    if value is None or isinstance(value, (bool, str, int)):
        return value
    if hasattr(value, "item") and not hasattr(value, "__len__"):  # NumPy scalars
        return json_safe(value.item())
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, (datetime.date, datetime.datetime)):
        return value.isoformat()
    return str(value)


# ------------------------------------------------------------------------ labels


def distinct_labels(values: Sequence[float], temporal: Optional[str] = None) -> List[str]:
    """Labels of numbers with as few digits as keep distinct values distinct; dates and
    times (days or seconds since 1970, as the drift bins hold them) as dates."""
    if temporal is not None:
        return [as_moment(v, temporal) for v in values]
    wanted = len(set(values))
    for digits in range(3, 18):
        labels = [number_label(v, digits) for v in values]
        if len(set(labels)) >= wanted:
            return labels
    return [repr(float(v)) for v in values]


def number_label(value: float, digits: int) -> str:
    """Whole numbers in full (1060, not 1.06e+03), others with `digits` significant digits."""
    if math.isfinite(value) and float(value).is_integer() and abs(value) < 1e15:
        return str(int(value))
    return f"{value:.{digits}g}"


def as_moment(value: float, temporal: str) -> str:
    if not math.isfinite(value):
        return str(value)
    if temporal == "date":
        return (EPOCH + datetime.timedelta(days=value)).date().isoformat()
    moment = EPOCH + datetime.timedelta(seconds=value)
    return moment.strftime("%Y-%m-%d %H:%M" if moment.second == 0 else "%Y-%m-%d %H:%M:%S")


def histogram_bars(entry: FeatureDrift, temporal: Optional[str]) -> Tuple[List[str], List[float], List[float]]:
    """One bar per bin, then one for the missing values (the last share of each period)."""
    if entry.kind == "continuous":
        edges = distinct_labels(entry.bins, temporal)
        labels = []
        for j in range(len(entry.bins) - 1):
            one_value = entry.bins[j] == entry.bins[j + 1]
            labels.append(edges[j] if one_value else f"{edges[j]} – {edges[j + 1]}")
    else:
        labels = [short_label(b) for b in entry.bins]
    return labels + ["(missing)"], list(entry.expected_shares), list(entry.new_shares)


def short_label(value: Any) -> str:
    text = "(missing)" if value is None else str(value)
    return text if len(text) <= 24 else text[:23] + "…"


# ------------------------------------------------------------------------ plots


def draw_plots(report: Report, staging: Path) -> Dict[str, str]:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    plots = {}
    ranked = [d for d in report.drift.features if d.psi is not None][:PLOTTED_PSI]
    if ranked:
        draw_psi(plt, report, ranked, staging / "drift_psi.png")
        plots["drift_psi"] = "drift_psi.png"
    for kind, key, title in [
        ("continuous", "drift_histograms", "Most drifted continuous features: shares of rows per bin"),
        ("categorical", "drift_categories", "Most drifted categorical features: shares of rows per category"),
    ]:
        top = [d for d in report.drift.features if d.kind == kind and len(d.expected_shares) > 1]
        if top:
            draw_histograms(plt, report, top[:PLOTTED_HISTOGRAMS], title, staging / f"{key}.png")
            plots[key] = f"{key}.png"
    if report.fairness is not None and report.fairness.models:
        draw_fairness(plt, report, staging / "fairness.png")
        plots["fairness"] = "fairness.png"
    return plots


def draw_psi(plt: Any, report: Report, ranked: Sequence[FeatureDrift], path: Path) -> None:
    """PSI on a log scale, so that one dominant feature does not flatten the others; each bar labelled."""
    threshold = report.drift.thresholds["psi"]
    fig, ax = plt.subplots(figsize=(8, 0.32 * len(ranked) + 1.4))
    names = [short_label(d.feature) + (" (target)" if d.role == "target" else "") for d in ranked][::-1]
    values = [max(d.psi, PSI_FLOOR) for d in ranked][::-1]
    colors = ["#c0392b" if d.drifted else "#2e86c1" for d in ranked][::-1]
    bars = ax.barh(names, values, color=colors)
    ax.set_xscale("log")
    ax.set_xlim(PSI_FLOOR / 2, max(values + [threshold]) * 8)
    for bar, d in zip(bars, ranked[::-1]):
        ax.text(bar.get_width() * 1.1, bar.get_y() + bar.get_height() / 2, f"{d.psi:.3g}", va="center", fontsize=7)
    ax.axvline(threshold, color="grey", linestyle="--", linewidth=0.8)
    ax.set_xlabel(f"population stability index, log scale (dashed: {threshold:g}; red: drifted)")
    shown = f"the {len(ranked)} most drifted" if len(ranked) < len(report.drift.features) else "every feature"
    ax.set_title(f"Drift per feature ({shown})")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def draw_histograms(plt: Any, report: Report, entries: Sequence[FeatureDrift], title: str, path: Path) -> None:
    periods = report.periods
    columns = min(2, len(entries))
    rows = (len(entries) + columns - 1) // columns
    fig, axes = plt.subplots(rows, columns, figsize=(6.5 * columns, 4.0 * rows), squeeze=False)
    for ax, entry in zip(axes.flat, entries):
        labels, expected, new = histogram_bars(entry, periods.temporal.get(entry.feature))
        positions = range(len(labels))
        ax.bar([p - 0.2 for p in positions], expected, width=0.4, label=f"expected ({periods.expected_label})")
        ax.bar([p + 0.2 for p in positions], new, width=0.4, label=f"new ({periods.new_label})")
        ax.set_xticks(list(positions))
        ax.set_xticklabels(labels, rotation=45, ha="right", fontsize=7)
        ax.set_ylim(0, 1.3 * max(expected + new + [0.01]))
        verdict = "drifted" if entry.drifted else "not drifted"
        ax.set_title(f"{short_label(entry.feature)}: PSI {entry.psi:.3g}, {verdict}", fontsize=10)
        ax.set_ylabel("share of rows")
        ax.legend(fontsize=8, loc="upper center", ncol=2)
    for ax in list(axes.flat)[len(entries) :]:
        ax.axis("off")
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def draw_fairness(plt: Any, report: Report, path: Path) -> None:
    """The first model's metrics per group, each with its confidence interval."""
    fairness = report.fairness
    assert fairness is not None
    model = fairness.models[0]
    groups = model.groups
    fig, ax = plt.subplots(figsize=(9, 4.2))
    width = 0.8 / max(1, len(groups))
    for index, group in enumerate(groups):
        values, errors = [], [[], []]
        for metric in PLOTTED_METRICS:
            shown = group.metrics[metric]
            value = shown.value if shown.value is not None else math.nan
            values.append(value)
            errors[0].append(value - shown.low if shown.low is not None else 0.0)
            errors[1].append(shown.high - value if shown.high is not None else 0.0)
        offset = (index - (len(groups) - 1) / 2) * width
        label = f"{fairness.setup.protected} = {group.group}" + (" (privileged)" if group.privileged else "")
        ax.bar([i + offset for i in range(len(PLOTTED_METRICS))], values, width=width, label=label,
               yerr=errors, capsize=3)  # fmt: skip
    ax.set_xticks(range(len(PLOTTED_METRICS)))
    ax.set_xticklabels(PLOTTED_METRICS, rotation=15, ha="right")
    ax.set_ylim(0, 1.25)
    ax.set_ylabel(f"value ({fairness.setup.confidence:.0%} interval)")
    ax.set_title(f"{model.model}: metric values per group")
    ax.legend(fontsize=8, loc="upper center", ncol=min(3, len(groups)))
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


# ---------------------------------------------------------------------- console


def print_summary(report: Report, progress: Progress, out_dir: Path) -> None:
    verdict = verdict_of(report)
    print()
    drifted = verdict.drifted_features
    names = f" ({', '.join(drifted[:5])}{', …' if len(drifted) > 5 else ''})" if drifted else ""
    print(f"drift: {len(drifted)} of {verdict.features} features drifted{names}")
    if verdict.integrity:
        print("integrity: " + ", ".join(f"{name} {count} rows" for name, count in verdict.integrity.items()))
    if report.fairness is not None:
        gaps = ", ".join(f"{m} {d:+.3f}" for m, d in verdict.fairness_gaps.items()) or "none beyond 0.1"
        print(f"fairness gaps (privileged minus another group): {gaps}")
    for warning in report.warnings:
        print(f"warning: {warning}")
    for outcome in report.outcomes:
        print(f"{'FAIL' if outcome.failed else 'pass'}: {outcome.condition} ({outcome.message})")
    counted = [s for s in progress.steps if s.spark_jobs]
    if counted:
        print("Spark jobs: " + ", ".join(f"{s.title.split(' (')[0]} {s.spark_jobs}" for s in counted))
    elif any(s.spark_jobs is None for s in progress.steps[1:]):
        print("Spark jobs: not counted (a Spark Connect session has no SparkContext to ask)")
    print(f"total {time.monotonic() - progress.started:.1f} s")
    print(f"report: {out_dir / 'index.html'}")
