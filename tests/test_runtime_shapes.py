"""Native functions of many signature shapes, held side by side with `def`s.

Everything Python can observe about a native function of the runtime probe
(tests/runtime_probe/shapes.cpp) must agree with a `def` of the same signature:
introspection, binding and its exact TypeError texts, methods, decorators, pickling.
"""

import functools
import inspect
import pickle
import typing
from typing import List, Optional

import cloudpickle
import pytest
from runtime_probe import load_probe

shapes = load_probe("shapes")
classes = load_probe("classes")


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


def many(a, b, c, d, e, f, g, h, i=9, *, j=10):  # more parameters than a call keeps inline
    return dict(locals())


def annotated(a: int, b: Optional[List[str]] = None, c: "Widget" = None) -> Optional[int]:
    return dict(locals())


REFERENCES = [
    no_params,
    one,
    with_default,
    two_defaults,
    star,
    everything,
    keyword_only,
    star_kw_only,
    only_kwargs,
    many,
    annotated,
]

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
    ((1, 2, 3, 4, 5, 6, 7, 8), {}),
    ((1, 2, 3, 4, 5, 6, 7), {"h": 8, "j": 0}),
    ((1, 2, 3, 4, 5, 6, 7, 8, 9, 10), {}),
    # keyword names that no strict UTF-8 conversion accepts (lone surrogates)
    ((1,), {"\udcff": 2}),
    ((), {"a\udcff": 1, "k": 2}),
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
    assert inspect.getfullargspec(fn)._replace(annotations={}) == inspect.getfullargspec(reference)._replace(
        annotations={}
    )
    assert callable(fn) and not inspect.isclass(fn)


def test_function_type_is_named_by_its_extension():
    assert (type(shapes.one).__module__, type(shapes.one).__name__) == ("emberkit_probe", "function")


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


class EqFails(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise LookupError("own eq")


def outcome_of(fn, args, kwargs):
    try:
        return ("ok", fn(*args, **kwargs))
    except Exception as error:  # noqa: BLE001 - the kind of error is what is compared
        return (type(error), str(error))


@pytest.mark.parametrize("reference", [one, everything], ids=lambda f: f.__name__)
def test_keyword_comparison_errors_reach_the_caller(reference):
    assert outcome_of(native(reference), (), {EqFails("zzz"): 1}) == outcome_of(reference, (), {EqFails("zzz"): 1})


def test_annotations_are_real_objects_and_resolve():
    fn = shapes.annotated
    assert fn.__annotations__ == {"a": int, "b": Optional[List[str]], "c": "Widget", "return": Optional[int]}
    hints = typing.get_type_hints(fn)
    assert hints["b"] == Optional[List[str]]
    assert hints["c"] is classes.Widget  # the string resolves in the function's own module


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
    for fn in (shapes.one, shapes.everything, classes.Widget.area, classes.Widget.describe):
        assert pickle.loads(pickle.dumps(fn, protocol)) is fn
    assert cloudpickle.loads(cloudpickle.dumps(shapes.one)) is shapes.one
