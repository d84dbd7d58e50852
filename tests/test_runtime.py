"""The native function type, class builder and module tree, seen from Python.

Native functions of the probe extension (tests/runtime_probe) are held side by side
with `def` functions of the same signature: everything Python can observe about
them must agree.
"""
import functools
import importlib
import inspect
import pickle
import sys
import typing
from typing import List, Optional

import cloudpickle
import pytest

from runtime_probe import load_probe

shapes = load_probe()


class Widget:  # stands in for the probe's class in the reference annotations
    pass


def no_params():
    return dict(locals())


def one(a):
    return dict(locals())


def with_default(a, b=2):
    return dict(locals())


def two_defaults(a, b, c=3, d=4):
    return dict(locals())


def star(*args):
    return dict(locals())


def everything(a, *args, **kwargs):
    return dict(locals())


def keyword_only(a, *, k, m=1):
    return dict(locals())


def star_kw_only(a, *rest, k):
    return dict(locals())


def only_kwargs(**kwargs):
    return dict(locals())


def annotated(a: int, b: Optional[List[str]] = None, c: "Widget" = None) -> Optional[int]:
    return dict(locals())


REFERENCES = [no_params, one, with_default, two_defaults, star, everything, keyword_only,
              star_kw_only, only_kwargs, annotated]

CALLS = [
    ((), {}),
    ((1,), {}),
    ((1, 2), {}),
    ((1, 2, 3), {}),
    ((1, 2, 3, 4, 5), {}),
    ((), {"a": 1}),
    ((1,), {"a": 1}),
    ((1,), {"b": 5}),
    ((1,), {"k": 7}),
    ((1, 2), {"k": 7}),
    ((1, 2, 3), {"k": 7, "m": 8}),
    ((), {"a": 1, "k": 2, "zzz": 3}),
    ((1,), {"zzz": 3}),
    ((), {"b": 1, "c": 2}),
    ((), {"a": 1, "b": 2, "c": 3, "d": 4}),
    ((1, 2), {"b": 3}),
    (("x",), {"args": 1, "kwargs": 2}),
]


def outcome(fn, args, kwargs):
    try:
        return ("ok", fn(*args, **kwargs))
    except TypeError as error:
        return ("TypeError", str(error))


def native(reference):
    return getattr(shapes, reference.__name__)


@pytest.mark.parametrize("reference", REFERENCES, ids=lambda f: f.__name__)
def test_introspection_matches_def(reference):
    fn = native(reference)
    assert str(inspect.signature(fn)) == str(inspect.signature(reference))
    assert inspect.signature(fn) == inspect.signature(reference)
    assert fn.__defaults__ == reference.__defaults__
    assert fn.__kwdefaults__ == reference.__kwdefaults__
    assert (fn.__name__, fn.__qualname__) == (reference.__name__, reference.__qualname__)
    assert fn.__module__ == "emberkit_probe.shapes"
    assert fn.__doc__ == f"Shape {reference.__name__}."
    assert inspect.getfullargspec(fn)._replace(annotations={}) == \
        inspect.getfullargspec(reference)._replace(annotations={})
    assert callable(fn) and not inspect.isclass(fn)


@pytest.mark.parametrize("reference", REFERENCES, ids=lambda f: f.__name__)
@pytest.mark.parametrize("args,kwargs", CALLS, ids=repr)
def test_calls_bind_and_fail_like_def(reference, args, kwargs):
    assert outcome(native(reference), args, kwargs) == outcome(reference, args, kwargs)


@pytest.mark.parametrize("reference", [one, with_default, everything, keyword_only])
@pytest.mark.parametrize("args,kwargs", CALLS[:8], ids=repr)
def test_methods_bind_self_like_def(reference, args, kwargs):
    native_holder = type("Holder", (), {"method": native(reference)})
    python_holder = type("Holder", (), {"method": reference})
    got = outcome(native_holder().method, args, kwargs)
    expected = outcome(python_holder().method, args, kwargs)
    if got[0] == "ok":
        # the first parameter received the instance in both
        assert type(got[1][next(iter(got[1]))]).__name__ == "Holder"
        assert got[1].keys() == expected[1].keys()
    else:
        assert got == expected
    assert inspect.signature(native_holder().method) == inspect.signature(python_holder().method)


