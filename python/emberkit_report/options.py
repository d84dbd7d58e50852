"""What the user asked for, as one record built once from the command line."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional, Tuple

from .gate import Condition


@dataclass(frozen=True)
class Options:
    """Every option of a run, checked and complete; never changed after parsing."""

    # data: two periods, or one table split by a column; none of them runs the demo
    expected: Optional[str] = None
    new: Optional[str] = None
    data: Optional[str] = None
    split_by: Optional[str] = None
    expected_values: Tuple[str, ...] = ()
    new_values: Tuple[str, ...] = ()
    format: Optional[str] = None
    # roles
    target: Optional[str] = None
    categorical: Tuple[str, ...] = ()
    ids: Tuple[str, ...] = ()
    dates: Tuple[str, ...] = ()
    date_format: Optional[str] = None
    features: Tuple[str, ...] = ()
    # fairness
    protected: Optional[str] = None
    privileged: Tuple[str, ...] = ()
    unprivileged: Tuple[str, ...] = ()
    label: Optional[str] = None
    positive: Optional[str] = None
    prediction: Optional[str] = None
    model: Optional[str] = None
    # integrity
    order: Tuple[str, ...] = ()
    unique: Tuple[str, ...] = ()
    id: Optional[str] = None
    # the gate
    fail_on: Tuple[Condition, ...] = ()
    junit: Optional[str] = None
    # Spark and output
    out: str = "report"
    remote: Optional[str] = None
    master: Optional[str] = None
    driver_memory: Optional[str] = None
    sample: float = 1.0
    debug: bool = False
    # the demo's periods
    expected_months: Tuple[int, ...] = (1, 2, 3, 4, 5, 6)
    new_months: Tuple[int, ...] = (7, 8, 9, 10, 11, 12)

    @property
    def own_data(self) -> bool:
        return bool(self.expected or self.new or self.data)

    @property
    def spark_where(self) -> str:
        return self.remote or self.master or "local[*]"
