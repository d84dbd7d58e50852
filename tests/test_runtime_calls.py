"""Bodies that receive one Call (tests/runtime_probe/calls.cpp): the module's globals
as they are now, the bound arguments as Values with Python's operators, keyword
names matched whether or not they are the interned parameter names."""

import inspect

import pytest
from runtime_probe import load_probe

calls = load_probe("calls")


@pytest.mark.parametrize(
    "args,kwargs,result",
    [
        (("Ada",), {}, "Hello Ada!"),
        (("Ada",), {"punct": "?", "times": 2}, "Hello Ada?Hello Ada?"),
        (("lbl\udcff",), {}, "Hello lbl\udcff!"),
        ((["x"],), {"punct": 3}, "Hello ['x']3"),
    ],
)
def test_call_body_reads_arguments_and_module_globals(args, kwargs, result):
    assert calls.greet(*args, **kwargs) == result


def fresh(text):
    """An equal str that is not the interned one (as names built at run time are)."""
    copy = "".join([text[:1], text[1:]])
    assert copy == text and copy is not text
    return copy


def test_keyword_names_built_at_run_time_bind_by_equality():
    assert calls.greet(**{fresh("name"): "Ada", fresh("punct"): "?", fresh("times"): 2}) == "Hello Ada?Hello Ada?"
    with pytest.raises(TypeError, match=r"^greet\(\) got multiple values for argument 'name'$"):
        calls.greet("Ada", **{fresh("name"): "Bob"})


def test_call_body_sees_module_globals_as_they_are_now(monkeypatch):
    monkeypatch.setattr(calls, "GREETING", "Bye")
    assert calls.greet("Ada") == "Bye Ada!"
    monkeypatch.delattr(calls, "GREETING")
    with pytest.raises(NameError, match="name 'GREETING' is not defined"):
        calls.greet("Ada")


def test_call_body_operators_are_pythons():
    with pytest.raises(ValueError, match="name must not be empty"):
        calls.greet("")
    with pytest.raises(TypeError, match="can't multiply sequence"):
        calls.greet("Ada", times="2")


def outcome_of(fn, args, kwargs):
    try:
        return ("ok", fn(*args, **kwargs))
    except Exception as error:  # noqa: BLE001 - the kind of error is what is compared
        return (type(error), str(error))


def test_call_body_binds_like_def():
    def greet(name, *, punct="!", times=None):
        pass

    assert inspect.signature(calls.greet) == inspect.signature(greet)
    for args, kwargs in [((), {}), (("a", "b"), {}), (("a",), {"pun": 1})]:
        assert outcome_of(calls.greet, args, kwargs)[1] == outcome_of(greet, args, kwargs)[1].replace(
            "test_call_body_binds_like_def.<locals>.", ""
        )


def test_function_without_module_has_empty_globals():
    orphan = calls.orphan_reading("GREETING")
    with pytest.raises(NameError, match="name 'GREETING' is not defined"):
        orphan()
