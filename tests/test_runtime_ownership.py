"""Ownership (tests/runtime_probe/ownership.cpp): what a native function holds is
seen by the collector, so cycles through it are collected, and no call shape, good
or failing, leaks a reference."""

import gc
import inspect
import sys
import weakref

import pytest
from runtime_probe import load_probe

shapes = load_probe("shapes")
classes = load_probe("classes")
closures = load_probe("closures")
calls = load_probe("calls")
errors = load_probe("errors")
ownership = load_probe("ownership")


def test_weak_references_like_def():
    def plain():
        pass

    for fn in (plain, shapes.one, closures.make_adder(1)):
        ref = weakref.ref(fn)
        assert ref() is fn
    fn = closures.make_adder(2)
    ref = weakref.ref(fn)
    del fn
    assert ref() is None  # freed by reference counting, no collection needed


@pytest.mark.parametrize("route", ["captured", "default", "kwdefault", "annotation", "returns", "dict"])
def test_cycle_through_owned_value_is_collected(route):
    holder = []
    if route == "dict":
        fn = closures.make_adder(0)
        fn.holder = holder
    else:
        fn = ownership.hold(holder, route)
    inspect.signature(fn)  # the cached signature holds defaults and annotations too
    holder.append(fn)
    ref = weakref.ref(fn)
    del fn, holder
    gc.collect()
    assert ref() is None


class Name(str):
    """A str subclass has a __dict__, so a function's name can lead back to it."""


@pytest.mark.parametrize("attribute", ["__name__", "__qualname__"])
def test_cycle_through_str_subclass_name_is_collected(attribute):
    fn = ownership.hold([], "captured")
    name = Name("holder")
    name.function = fn
    setattr(fn, attribute, name)
    assert getattr(fn, attribute) is name and repr(fn).startswith("<function holder at ")
    ref = weakref.ref(fn)
    del fn, name
    gc.collect()
    assert ref() is None


def test_module_held_only_by_its_functions_is_collected():
    gc.disable()
    try:
        module = ownership.module_in_cycle()
        assert module() is not None  # only the cycle through its function holds it
        gc.collect()
        assert module() is None
    finally:
        gc.enable()


class Holder:
    method = shapes.everything


def _call_shapes():
    x = object()
    w = classes.Widget(3)
    return x, [
        (shapes.one, (x,), {}),
        (shapes.one, (), {"a": x}),
        (shapes.with_default, (x,), {}),
        (shapes.two_defaults, (x, x), {"d": x}),
        (shapes.star, (x, x, x), {}),
        (shapes.everything, (x, x), {"k": x}),
        (shapes.keyword_only, (x,), {"k": x}),
        (shapes.star_kw_only, (x, x), {"k": x}),
        (shapes.only_kwargs, (), {"a": x, "b": x}),
        (shapes.many, (x, x, x, x, x, x, x), {"h": x, "j": x}),
        (Holder().method, (x,), {"k": x}),
        (w.area, (), {}),
        (classes.Widget.unit, (), {}),
        (closures.make_adder(1), (2,), {}),
        (calls.greet, (x,), {"punct": x}),
        (calls.greet, (), {"".join(["na", "me"]): x}),
        (closures.make_scaler(2), (3,), {}),
        (w.grown, (), {}),
        # error paths
        (shapes.one, (), {}),
        (shapes.one, (x, x), {}),
        (shapes.one, (), {"zzz": x}),
        (shapes.one, (x,), {"a": x}),
        (shapes.keyword_only, (x,), {}),
        (shapes.many, (x,) * 10, {}),
        (errors.fail_with, (x,), {}),
        (errors.misreads, (x,), {}),
    ]


@pytest.mark.parametrize("shape", range(len(_call_shapes()[1])))
def test_no_reference_growth_over_many_calls(shape):
    x, table = _call_shapes()
    fn, args, kwargs = table[shape]

    def run(times):
        for _ in range(times):
            try:
                fn(*args, **kwargs)
            except (TypeError, ValueError, SystemError):
                pass

    run(1000)  # caches and free lists settle first
    gc.collect()
    refs, fn_refs, blocks = sys.getrefcount(x), sys.getrefcount(fn), sys.getallocatedblocks()
    run(100_000)
    gc.collect()
    assert (sys.getrefcount(x), sys.getrefcount(fn)) == (refs, fn_refs)
    # one leaked object per call would be 100,000 blocks
    assert sys.getallocatedblocks() - blocks < 1000
