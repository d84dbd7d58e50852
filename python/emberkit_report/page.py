"""index.html: the verdict first, then drift, integrity, profile and fairness.

Plain HTML beside its PNG plots, opened from disk; a few lines of inline script
sort and filter the long tables (nothing is fetched at run time).
"""

from __future__ import annotations

import html
import math
from typing import Any, Dict, List, Optional, Sequence

from .pipeline import verdict_of
from .progress import Progress
from .records import FAIRNESS_GAP, FeatureDrift, Report, Verdict

DASH = "–"
# The smallest positive double is about 4.9e-324; a p-value reported as 0 lies below what a double holds.
P_FLOOR_TEXT = "< 1e-300"

STYLE = """
body{font-family:sans-serif;max-width:1150px;margin:2em auto;color:#222}
table{border-collapse:collapse;margin:0.5em 0 1.5em}
td,th{border:1px solid #ccc;padding:3px 8px;text-align:right;font-size:90%}
th{background:#f0f0f0}td:first-child,th:first-child,td.text{text-align:left}
table.sortable th{cursor:pointer}
img{max-width:100%;display:block;margin:0.5em 0}
.verdict{border:2px solid #888;border-radius:6px;padding:0.6em 1em;margin:1em 0}
.verdict.fail{border-color:#c0392b;background:#fdf0ee}.verdict.pass{border-color:#27ae60;background:#eefaf1}
.verdict h2{margin:0.2em 0 0.4em}
.drifted{color:#c0392b;font-weight:bold}.warning{color:#9a5b00}
input.filter{margin:0.3em 0;padding:3px 6px;width:20em}
"""

# Sorting by a header click (numbers by their data-sort value, empty cells as the smallest) and filtering by the
# box above a table.
SCRIPT = """
document.querySelectorAll('table.sortable').forEach(function (table) {
  var body = table.tBodies[0];
  Array.prototype.forEach.call(table.tHead.rows[0].cells, function (header, index) {
    header.addEventListener('click', function () {
      var descending = header.getAttribute('data-order') !== 'descending';
      header.setAttribute('data-order', descending ? 'descending' : 'ascending');
      var rows = Array.prototype.slice.call(body.rows);
      rows.sort(function (a, b) {
        var x = a.cells[index].getAttribute('data-sort'), y = b.cells[index].getAttribute('data-sort');
        var order = (x === null && y === null)
          ? a.cells[index].textContent.localeCompare(b.cells[index].textContent)
          : (x === null ? -1e308 : parseFloat(x)) - (y === null ? -1e308 : parseFloat(y));
        return descending ? -order : order;
      });
      rows.forEach(function (row) { body.appendChild(row); });
    });
  });
});
document.querySelectorAll('input.filter').forEach(function (box) {
  var table = document.getElementById(box.getAttribute('data-table'));
  box.addEventListener('input', function () {
    var wanted = box.value.toLowerCase();
    Array.prototype.forEach.call(table.tBodies[0].rows, function (row) {
      row.style.display = row.textContent.toLowerCase().indexOf(wanted) >= 0 ? '' : 'none';
    });
  });
});
"""


# ------------------------------------------------------------------------ values


def fmt(value: Any, digits: int = 4) -> str:
    """A value as the page shows it: a dash for nothing, numbers rounded, no "NaN" or "None" text."""
    if value is None:
        return DASH
    if isinstance(value, bool):
        return "yes" if value else "no"
    if hasattr(value, "item") and not hasattr(value, "__len__"):  # NumPy scalars
        return fmt(value.item(), digits)
    if isinstance(value, float):
        if not math.isfinite(value):
            return DASH if math.isnan(value) else str(value)
        if value != 0 and (abs(value) < 10**-digits or abs(value) >= 10**7):
            return f"{value:.{digits - 1}e}".replace("e-0", "e-").replace("e+0", "e+")
        return f"{value:.{digits}f}".rstrip("0").rstrip(".")
    text = str(value)
    return DASH if text in ("nan", "NaN", "None") else text


def fmt_p(value: Optional[float]) -> str:
    if value is None:
        return DASH
    return P_FLOOR_TEXT if value == 0.0 else fmt(value, 3)


class Cell:
    """A table cell with the text shown and, for numbers, the value it sorts by."""

    def __init__(self, text: str, sort: Optional[float] = None, css: str = "") -> None:
        self.text, self.sort, self.css = text, sort, css


def cell(value: Any) -> Cell:
    if isinstance(value, Cell):
        return value
    if isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value):
        return Cell(fmt(value), float(value))
    return Cell(fmt(value))


