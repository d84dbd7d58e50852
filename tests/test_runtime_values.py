"""rt::Value (tests/runtime_probe/values.cpp): its C++ operators are Python's, held
side by side with the operator module, against objects and C++ literals."""

import operator

import pytest
from runtime_probe import load_probe

values = load_probe("values")


class Expr:
    """Stands in for a Spark Column: every operator builds an expression."""

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text

    def _binary(symbol):
        def apply(self, other):
            return Expr(f"({self!r} {symbol} {other!r})")

        return apply

    def _reflected(symbol):
        def apply(self, other):
            return Expr(f"({other!r} {symbol} {self!r})")

        return apply

    __eq__, __ne__, __lt__, __le__ = _binary("=="), _binary("!="), _binary("<"), _binary("<=")
    __gt__, __ge__, __or__, __and__ = _binary(">"), _binary(">="), _binary("|"), _binary("&")
    __add__, __sub__, __mul__, __truediv__, __mod__ = (
        _binary("+"),
        _binary("-"),
        _binary("*"),
        _binary("/"),
        _binary("%"),
    )
    __rsub__, __ror__ = _reflected("-"), _reflected("|")
    __hash__ = None

    def __invert__(self):
        return Expr(f"~{self!r}")

    def __neg__(self):
        return Expr(f"-{self!r}")

    def __getitem__(self, key):
        return Expr(f"{self!r}[{key!r}]")

    def __call__(self, arg):
        return Expr(f"{self!r}({arg!r})")

    def __bool__(self):
        raise ValueError("Cannot convert column into bool")


BINARY = ["eq", "ne", "lt", "le", "gt", "ge", "or_", "and_", "add", "sub", "mul", "truediv", "mod", "getitem"]
OPERANDS = [
    (1, 2),
    (3.5, 3.5),
    ({1, 2}, {2, 3}),
    ("ab", "ab"),
    ([1, 2], 1),
    ({"k": 1}, "k"),
    (Expr("a"), Expr("b")),
    (Expr("a"), 0),
    (1, "x"),
    (1, 0),
    (None, None),
]


def python_result(function):
    try:
        result = function()
    except Exception as error:  # noqa: BLE001 - the kind of error is what is compared
        return (type(error), str(error))
    return (type(result), repr(result))


@pytest.mark.parametrize("op", BINARY)
@pytest.mark.parametrize("a,b", OPERANDS, ids=repr)
def test_value_binary_operators_are_pythons(op, a, b):

    assert python_result(lambda: values.value_operation(op, a, b)) == python_result(lambda: getattr(operator, op)(a, b))


@pytest.mark.parametrize("a", [1, 0, 2.5, "", "x", [], [0], {1}, None, Expr("a"), float("nan")], ids=repr)
def test_value_unary_operators_call_and_truth_are_pythons(a):

    assert python_result(lambda: values.value_operation("truth", a)) == python_result(lambda: bool(a))
    assert python_result(lambda: values.value_operation("invert", a)) == python_result(lambda: operator.invert(a))
    assert python_result(lambda: values.value_operation("neg", a)) == python_result(lambda: operator.neg(a))
    assert python_result(lambda: values.value_operation("call", a, 7)) == python_result(lambda: a(7))


@pytest.mark.parametrize("x", ["", "m", "z", 1, 3, True, Expr("c")], ids=repr)
def test_value_operators_take_cpp_literals_on_either_side(x):
    expected = {
        "x == ''": lambda: x == "",
        "'' != x": lambda: "" != x,
        "x < 2": lambda: x < 2,
        "2.5 <= x": lambda: 2.5 <= x,
        "x == True": lambda: x == True,  # noqa: E712 - the operator itself is under test
        "x | py_none": lambda: x | None,
        "py_int - x": lambda: 10 - x,
        "x == x.attr": lambda: x == x.__class__,
        "std_string > x": lambda: "m" > x,
        "bool(x)": lambda: bool(x),
    }
    results = {key: python_result(f) for key, f in expected.items()}
    failures = [result for result in results.values() if issubclass(result[0], Exception)]
    got = python_result(lambda: {key: (type(v), repr(v)) for key, v in values.value_literals(x).items()})
    # the operations run in the order listed: the first that Python refuses stops them
    assert got == (failures[0] if failures else (dict, repr(results)))


def test_value_item_assignment_writes_through():
    assert values.value_set_item({}, "k", 1) == {"k": 1}
    with pytest.raises(TypeError):
        values.value_set_item((), 0, 1)
