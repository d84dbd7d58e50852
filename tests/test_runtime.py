"""The native function type, class builder and module tree, seen from Python.

Native functions of the probe extension (tests/runtime_probe) are held side by side
with `def` functions of the same signature: everything Python can observe about
them must agree.
"""

import functools
import gc
import importlib
import inspect
import pathlib
import pickle
import re
import sys
import typing
import weakref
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
    assert fn.__annotations__ == {"a": int, "b": Optional[List[str]], "c": "Widget", "return": Optional[int]}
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
    assert (Widget_.__module__, Widget_.__qualname__, Widget_.__doc__) == (
        "emberkit_probe.shapes",
        "Widget",
        "A widget.",
    )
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


# ---- ownership: weak references, cycles, references over many calls ---------------


def test_weak_references_like_def():
    def plain():
        pass

    for fn in (plain, shapes.one, shapes.make_adder(1)):
        ref = weakref.ref(fn)
        assert ref() is fn
    fn = shapes.make_adder(2)
    ref = weakref.ref(fn)
    del fn
    assert ref() is None  # freed by reference counting, no collection needed


@pytest.mark.parametrize("route", ["captured", "default", "kwdefault", "annotation", "returns", "dict"])
def test_cycle_through_owned_value_is_collected(route):
    holder = []
    if route == "dict":
        fn = shapes.make_adder(0)
        fn.holder = holder
    else:
        fn = shapes.hold(holder, route)
    inspect.signature(fn)  # the cached signature holds defaults and annotations too
    holder.append(fn)
    ref = weakref.ref(fn)
    del fn, holder
    gc.collect()
    assert ref() is None


class Holder:
    method = shapes.everything


def _call_shapes():
    x = object()
    w = shapes.Widget(3)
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
        (Holder().method, (x,), {"k": x}),
        (w.area, (), {}),
        (shapes.Widget.unit, (), {}),
        (shapes.make_adder(1), (2,), {}),
        (shapes.greet, (x,), {"punct": x}),
        (shapes.make_scaler(2), (3,), {}),
        (w.grown, (), {}),
        # error paths
        (shapes.one, (), {}),
        (shapes.one, (x, x), {}),
        (shapes.one, (), {"zzz": x}),
        (shapes.one, (x,), {"a": x}),
        (shapes.keyword_only, (x,), {}),
        (shapes.fail_with, (x,), {}),
        (shapes.misreads, (x,), {}),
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


# ---- messages and C++ exceptions ---------------------------------------------------

MESSAGE_VALUES = ["plain", "lbl\udcff", "\ud800alone", "é中文", "nul\0byte", "x" * 1_000_000, ["a\udcff"], 3.5]


@pytest.mark.parametrize("value", MESSAGE_VALUES, ids=lambda v: repr(v)[:20])
def test_messages_hold_every_string(value):
    with pytest.raises(ValueError) as error:
        shapes.fail_with(value)
    assert error.value.args == (f"label {value} not in training data",)
    with pytest.raises(ValueError) as error:
        shapes.fail_through_std_string(value)
    assert error.value.args == (f"Target feature {value} not present in dataframe.",)


class StrFails:
    def __str__(self):
        raise KeyError("own error")


