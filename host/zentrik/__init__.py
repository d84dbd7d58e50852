"""zentrik: data-quality, drift and fairness testing (substitute host).

Add-on packages register histogram handlers here for the data types they
support; `histogram` bins two samples with the handler for their type.
"""

from typing import Any, Callable, Dict, List

from ._registry import NotRegisteredError, resolve

__all__ = [
    "NotRegisteredError",
    "get_histogram_handler",
    "histogram",
    "histogram_handler_registrations",
    "register_histogram_handler",
]

_handlers: Dict[type, Callable[..., Any]] = {}
# Every registration call, repeats included, so that duplicates stay visible.
_handler_log: List[type] = []


def register_histogram_handler(data_type: type, handler: Callable[..., Any]) -> None:
    """Use `handler(expected, new, **kwargs)` to bin samples of `data_type`.

    Registering again for the same type replaces the earlier handler.
    """
    if not isinstance(data_type, type):
        raise TypeError(f"data_type must be a class, got {data_type!r}")
    if not callable(handler):
        raise TypeError(f"handler must be callable, got {handler!r}")
    _handlers[data_type] = handler
    _handler_log.append(data_type)


def get_histogram_handler(data_type: type) -> Callable[..., Any]:
    """The handler for `data_type` or its nearest registered base class."""
    return resolve(_handlers, data_type, "histogram handler")


def histogram_handler_registrations() -> List[type]:
    """The data types of all registration calls so far, in call order."""
    return list(_handler_log)


def histogram(expected: Any, new: Any, **kwargs: Any) -> Any:
    """Bin two samples with the handler registered for the type of `expected`."""
    return get_histogram_handler(type(expected))(expected, new, **kwargs)
