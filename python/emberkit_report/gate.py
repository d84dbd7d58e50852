"""The gate: conditions given as `--fail-on "NAME OP NUMBER"`, their outcomes, and the JUnit file.

A condition says when the run fails: `--fail-on "drifted_features > 3"` makes the
command exit with 1 when more than three features drifted. Names:

  drifted_features               features whose drift verdict is "drifted"
  drifted_share                  the same over all features compared (0 to 1)
  psi.FEATURE                    the population stability index of a feature (or the target)
  js_distance.FEATURE            its Jensen-Shannon distance
  integrity.CHECK                offending rows of an integrity check: ordering, duplicates, missing_ids
  fairness.METRIC.difference     the largest absolute difference between the privileged group and
                                 any other group, over the models measured

OP is one of >, >=, <, <=. A value that was not measured (a feature without a PSI,
a metric without a value) fails its condition: a gate that cannot see must not pass.
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterable, List, Optional, Sequence
from xml.etree import ElementTree

OPERATORS: dict[str, Callable[[float, float], bool]] = {
    ">=": lambda a, b: a >= b,
    "<=": lambda a, b: a <= b,
    ">": lambda a, b: a > b,
    "<": lambda a, b: a < b,
}
# The number is anchored at the end, so that a feature name may hold spaces, dots and operators.
GRAMMAR = re.compile(r"^\s*(?P<name>.+?)\s*(?P<op>>=|<=|>|<)\s*(?P<number>[^\s<>=]+)\s*$", re.DOTALL)
DATASET_NAMES = ("drifted_features", "drifted_share")
FEATURE_PREFIXES = ("psi.", "js_distance.")
INTEGRITY_CHECKS = ("ordering", "duplicates", "missing_ids")
FAIRNESS_METRICS = (
    "accuracy",
    "true_pos_rate",
    "true_neg_rate",
    "demographic_parity",
    "equal_odds_tpr",
    "equal_odds_tnr",
    "equal_opportunity",
)
HELP = (
    "fail the run (exit 1) when this condition holds; NAME is drifted_features, drifted_share, "
    "psi.FEATURE, js_distance.FEATURE, integrity.CHECK (ordering, duplicates, missing_ids: offending rows) "
    "or fairness.METRIC.difference; OP is >, >=, < or <=; may be repeated"
)


@dataclass(frozen=True)
class Condition:
    name: str
    op: str
    threshold: float

    @property
    def text(self) -> str:
        return f"{self.name} {self.op} {self.threshold:g}"

    @property
    def feature(self) -> Optional[str]:
        """The feature a psi.* or js_distance.* condition names."""
        for prefix in FEATURE_PREFIXES:
            if self.name.startswith(prefix):
                return self.name[len(prefix) :]
        return None

    @property
    def integrity_check(self) -> Optional[str]:
        return self.name.removeprefix("integrity.") if self.name.startswith("integrity.") else None

    @property
    def fairness_metric(self) -> Optional[str]:
        if self.name.startswith("fairness.") and self.name.endswith(".difference"):
            return self.name[len("fairness.") : -len(".difference")]
        return None


@dataclass(frozen=True)
class Outcome:
    condition: str
    value: Optional[float]
    failed: bool
    message: str


def parse_condition(text: str) -> Condition:
    """A condition from its text; raises ValueError with a message for the user."""
    match = GRAMMAR.match(text)
    if match is None:
        raise ValueError(f'not a condition of the form "NAME OP NUMBER" (OP: >, >=, <, <=): {text!r}')
    name, op = match["name"], match["op"]
    try:
        threshold = float(match["number"])
    except ValueError:
        raise ValueError(f"{match['number']!r} in {text!r} is not a number") from None
    if math.isnan(threshold):
        raise ValueError(f"a condition cannot compare with NaN: {text!r}")
    condition = Condition(name, op, threshold)
    problem = name_problem(condition)
    if problem:
        raise ValueError(f"{problem} in {text!r}")
    return condition


def name_problem(condition: Condition) -> Optional[str]:
    name = condition.name
    if name in DATASET_NAMES:
        return None
    if condition.feature is not None:
        return None if condition.feature else f"no feature after {name!r}"
    if condition.integrity_check is not None:
        if condition.integrity_check in INTEGRITY_CHECKS:
            return None
        return f"unknown integrity check {condition.integrity_check!r} (known: {', '.join(INTEGRITY_CHECKS)})"
    if condition.fairness_metric is not None:
        if condition.fairness_metric in FAIRNESS_METRICS:
            return None
        return f"unknown fairness metric {condition.fairness_metric!r} (known: {', '.join(FAIRNESS_METRICS)})"
    return (
        f"unknown name {name!r} (known: drifted_features, drifted_share, psi.FEATURE, js_distance.FEATURE, "
        "integrity.CHECK, fairness.METRIC.difference)"
    )


def evaluate(conditions: Iterable[Condition], value_of: Callable[[Condition], Optional[float]]) -> List[Outcome]:
    outcomes = []
    for condition in conditions:
        value = value_of(condition)
        if value is None or math.isnan(value):
            outcomes.append(Outcome(condition.text, None, True, f"{condition.name} was not measured"))
            continue
        failed = OPERATORS[condition.op](value, condition.threshold)
        verdict = "holds: fail" if failed else "does not hold: pass"
        outcomes.append(Outcome(condition.text, value, failed, f"{condition.name} = {value:g}; condition {verdict}"))
    return outcomes


def write_junit(outcomes: Sequence[Outcome], path: Path) -> None:
    """One test case per condition, so that CI systems list them; a failed condition is a failure."""
    failures = sum(o.failed for o in outcomes)
    counts = {"tests": str(len(outcomes)), "failures": str(failures), "errors": "0", "skipped": "0"}
    suites = ElementTree.Element("testsuites", {"name": "emberkit-report", **counts})
    suite = ElementTree.SubElement(suites, "testsuite", {"name": "emberkit-report.gate", **counts})
    for outcome in outcomes:
        case = ElementTree.SubElement(
            suite, "testcase", {"classname": "emberkit-report.gate", "name": outcome.condition, "time": "0"}
        )
        if outcome.failed:
            failure = ElementTree.SubElement(case, "failure", {"message": outcome.message, "type": "condition"})
            failure.text = outcome.message
        else:
            ElementTree.SubElement(case, "system-out").text = outcome.message
    ElementTree.indent(suites)
    path.write_bytes(ElementTree.tostring(suites, encoding="utf-8", xml_declaration=True) + b"\n")
