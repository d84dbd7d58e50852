"""The module tree (tests/runtime_probe/probe.cpp): submodules served from the one
extension file through the import system, failing bodies that leave nothing
behind, and the one interpreter the runtime supports."""

import importlib
import sys

import pytest
from runtime_probe import load_probe

load_probe("shapes")


@pytest.mark.parametrize(
    "module,error,message",
    [
        ("emberkit_probe.broken", ModuleNotFoundError, "No module named 'no_such_module_anywhere'"),
        ("emberkit_probe.throwing", SystemError, "body fault"),  # a C++ exception in a body
    ],
)
def test_failing_module_body_leaves_nothing_behind(module, error, message):
    for _ in range(2):
        with pytest.raises(error) as raised:
            importlib.import_module(module)
        assert str(raised.value) == message and type(raised.value) is error
        assert module not in sys.modules


def test_submodules_come_from_the_extension_file():
    package = sys.modules["emberkit_probe"]
    for name in ("shapes", "classes", "closures", "calls", "errors", "ownership", "values"):
        module = importlib.import_module(f"emberkit_probe.{name}")
        assert module.__spec__.origin == package.__file__ and module.__doc__


def test_sub_interpreter_import_fails_cleanly():
    interpreters = pytest.importorskip("_xxsubinterpreters")
    interp = interpreters.create()
    try:
        with pytest.raises(interpreters.RunFailedError, match="does not support loading in subinterpreters"):
            interpreters.run_string(interp, f"import sys; sys.path[:0] = {sys.path!r}; import emberkit_probe")
    finally:
        interpreters.destroy(interp)


@pytest.mark.parametrize("name", ["\udcff", "emberkit_probe.\udcff", "emberkit_probe.nothing"])
def test_finder_passes_on_names_that_are_not_its_own(name):
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module(name)