def test_annotations_are_real_objects_and_resolve():
    fn = shapes.annotated
    assert fn.__annotations__ == {"a": int, "b": Optional[List[str]], "c": "Widget",
                                  "return": Optional[int]}
    hints = typing.get_type_hints(fn)
    assert hints["b"] == Optional[List[str]]
    assert hints["c"] is shapes.Widget  # the string resolves in the function's own module


def test_dict_and_decorators():
    fn = shapes.one

    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)

    assert wrapper.__wrapped__ is fn and wrapper.__name__ == "one" and wrapper.__doc__ == "Shape one."
    assert str(inspect.signature(wrapper)) == "(a)"
    fn.tag = "added"
    try:
        assert fn.__dict__ == {"tag": "added"}
    finally:
        del fn.tag
    cached = functools.lru_cache(maxsize=4)(fn)
    assert cached(5) == {"a": 5} and cached.cache_info().currsize == 1
    with pytest.raises(AttributeError):
        fn.__defaults__ = (1,)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_module_level_functions_pickle_by_reference(protocol):
    for fn in (shapes.one, shapes.everything, shapes.Widget.area, shapes.Widget.describe):
        assert pickle.loads(pickle.dumps(fn, protocol)) is fn
    assert cloudpickle.loads(cloudpickle.dumps(shapes.one)) is shapes.one


def test_closure_pickles_by_captured_values():
    adder = shapes.make_adder(10)
    assert adder.__qualname__ == "make_adder.<locals>.adder"
    data = cloudpickle.dumps(adder)
    assert b"probe.adder" in data
    rebuilt = cloudpickle.loads(data)
    assert rebuilt is not adder and rebuilt(5) == 15 and pickle.loads(pickle.dumps(adder))(1) == 11


def test_closure_runs_inside_spark_tasks(spark):
    adder = shapes.make_adder(100)
    result = spark.sparkContext.parallelize(range(6), 3).map(adder).collect()
    assert result == [100, 101, 102, 103, 104, 105]


def test_class_builder_members():
    Widget_ = shapes.Widget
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
    assert Widget_.__orig_bases__ == (shapes.Base[int],)
    assert Widget_.__bases__ == (shapes.Base,)
    assert (Widget_.__module__, Widget_.__qualname__, Widget_.__doc__) == \
        ("emberkit_probe.shapes", "Widget", "A widget.")
    assert Widget_.area.__qualname__ == "Widget.area" and Widget_.size.__doc__ == "The size."
    assert isinstance(inspect.getattr_static(Widget_, "unit"), classmethod)
    assert isinstance(inspect.getattr_static(Widget_, "describe"), staticmethod)
    assert w.describe_self().startswith("<emberkit_probe.shapes.Widget object")
    with pytest.raises(TypeError, match="abstract"):
        shapes.Base()
    with pytest.raises(TypeError, match=r"^Widget.__init__\(\) takes from 1 to 2 positional"):
        Widget_(1, 2)


def test_errors_cross_the_boundary_unchanged():
    with pytest.raises(ValueError, match="^boom$"):
        shapes.fail("boom")
    with pytest.raises(TypeError, match=r"^fail\(\) missing 1 required positional argument: 'message'$"):
        shapes.fail()


def test_failing_module_body_leaves_nothing_behind():
    for _ in range(2):
        with pytest.raises(ModuleNotFoundError, match="no_such_module_anywhere"):
            importlib.import_module("emberkit_probe.broken")
        assert "emberkit_probe.broken" not in sys.modules
