"""Per-type calculation registry.

Calculations are known by name ("ks_2samp", "accuracy", ...). Each data type
may have its own implementation; `calculate` picks the one for the data it is
given, looking through the data type's base classes.
"""

import functools
from typing import Any, Callable, Dict, List, Tuple

from ._registry import NotRegisteredError, resolve

__all__ = [
    "NotRegisteredError",
    "calculate",
    "get_calculation",
    "proxy_calculation_for_type",
    "registrations",
]

_calculations: Dict[str, Dict[type, Callable[..., Any]]] = {}
# Every registration, repeats included, in the order they were made.
_log: List[Tuple[str, type]] = []


def proxy_calculation_for_type(
    calculation_name: str, data_type: type
) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    """Decorator registering a function as `calculation_name` for `data_type`.

    The decorated name is bound to a thin wrapper that forwards every argument
    and the result unchanged, so callers can keep calling it directly.
    Registering again for the same name and type replaces the function.
    """
    if not isinstance(calculation_name, str):
        raise TypeError(f"calculation_name must be a str, got {calculation_name!r}")
    if not isinstance(data_type, type):
        raise TypeError(f"data_type must be a class, got {data_type!r}")

    def decorator(func: Callable[..., Any]) -> Callable[..., Any]:
        _calculations.setdefault(calculation_name, {})[data_type] = func
        _log.append((calculation_name, data_type))

        @functools.wraps(func)
        def wrapper(*args: Any, **kwargs: Any) -> Any:
            return func(*args, **kwargs)

        return wrapper

    return decorator


def get_calculation(calculation_name: str, data_type: type) -> Callable[..., Any]:
    """The function registered as `calculation_name` for `data_type` or a base."""
    return resolve(
        _calculations.get(calculation_name, {}),
        data_type,
        f"calculation {calculation_name!r}",
    )


def registrations() -> List[Tuple[str, type]]:
    """(calculation name, data type) of every registration so far, in order."""
    return list(_log)


_NO_DATA = object()


def calculate(calculation_name: str, /, *args: Any, data_type: Any = None, **kwargs: Any) -> Any:
    """Run `calculation_name` with the implementation for the data's type.

    The type is `data_type` when given; otherwise the type of the keyword
    argument `data` when present; otherwise the type of the first positional
    argument. All other arguments, `data` included, go to the function as
    given: `fn(*args, **kwargs)`.
    """
    if data_type is None:
        data = kwargs.get("data", args[0] if args else _NO_DATA)
        if data is _NO_DATA:
            raise TypeError(
                f"calculate({calculation_name!r}): no data to dispatch on; pass"
                " data_type=, a keyword 'data' or a first positional argument"
            )
        data_type = type(data)
    return get_calculation(calculation_name, data_type)(*args, **kwargs)
