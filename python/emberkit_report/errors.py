"""The one exception type for problems the user can fix."""

from __future__ import annotations


class JobError(Exception):
    """A problem the user can fix; reported as one line without a traceback."""


def one_line(error: BaseException) -> str:
    text = str(error).strip().splitlines()
    return f"{type(error).__name__}: {text[0] if text else ''}".rstrip(": ")


def quote_name(name: str) -> str:
    """A column name as Spark reads it literally (dots, spaces and backticks included)."""
    return "`" + name.replace("`", "``") + "`"


def quoted(name: str):  # noqa: ANN201 - a pyspark Column
    from pyspark.sql import functions as F

    return F.col(quote_name(name))
