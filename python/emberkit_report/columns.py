"""Column names in the report's own Spark expressions.

emberkit quotes the names it is given itself: only expressions the report builds
(selects, filters, its checks) go through `quoted`, and names handed to emberkit
stay plain.
"""

from __future__ import annotations

from typing import Any


def quoted(name: str) -> Any:
    """The column called `name`, read literally (dots, spaces and backticks included)."""
    from pyspark.sql import functions as F

    return F.col("`" + name.replace("`", "``") + "`")
