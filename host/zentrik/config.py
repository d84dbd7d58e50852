"""Host configuration, and decorators that fill omitted arguments from it.

The configuration is a mapping, set in code with `set_config` or read from a
JSON file with `load_config`. If neither happened, the first use reads the
JSON file named by the environment variable ZENTRIK_CONFIG (none: empty).
Example: {"splits": [0.8, 0.2, 0.0], "dataset": {"label": "y"}}.
"""

import functools
import inspect
import json
import os
from typing import Any, Callable, Dict, Mapping, Optional, TypeVar

__all__ = [
    "CONFIG_ENV_VAR",
    "get_config",
    "load_config",
    "reset_config",
    "set_config",
    "use_config_for_missing_args",
    "use_config_section_for_missing_args",
]

CONFIG_ENV_VAR = "ZENTRIK_CONFIG"

_config: Optional[Dict[str, Any]] = None

Func = TypeVar("Func", bound=Callable[..., Any])


def set_config(mapping: Mapping[str, Any]) -> None:
    """Replace the configuration with (a copy of) `mapping`."""
    if not isinstance(mapping, Mapping):
        raise TypeError(f"configuration must be a mapping, got {type(mapping).__qualname__}")
    global _config
    _config = dict(mapping)


def load_config(path: "os.PathLike[str] | str") -> Dict[str, Any]:
    """Replace the configuration with the JSON object in the file `path`."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    if not isinstance(data, dict):
        raise ValueError(f"configuration file {os.fspath(path)!r} must hold a JSON object")
    set_config(data)
    return get_config()


def reset_config() -> None:
    """Forget the configuration; the next use reads ZENTRIK_CONFIG again."""
    global _config
    _config = None


def get_config() -> Dict[str, Any]:
    """The current configuration (a shallow copy)."""
    if _config is None:
        path = os.environ.get(CONFIG_ENV_VAR)
        if path:
            load_config(path)
        else:
            set_config({})
    assert _config is not None
    return dict(_config)


def _fill_missing_args(func: Func, values_of: Callable[[], Mapping[str, Any]]) -> Func:
    signature = inspect.signature(func)
    fillable = [p.name for p in signature.parameters.values() if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)]

    @functools.wraps(func)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        given = signature.bind_partial(*args, **kwargs).arguments
        # Read at call time so that configuration changes after decoration count.
        values = values_of()
        for name in fillable:
            if name not in given and name in values:
                kwargs[name] = values[name]
        return func(*args, **kwargs)

    return wrapper  # type: ignore[return-value]


def use_config_for_missing_args(func: Func) -> Func:
    """Call `func` with each omitted argument that the configuration names
    taken from the configuration. Given arguments always win; omitted ones
    without a configured value keep their defaults."""
    return _fill_missing_args(func, get_config)


def use_config_section_for_missing_args(section_name: str = "dataset") -> Callable[[Func], Func]:
    """Like `use_config_for_missing_args`, with values from the mapping
    `config[section_name]`; a missing section fills nothing."""
    if not isinstance(section_name, str):
        raise TypeError(
            "use_config_section_for_missing_args takes a section name; "
            "write @use_config_section_for_missing_args(...) with parentheses"
        )

    def section() -> Mapping[str, Any]:
        values = get_config().get(section_name, {})
        if not isinstance(values, Mapping):
            raise TypeError(f"configuration section {section_name!r} must be a mapping")
        return values

    def decorator(func: Func) -> Func:
        return _fill_missing_args(func, section)

    return decorator