def table(headers: Sequence[str], rows: Sequence[Sequence[Any]], ident: str = "", sortable: bool = False) -> str:
    head = "".join(f"<th>{html.escape(h)}</th>" for h in headers)
    body = []
    for row in rows:
        cells = []
        for value in row:
            shown = cell(value)
            sort = "" if shown.sort is None else f' data-sort="{shown.sort!r}"'
            css = f' class="{shown.css}"' if shown.css else ""
            cells.append(f"<td{sort}{css}>{html.escape(shown.text)}</td>")
        body.append("<tr>" + "".join(cells) + "</tr>")
    attributes = (f' id="{ident}"' if ident else "") + (' class="sortable"' if sortable else "")
    search = ""
    if sortable:
        search = f'<input class="filter" data-table="{ident}" placeholder="filter rows" aria-label="filter {ident}">'
    return f"{search}<table{attributes}><thead><tr>{head}</tr></thead><tbody>{''.join(body)}</tbody></table>"


def text(value: Any) -> str:
    return html.escape(fmt(value))


# ------------------------------------------------------------------------ page


def render_html(report: Report, plots: Dict[str, str], progress: Progress) -> str:
    parts = [
        "<!DOCTYPE html><html lang='en'><head><meta charset='utf-8'>",
        "<title>Data-quality, drift and fairness report</title>",
        f"<style>{STYLE}</style></head><body>",
        "<h1>Data-quality, drift and fairness report</h1>",
        verdict_section(report, verdict_of(report)),
        setup_paragraph(report),
        drift_section(report, plots),
        integrity_section(report),
        profile_section(report),
        fairness_section(report, plots),
        "<h2>Run</h2>",
        table(
            ["step", "seconds", "Spark jobs"], [[s.title, round(s.seconds, 1), s.spark_jobs] for s in progress.steps]
        ),
        f"<script>{SCRIPT}</script>",
        "</body></html>",
    ]
    return "\n".join(parts) + "\n"


def image(plots: Dict[str, str], key: str, alt: str) -> str:
    return f'<img src="{html.escape(plots[key])}" alt="{html.escape(alt)}">' if key in plots else ""


def verdict_section(report: Report, verdict: Verdict) -> str:
    drifted = verdict.drifted_features
    if drifted:
        shown = ", ".join(html.escape(name) for name in drifted[:20]) + (", …" if len(drifted) > 20 else "")
        headline = f"Drift detected: {len(drifted)} of {verdict.features} features drifted ({shown})"
    else:
        headline = f"No drift detected: 0 of {verdict.features} features drifted"
    lines = []
    if verdict.target_drifted is not None:
        lines.append(
            f"The target {text(report.periods.target)} {'drifted' if verdict.target_drifted else 'did not drift'}."
        )
    if verdict.integrity:
        found = ", ".join(f"{html.escape(name)}: {count} rows" for name, count in verdict.integrity.items())
        lines.append(f"Integrity findings: {found}.")
    if report.fairness is not None:
        if verdict.fairness_gaps:
            gaps = ", ".join(f"{html.escape(m)} {d:+.3f}" for m, d in verdict.fairness_gaps.items())
            lines.append(f"Fairness gaps beyond {FAIRNESS_GAP:g} (privileged minus another group): {gaps}.")
        else:
            lines.append(f"No fairness gap beyond {FAIRNESS_GAP:g} between the privileged group and any other.")
    state = "fail" if (drifted or not verdict.passed) else "pass"
    parts = [f'<div class="verdict {state}" id="verdict"><h2>{headline}</h2>']
    parts += [f"<p>{line}</p>" for line in lines]
    if report.outcomes:
        outcome = "failed" if not verdict.passed else "passed"
        parts.append(
            f"<p><b>Gate {outcome}</b>: {verdict.conditions_failed} of {len(report.outcomes)} conditions hold.</p>"
        )
        parts.append(
            table(
                ["condition (--fail-on)", "value", "outcome", "detail"],
                [
                    [o.condition, o.value, Cell("FAIL", css="drifted") if o.failed else "pass", o.message]
                    for o in report.outcomes
                ],
            )  # fmt: skip
        )
    parts += [f'<p class="warning">Warning: {html.escape(w)}</p>' for w in report.warnings]
    parts.append("</div>")
    return "\n".join(parts)


def setup_paragraph(report: Report) -> str:
    periods = report.periods
    return (
        f"<p>{text(periods.description)}: expected period {text(periods.expected_label)} "
        f"({fmt(periods.expected_rows)} rows), new period {text(periods.new_label)} ({fmt(periods.new_rows)} rows); "
        f"target {text(periods.target)} ({text(periods.target_kind)}); {len(periods.features)} features"
        f"{'' if periods.sample_fraction >= 1 else f'; a sample of {periods.sample_fraction:g} of the rows'}.</p>"
    )


