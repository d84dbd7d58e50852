"""Classes built with ClassBuilder (tests/runtime_probe/classes.cpp), and pickling of
the functions behind their wrappers, in the probe and in the package."""

import importlib
import inspect
import pickle

import cloudpickle
import pytest
from runtime_probe import load_probe

classes = load_probe("classes")


def test_class_builder_members():
    Widget_ = classes.Widget
    w = Widget_(3)
    assert (w.area(), w.size, Widget_.KIND) == (9, 3, "widget")
    assert Widget_.unit().size == 1 and isinstance(Widget_.unit(), Widget_)
    assert Widget_.describe("x") == w.describe("x") == "widget: x"
    assert w.cached_square(4) == w.cached_square(4) == 16 and w.calls == 1
    w.size = 5
    assert w.area() == 25
    with pytest.raises(ValueError, match="^negative size -1$"):
        w.size = -1
    assert w.size == 5
    assert Widget_.__orig_bases__ == (classes.Base[int],)
    assert Widget_.__bases__ == (classes.Base,)
    assert (Widget_.__module__, Widget_.__qualname__, Widget_.__doc__) == (
        "emberkit_probe.classes",
        "Widget",
        "A widget.",
    )
    assert Widget_.area.__qualname__ == "Widget.area" and Widget_.size.__doc__ == "The size."
    assert isinstance(inspect.getattr_static(Widget_, "unit"), classmethod)
    assert isinstance(inspect.getattr_static(Widget_, "describe"), staticmethod)
    assert w.describe_self().startswith("<emberkit_probe.classes.Widget object")
    with pytest.raises(TypeError, match="abstract"):
        classes.Base()
    with pytest.raises(TypeError, match=r"^Widget.__init__\(\) takes from 1 to 2 positional"):
        Widget_(1, 2)


def test_method_of_built_class_reads_module():
    grown = classes.Widget(3).grown(by=4)
    assert type(grown) is classes.Widget and grown.size == 7
    assert classes.Widget.grown.__qualname__ == "Widget.grown"
    assert classes.Widget.grown.__module__ == classes.__name__
    assert classes.Widget.grown.__globals__ is vars(classes)


# ---- pickling through wrappers ----------------------------------------------------

WRAPPED = {
    "classmethod": lambda W: W.unit.__func__,
    "property getter": lambda W: W.size.fget,
    "property setter": lambda W: W.size.fset,
    "cached method": lambda W: W.cached_square.__wrapped__,
    "method": lambda W: W.area,
    "staticmethod": lambda W: W.describe,
}


@pytest.mark.parametrize("where", WRAPPED)
def test_functions_behind_wrappers_pickle_to_themselves(where):
    fn = WRAPPED[where](classes.Widget)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(fn, protocol)) is fn
    assert cloudpickle.loads(cloudpickle.dumps(fn)) is fn


def test_bound_classmethod_cloudpickles_like_python_classmethod():
    class Python:
        @classmethod
        def unit(cls):
            return cls.__name__

    assert cloudpickle.loads(cloudpickle.dumps(Python.unit))() == "Python"
    bound = classes.Widget.unit
    for dumps, loads in ((cloudpickle.dumps, cloudpickle.loads), (pickle.dumps, pickle.loads)):
        rebuilt = loads(dumps(bound))
        assert rebuilt == bound and rebuilt().size == 1


PACKAGE_MODULES = [
    "emberkit.datasets.base_spark_dataset",
    "emberkit.datasets.simple_spark_dataset",
    "emberkit.datasets.bias_spark_dataset",
    "emberkit.datasets.builders.simple_dataset_builder",
    "emberkit.datasets.builders.bias_dataset_builder",
]


def is_native(fn):
    return type(fn).__name__ == "function" and type(fn).__module__ == "emberkit"


def test_package_class_members_cloudpickle():
    checked = set()
    for module_name in PACKAGE_MODULES:
        module = importlib.import_module(module_name)
        for cls in vars(module).values():
            if not (inspect.isclass(cls) and cls.__module__ == module_name):
                continue
            for name, member in vars(cls).items():
                if isinstance(member, classmethod):
                    rebuilt = cloudpickle.loads(cloudpickle.dumps(getattr(cls, name)))
                    # A Python decorator around the native function pickles by value, as
                    # it would around a def; the native function inside is the same.
                    assert rebuilt.__self__ is cls
                    assert inspect.unwrap(rebuilt.__func__) is inspect.unwrap(member.__func__)
                    member = inspect.unwrap(member.__func__)
                elif isinstance(member, property):
                    member = member.fget
                if is_native(member):
                    assert cloudpickle.loads(cloudpickle.dumps(member)) is member
                    assert pickle.loads(pickle.dumps(member)) is member
                    checked.add(member.__qualname__)
    assert {"SimpleSparkDatasetBuilder.from_spark_dataframe", "SimpleSparkDatasetBuilder.dataset"} <= checked
