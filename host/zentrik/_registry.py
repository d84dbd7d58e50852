"""Lookup by class hierarchy, shared by the per-type registries."""

from typing import Any, Mapping


class NotRegisteredError(LookupError, TypeError):
    """Nothing is registered for a type (or any of its base classes).

    It is both a LookupError and a TypeError: callers that treat it as a
    failed lookup and callers that treat it as unsupported data both catch it.
    """


def resolve(table: Mapping[type, Any], data_type: type, what: str) -> Any:
    """Return the entry of `table` for `data_type`, or else its nearest base class."""
    if not isinstance(data_type, type):
        raise TypeError(f"expected a class to look up {what}, got {data_type!r}")
    for klass in data_type.__mro__:
        if klass in table:
            return table[klass]
    raise NotRegisteredError(
        f"no {what} registered for {data_type.__module__}.{data_type.__qualname__} or any of its base classes"
    )