def drift_section(report: Report, plots: Dict[str, str]) -> str:
    thresholds = report.drift.thresholds
    rows = [drift_row(d, report.periods.temporal.get(d.feature)) for d in report.drift.features]
    return "\n".join(
        [
            "<h2>Drift</h2>",
            "<p>Each feature's rows are binned alike in both periods (continuous features at the expected period's "
            "deciles, with a bin of its own for a value that holds many rows; categories with the rare ones as "
            "(other) and the ones never seen in the expected period as (new); missing values are a bin of their "
            "own). A feature has drifted when its population stability index (PSI) is at least "
            f"{thresholds['psi']:g} or its Jensen-Shannon distance at least {thresholds['js_distance']:g}, and "
            f"its test (Kolmogorov-Smirnov for continuous features, chi-square for categorical ones) gives a "
            f"p-value below {thresholds['p_value']:g}. On many rows a p-value is small for any shift, so it never "
            "decides alone. Drifted features come first.</p>",
            image(plots, "drift_psi", "PSI per feature, most drifted first"),
            image(plots, "drift_histograms", "expected and new shares per bin of the most drifted continuous features"),
            image(
                plots,
                "drift_categories",
                "expected and new shares per category of the most drifted categorical features",
            ),
            table(
                [
                    "feature",
                    "role",
                    "kind",
                    "drifted",
                    "PSI",
                    "JS distance",
                    "test",
                    "statistic",
                    "p-value",
                    "missing (expected)",
                    "missing (new)",
                    "reason",
                    "note",
                ],
                rows,
                ident="drift-table",
                sortable=True,
            ),  # fmt: skip
        ]
    )


def drift_row(d: FeatureDrift, temporal: Optional[str]) -> List[Any]:
    statistic = d.ks_statistic if d.test == "ks" else d.chi2_statistic
    kind = d.kind if temporal is None else f"{d.kind} ({temporal})"
    return [
        d.feature,
        d.role,
        kind,
        Cell("yes", 1.0, "drifted") if d.drifted else Cell("no", 0.0),
        d.psi,
        d.js_distance,
        d.test,
        statistic,
        Cell(fmt_p(d.p_value), d.p_value),
        share(d.expected_missing, d.expected_rows),
        share(d.new_missing, d.new_rows),
        Cell(fmt(d.reason), css="text"),
        Cell(fmt(d.note), css="text"),
    ]


def share(part: int, whole: int) -> Cell:
    if whole <= 0:
        return Cell(DASH)
    value = part / whole
    return Cell(f"{value:.1%}", value)


def percent(value: float) -> Cell:
    """A share given in percent, as the profile gives it."""
    return Cell(f"{value:.1f}%", value)


def integrity_section(report: Report) -> str:
    if not report.integrity:
        return "<h2>Integrity</h2><p>No integrity check was asked for (--order, --unique, --id).</p>"
    rows = [[f.check, f.rule, f.count, "; ".join(f.examples) or DASH, f.meaning] for f in report.integrity]
    return "<h2>Integrity</h2>" + table(["check", "rule", "rows", "example rows (id first)", "what it means"], rows)


def profile_section(report: Report) -> str:
    profile = report.profile
    rows = [
        [p.feature, p.type, p.minimum, p.maximum, p.distinct_values, p.missing_values, percent(p.missing_share)]
        for p in profile.features
    ]
    return (
        f"<h2>Profile</h2><p>Dataset {text(profile.name)}, content hash {text(profile.hash)}. Distinct values are "
        "counted for categorical features only; dates and times show as such (UTC).</p>"
        + table(
            ["feature", "type", "minimum", "maximum", "distinct", "missing", "missing share"],
            rows,
            ident="profile-table",
            sortable=True,
        )  # fmt: skip
    )


def fairness_section(report: Report, plots: Dict[str, str]) -> str:
    fairness = report.fairness
    if fairness is None:
        return "<h2>Fairness</h2><p>No fairness measurement was asked for (--protected and its options).</p>"
    setup = fairness.setup
    parts = [
        "<h2>Fairness</h2>",
        f"<p>{html.escape(setup.description)} Every group is shown with its {setup.confidence:.0%} "
        f"Wilson interval; a group of fewer than {setup.min_rows} rows gets no values. The difference is the "
        "privileged group's value minus the group's.</p>",
        image(plots, "fairness", "metric values per group with intervals"),
    ]
    for model in fairness.models:
        headers = ["group", "rows", "privileged"]
        for metric in fairness.metrics:
            headers += [metric, f"{metric} interval", f"{metric} difference"]
        rows = []
        for group in model.groups:
            row: List[Any] = [group.group, group.rows, group.privileged]
            for metric in fairness.metrics:
                value = group.metrics[metric]
                interval = DASH if value.low is None else f"{fmt(value.low, 3)} – {fmt(value.high, 3)}"
                row += [value.value, interval, value.difference]
            rows.append(row + [group.note])
        parts += [f"<h3>{html.escape(model.model)}</h3>", table(headers + ["note"], rows)]
    parts.append(f"<p>{html.escape(fairness.note)}</p>")
    return "\n".join(parts)