class EqFails(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise LookupError("own eq")


def test_errors_of_the_values_themselves_reach_the_caller():
    with pytest.raises(KeyError, match="own error"):
        shapes.fail_with(StrFails())
    for reference in (one, everything):
        assert outcome_of(native(reference), (), {EqFails("zzz"): 1}) == outcome_of(reference, (), {EqFails("zzz"): 1})


def outcome_of(fn, args, kwargs):
    try:
        return ("ok", fn(*args, **kwargs))
    except Exception as error:  # noqa: BLE001 - the kind of error is what is compared
        return (type(error), str(error))


@pytest.mark.parametrize(
    "kind,error,message",
    [
        ("bad_alloc", MemoryError, ""),
        ("logic_error", SystemError, "probe logic error"),
        ("cast", TypeError, "Unable to cast"),
        ("unknown", SystemError, "unknown C++ exception in a native function"),
    ],
)
def test_cpp_exceptions_become_python_errors(kind, error, message):
    with pytest.raises(error) as raised:
        shapes.throw_cpp(kind)
    assert message in str(raised.value) and type(raised.value) is error


# ---- faults in definitions and bodies ---------------------------------------------


@pytest.mark.parametrize(
    "fault,text",
    [
        ("duplicate", "duplicate parameter 'a'"),
        ("not_identifier", "parameter name 'a b' is not an identifier"),
        ("default_order", "parameter 'b' without a default follows a parameter with one"),
        ("positional_after_star", "positional parameter 'a' follows * or a keyword-only parameter"),
        ("after_kwargs", "parameter 'k' follows **kwargs"),
        ("two_stars", "*b follows * or a keyword-only parameter"),
        ("no_body", "no body"),
        ("captures_not_tuple", "captures must be a tuple"),
    ],
)
def test_definition_faults_found_when_the_function_is_made(fault, text):
    with pytest.raises(SystemError) as error:
        shapes.define(fault)
    assert str(error.value) == f"native function emberkit_probe.shapes.defined: {text}"
    assert shapes.define("none")() is None


@pytest.mark.parametrize(
    "call,text",
    [
        (lambda: shapes.misreads(1), "misreads() reads parameter 'nmae', which it does not declare"),
        (lambda: shapes.misreads_captured(), "misreads_captured() reads captured value 0 of 0"),
    ],
)
def test_body_reading_undeclared_name_names_the_function(call, text):
    with pytest.raises(SystemError) as error:
        call()
    assert str(error.value) == f"native function emberkit_probe.shapes.{text}"


ARGS_DECLARATION = re.compile(r"\b(?:Args|Call)\s*&\s*(\w+)")
DECLARED = re.compile(r'\b(?:param|kwonly|star_args|star_kwargs)\(\s*"([^"]*)"')


def undeclared_reads(sources):
    """Literal names that bodies read from their arguments but no function declares."""
    texts = [path.read_text() for path in sources]
    declared = {name for text in texts for name in DECLARED.findall(text)}
    reads = set()
    for text in texts:
        for variable in set(ARGS_DECLARATION.findall(text)):
            reads |= set(re.findall(rf'\b{variable}\s*(?:\[|\.is_none\()\s*"([^"]*)"', text))
    assert reads, "no argument reads found: the pattern no longer matches the sources"
    return reads - declared


def test_bodies_read_only_declared_parameter_names():
    # Parameter lists are shared between files, so a name counts as declared when any
    # function of the package declares it: this catches the mistyped name.
    root = pathlib.Path(__file__).resolve().parents[1]
    assert undeclared_reads(sorted((root / "src").rglob("*.cpp"))) == set()
    assert undeclared_reads([root / "tests" / "runtime_probe" / "probe.cpp"]) == {"nmae"}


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
    fn = WRAPPED[where](shapes.Widget)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(fn, protocol)) is fn
    assert cloudpickle.loads(cloudpickle.dumps(fn)) is fn


def test_bound_classmethod_cloudpickles_like_python_classmethod():
    class Python:
        @classmethod
        def unit(cls):
            return cls.__name__

    assert cloudpickle.loads(cloudpickle.dumps(Python.unit))() == "Python"
    bound = shapes.Widget.unit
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


# ---- sub-interpreters -------------------------------------------------------------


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


# ---- Value: Python's operators in C++ ---------------------------------------------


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
    import operator

    assert python_result(lambda: shapes.value_operation(op, a, b)) == python_result(lambda: getattr(operator, op)(a, b))


@pytest.mark.parametrize("a", [1, 0, 2.5, "", "x", [], [0], {1}, None, Expr("a"), float("nan")], ids=repr)
def test_value_unary_operators_call_and_truth_are_pythons(a):
    import operator

    assert python_result(lambda: shapes.value_operation("truth", a)) == python_result(lambda: bool(a))
    assert python_result(lambda: shapes.value_operation("invert", a)) == python_result(lambda: operator.invert(a))
    assert python_result(lambda: shapes.value_operation("neg", a)) == python_result(lambda: operator.neg(a))
    assert python_result(lambda: shapes.value_operation("call", a, 7)) == python_result(lambda: a(7))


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
    got = python_result(lambda: {key: (type(v), repr(v)) for key, v in shapes.value_literals(x).items()})
    # the operations run in the order listed: the first that Python refuses stops them
    assert got == (failures[0] if failures else (dict, repr(results)))


def test_value_item_assignment_writes_through():
    assert shapes.value_set_item({}, "k", 1) == {"k": 1}
    with pytest.raises(TypeError):
        shapes.value_set_item((), 0, 1)


# ---- the package's own messages ---------------------------------------------------


def test_package_messages_hold_lone_surrogates_spark(spark):
    from emberkit.datasets.builders.simple_dataset_builder import SimpleSparkDatasetBuilder
    from emberkit.datasets.simple_spark_dataset import SimpleSparkDataset

    name = "lbl\udcff"
    df = spark.createDataFrame([(1, 2)], ["a", "b"])
    with pytest.raises(ValueError) as error:
        SimpleSparkDataset(training_data=df, feature_names=["a"], target_name=name)
    assert error.value.args == (f"{name} not in training data",)
    # this message passes through a std::string parameter on its way
    with pytest.raises(Exception, match="^Target feature lbl\udcff not present in dataframe.$"):
        SimpleSparkDatasetBuilder.from_spark_dataframe(df, target_feature=name)


