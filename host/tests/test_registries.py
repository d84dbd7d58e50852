import itertools

import pytest

import zentrik
from zentrik import NotRegisteredError, get_histogram_handler, histogram, register_histogram_handler
from zentrik.calculation_handlers import (
    calculate,
    get_calculation,
    proxy_calculation_for_type,
    registrations,
)

_counter = itertools.count()


@pytest.fixture
def name():
    """A calculation name no other test uses: the registries are process-wide."""
    return f"calc_{next(_counter)}"


def make_types():
    # Fresh classes per test, so registrations of one test never leak into another.
    class A:
        pass

    class B(A):
        pass

    class C(B):
        pass

    return A, B, C


# histogram handlers


def test_histogram_dispatches_on_type_of_expected_and_forwards_everything():
    A, B, _ = make_types()
    calls = []

    def handler(expected, new, **kwargs):
        calls.append((expected, new, kwargs))
        return "binned"

    register_histogram_handler(A, handler)
    expected, new = A(), B()
    assert histogram(expected, new, number_of_bins=5, is_categorical=True) == "binned"
    assert calls == [(expected, new, {"number_of_bins": 5, "is_categorical": True})]
    # `new` being a registered type does not matter: only `expected` picks the handler.
    with pytest.raises(NotRegisteredError):
        histogram(object(), A())


def test_histogram_handler_resolves_nearest_registered_base_class():
    A, B, C = make_types()
    on_a, on_b = (lambda e, n: "a"), (lambda e, n: "b")
    register_histogram_handler(A, on_a)
    assert get_histogram_handler(C) is on_a
    register_histogram_handler(B, on_b)
    assert get_histogram_handler(A) is on_a
    assert get_histogram_handler(B) is on_b
    assert get_histogram_handler(C) is on_b
    assert histogram(C(), C()) == "b"


def test_registering_histogram_handler_again_replaces_and_is_logged():
    A, _, _ = make_types()
    first, second = (lambda e, n: 1), (lambda e, n: 2)
    before = len(zentrik.histogram_handler_registrations())
    register_histogram_handler(A, first)
    register_histogram_handler(A, second)
    assert get_histogram_handler(A) is second
    assert zentrik.histogram_handler_registrations()[before:] == [A, A]


def test_missing_histogram_handler_error_names_the_type():
    A, _, _ = make_types()
    with pytest.raises(NotRegisteredError, match=r"A\b") as err:
        get_histogram_handler(A)
    # Callers may treat it as a failed lookup or as unsupported data.
    assert isinstance(err.value, LookupError) and isinstance(err.value, TypeError)


@pytest.mark.parametrize("bad_type, handler", [("not a class", len), (int, "not callable")])
def test_register_histogram_handler_rejects_bad_arguments(bad_type, handler):
    with pytest.raises(TypeError):
        register_histogram_handler(bad_type, handler)


# calculation registry


def test_decorator_returns_transparent_wrapper_and_registers_the_function(name):
    A, _, _ = make_types()

    def spark_thing(df1, df2, *, scale=1):
        """Docs."""
        return (df1, df2, scale)

    wrapped = proxy_calculation_for_type(name, A)(spark_thing)
    assert wrapped is not spark_thing
    assert wrapped.__wrapped__ is spark_thing
    assert (wrapped.__name__, wrapped.__doc__) == ("spark_thing", "Docs.")
    result_object = object()
    assert wrapped(df2=result_object, df1=1, scale=3) == (1, result_object, 3)
    assert get_calculation(name, A) is spark_thing


def test_wrapper_propagates_exceptions_unchanged(name):
    A, _, _ = make_types()
    boom = RuntimeError("boom")

    @proxy_calculation_for_type(name, A)
    def fails():
        raise boom

    with pytest.raises(RuntimeError) as err:
        fails()
    assert err.value is boom


def test_implementations_are_kept_per_name_and_type(name):
    A, B, C = make_types()
    other_name = name + "_other"
    proxy_calculation_for_type(name, A)(lambda data: ("name", "A"))
    proxy_calculation_for_type(name, B)(lambda data: ("name", "B"))
    proxy_calculation_for_type(other_name, A)(lambda data: ("other", "A"))

    assert calculate(name, A()) == ("name", "A")
    assert calculate(name, C()) == ("name", "B")
    assert calculate(other_name, C()) == ("other", "A")
    with pytest.raises(NotRegisteredError, match=name):
        calculate(other_name + "_missing", A())
    with pytest.raises(NotRegisteredError):
        calculate(name, object())


def test_registering_calculation_again_replaces(name):
    A, _, _ = make_types()
    proxy_calculation_for_type(name, A)(lambda data: "first")
    proxy_calculation_for_type(name, A)(lambda data: "second")
    assert calculate(name, A()) == "second"


class Frame:
    pass


def metric(pred, label, data, **kwargs):
    return {"pred": pred, "label": label, "data": data, **kwargs}


@pytest.mark.parametrize(
    "args, kwargs",
    [
        # Data first positional.
        ((Frame(), "p", "l"), {}),
        # Metric style: column names first, frame under the keyword `data`.
        (("p", "l"), {"data": Frame()}),
        # All keywords.
        ((), {"pred": "p", "label": "l", "data": Frame()}),
    ],
)
def test_calculate_finds_the_data_and_passes_arguments_unchanged(name, args, kwargs):
    calls = []

    def impl(*a, **k):
        calls.append((a, k))
        return "ok"

    proxy_calculation_for_type(name, Frame)(impl)
    proxy_calculation_for_type(name, str)(lambda *a, **k: "dispatched on a column name")
    assert calculate(name, *args, **kwargs) == "ok"
    assert calls == [(args, kwargs)]


def test_calculate_with_explicit_data_type_does_not_inspect_arguments(name):
    proxy_calculation_for_type(name, Frame)(metric)
    result = calculate(name, pred="p", label="l", data=None, data_type=Frame, extra=1)
    assert result == {"pred": "p", "label": "l", "data": None, "extra": 1}


def test_calculate_without_data_is_a_clear_type_error(name):
    proxy_calculation_for_type(name, Frame)(metric)
    with pytest.raises(TypeError, match="no data to dispatch on"):
        calculate(name, pred="p", label="l")


def test_registrations_lists_every_registration_in_order(name):
    A, B, _ = make_types()
    before = len(registrations())
    proxy_calculation_for_type(name + "_1", A)(lambda d: 0)
    proxy_calculation_for_type(name + "_2", B)(lambda d: 0)
    proxy_calculation_for_type(name + "_1", A)(lambda d: 0)
    assert registrations()[before:] == [(name + "_1", A), (name + "_2", B), (name + "_1", A)]
    # Callers get a snapshot, not the registry's own list.
    registrations().clear()
    assert len(registrations()) == before + 3


@pytest.mark.parametrize("calc_name, data_type", [(None, Frame), ("x", "not a class")])
def test_proxy_calculation_rejects_bad_arguments(calc_name, data_type):
    with pytest.raises(TypeError):
        proxy_calculation_for_type(calc_name, data_type)
