"""The package as Python sees it: module tree, module attributes, import behaviour,
and argument errors of every public callable."""
import importlib
import inspect
import subprocess
import sys
import textwrap
import types

import pytest

import emberkit

TREE = {
    "emberkit": True,
    "emberkit.calculation_handlers": False,
    "emberkit.utils": False,
    "emberkit.model": False,
    "emberkit.metrics": False,
    "emberkit.datasets": True,
    "emberkit.datasets.base_spark_dataset": False,
    "emberkit.datasets.simple_spark_dataset": False,
    "emberkit.datasets.bias_spark_dataset": False,
    "emberkit.datasets.builders": True,
    "emberkit.datasets.builders.simple_dataset_builder": False,
    "emberkit.datasets.builders.bias_dataset_builder": False,
}

DOCS = {
    "emberkit.metrics": "\nMetric calculations for spark dataframes\n\n",
    "emberkit.datasets.base_spark_dataset": "Define Abstract Dataset class",
}


@pytest.mark.parametrize("name,is_package", TREE.items())
def test_every_module_is_its_own_module_object(name, is_package):
    module = importlib.import_module(name)
    assert isinstance(module, types.ModuleType)
    assert sys.modules[name] is module
    assert module.__name__ == name
    assert module.__package__ == (name if is_package else name.rpartition(".")[0])
    assert module.__spec__.name == name
    assert module.__loader__ is not None
    assert module.__file__ == emberkit.__file__
    assert module.__doc__ == DOCS.get(name)
    assert hasattr(module, "__path__") == is_package
    parent, _, child = name.rpartition(".")
    if parent:
        assert getattr(sys.modules[parent], child) is module


def run_python(code):
    """Run code in a fresh interpreter (module bodies run once per interpreter)."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          check=True).stdout


IMPORT_ORDER = [
    "emberkit",
    "emberkit.calculation_handlers",
    "emberkit.datasets",
    "emberkit.datasets.simple_spark_dataset",
    "emberkit.datasets.base_spark_dataset",
    "emberkit.utils",
    "emberkit.model",
    "emberkit.datasets.bias_spark_dataset",
    "emberkit.datasets.builders",
    "emberkit.datasets.builders.simple_dataset_builder",
    "emberkit.datasets.builders.bias_dataset_builder",
    "emberkit.metrics",
]


def test_importing_a_submodule_first_runs_every_body_once_in_order():
    out = run_python("""
        import importlib, sys
        started = []
        class Spy:  # sees every import start, before any finder loads the module
            def find_spec(self, name, path=None, target=None):
                if name.startswith("emberkit"):
                    started.append(name)
        sys.meta_path.insert(0, Spy())
        import emberkit.utils
        from zentrik.calculation_handlers import registrations
        before = len(registrations())
        for name in %r:
            importlib.import_module(name)
        print(before == len(registrations()))
        print(" ".join(started))
    """ % IMPORT_ORDER).split("\n")
    assert out[0] == "True"  # a second import runs no body and registers nothing again
    assert out[1].split() == IMPORT_ORDER


def python_twin(fn):
    """A `def` with the parameters of `fn` (defaults replaced, annotations dropped)."""
    sig = inspect.signature(fn)
    params = [p.replace(annotation=p.empty, default=p.empty if p.default is p.empty else None)
              for p in sig.parameters.values()]
    namespace = {}
    exec(f"def twin{sig.replace(parameters=params, return_annotation=sig.empty)}: pass", namespace)
    twin = namespace["twin"]
    twin.__qualname__ = fn.__qualname__
    return twin


def native_callables():
    found = []
    for name in TREE:
        for value in vars(importlib.import_module(name)).values():
            members = vars(value).values() if isinstance(value, type) and value.__module__ == name else [value]
            for member in members:
                member = getattr(member, "__func__", getattr(member, "fget", member))
                member = getattr(member, "__wrapped__", member)  # host decorators wrap some
                if type(member).__name__ == "function" and type(member).__module__ == "emberkit" \
                        and member.__module__ == name:
                    found.append(member)
    return found


@pytest.mark.parametrize("args,kwargs", [
    ((), {}),
    (tuple(object() for _ in range(30)), {}),
    ((), {"no_such_parameter_anywhere": 1}),
    ((1,), {"self": 1, "df": 2, "data": 3, "x": 4}),
])
def test_public_callables_reject_bad_argument_shapes_like_python(args, kwargs):
    callables = native_callables()
    assert callables, "no native functions found"
    for fn in callables:
        twin = python_twin(fn)
        try:
            twin(*args, **kwargs)
        except TypeError as expected:
            with pytest.raises(TypeError) as raised:
                fn(*args, **kwargs)
            assert str(raised.value) == str(expected)