# ---- bodies that receive one Call ---------------------------------------------------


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
    assert shapes.greet(*args, **kwargs) == result


def test_call_body_sees_module_globals_as_they_are_now(monkeypatch):
    monkeypatch.setattr(shapes, "GREETING", "Bye")
    assert shapes.greet("Ada") == "Bye Ada!"
    monkeypatch.delattr(shapes, "GREETING")
    with pytest.raises(NameError, match="name 'GREETING' is not defined"):
        shapes.greet("Ada")


def test_call_body_operators_are_pythons():
    with pytest.raises(ValueError, match="name must not be empty"):
        shapes.greet("")
    with pytest.raises(TypeError, match="can't multiply sequence"):
        shapes.greet("Ada", times="2")
    assert shapes.make_scaler(3)([1]) == [1, 1, 1]


def test_call_body_binds_like_def():
    def greet(name, *, punct="!", times=None):
        pass

    assert inspect.signature(shapes.greet) == inspect.signature(greet)
    for args, kwargs in [((), {}), (("a", "b"), {}), (("a",), {"pun": 1})]:
        assert outcome_of(shapes.greet, args, kwargs)[1] == outcome_of(greet, args, kwargs)[1].replace(
            "test_call_body_binds_like_def.<locals>.", ""
        )


def test_call_closure_captures_and_pickles():
    scaler = shapes.make_scaler(10)
    assert scaler(4) == 40
    rebuilt = cloudpickle.loads(cloudpickle.dumps(scaler))
    assert rebuilt is not scaler and rebuilt(5) == 50 and pickle.loads(pickle.dumps(scaler))(1) == 10


def test_call_method_of_built_class_reads_module():
    grown = shapes.Widget(3).grown(by=4)
    assert type(grown) is shapes.Widget and grown.size == 7
    assert shapes.Widget.grown.__module__ == shapes.__name__
    assert shapes.Widget.grown.__globals__ is vars(shapes)


def test_function_without_module_has_empty_globals():
    orphan = shapes.orphan_reading("GREETING")
    with pytest.raises(NameError, match="name 'GREETING' is not defined"):
        orphan()


def test_module_held_only_by_its_functions_is_collected():
    gc.disable()
    try:
        module = shapes.module_in_cycle()
        assert module() is not None  # only the cycle through its function holds it
        gc.collect()
        assert module() is None
    finally:
        gc.enable()


# ---- Spark helpers ------------------------------------------------------------------


@pytest.mark.parametrize(
    "name,quoted", [("a", "`a`"), ("a.b", "`a.b`"), ("x`y", "`x``y`"), ("", "``"), ("``", "``````"), ("é 中", "`é 中`")]
)
def test_spark_quote_name(name, quoted):
    assert shapes.spark_quote_name(name) == quoted


ODD_NAMES = ["plain", "a.b", "with space", "tick`s", "`", "50%", "é中", "a"]


def test_spark_columns_select_exactly_the_named_column(spark):
    # "a" beside "a.b": a bare "a.b" would be read as field b of a struct column a.
    df = spark.createDataFrame([tuple(range(len(ODD_NAMES)))], ODD_NAMES)
    row = df.select(*shapes.spark_columns(ODD_NAMES)).first()
    assert list(row) == list(range(len(ODD_NAMES)))
    (struct_row,) = (
        spark.createDataFrame([((1, 2), 3)], "a struct<b:int,c:int>, `a.b` int")
        .select(shapes.spark_column("a.b"))
        .collect()
    )
    assert struct_row[0] == 3
    expression = shapes.spark_function("col")("plain") + 1
    assert shapes.spark_column(expression) is expression


def test_spark_type_facts():
    from pyspark.sql import types as T

    expected = {
        T.ByteType(): (True, False),
        T.ShortType(): (True, False),
        T.IntegerType(): (True, False),
        T.LongType(): (True, False),
        T.FloatType(): (True, True),
        T.DoubleType(): (True, True),
        T.DecimalType(10, 2): (True, False),
        T.StringType(): (False, False),
        T.BooleanType(): (False, False),
        T.TimestampNTZType(): (False, False),
        T.DateType(): (False, False),
    }
    for data_type, (numeric, floating) in expected.items():
        assert shapes.spark_type_facts(data_type) == (type(data_type).__name__, numeric, floating)

    class Decimal(T.UserDefinedType):  # its typeName() is "decimal", as DecimalType's is
        @classmethod
        def sqlType(cls):
            return T.StringType()

    assert Decimal.typeName() == T.DecimalType.typeName()
    assert shapes.spark_type_facts(Decimal()) == ("Decimal", False, False)

    class Wide(T.DoubleType):
        pass

    assert shapes.spark_type_facts(Wide()) == ("Wide", True, True)
