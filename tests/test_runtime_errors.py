"""Messages and errors (tests/runtime_probe/errors.cpp): Python errors and every
string a message can hold cross the boundary unchanged, C++ exceptions become
Python errors, and faults in definitions and bodies name the function."""

import pathlib
import re

import pytest
from runtime_probe import load_probe

errors = load_probe("errors")


def test_errors_cross_the_boundary_unchanged():
    with pytest.raises(ValueError, match="^boom$"):
        errors.fail("boom")
    with pytest.raises(TypeError, match=r"^fail\(\) missing 1 required positional argument: 'message'$"):
        errors.fail()


MESSAGE_VALUES = ["plain", "lbl\udcff", "\ud800alone", "é中文", "nul\0byte", "x" * 1_000_000, ["a\udcff"], 3.5]


@pytest.mark.parametrize("value", MESSAGE_VALUES, ids=lambda v: repr(v)[:20])
def test_messages_hold_every_string(value):
    with pytest.raises(ValueError) as error:
        errors.fail_with(value)
    assert error.value.args == (f"label {value} not in training data",)
    with pytest.raises(ValueError) as error:
        errors.fail_through_std_string(value)
    assert error.value.args == (f"Target feature {value} not present in dataframe.",)


class StrFails:
    def __str__(self):
        raise KeyError("own error")


def test_errors_of_the_values_themselves_reach_the_caller():
    with pytest.raises(KeyError, match="own error"):
        errors.fail_with(StrFails())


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
        errors.throw_cpp(kind)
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
        errors.define(fault)
    assert str(error.value) == f"native function emberkit_probe.errors.defined: {text}"
    assert errors.define("none")() is None


@pytest.mark.parametrize(
    "call,text",
    [
        (lambda: errors.misreads(1), "misreads() reads parameter 'nmae', which it does not declare"),
        (lambda: errors.misreads_captured(), "misreads_captured() reads captured value 0 of 0"),
    ],
)
def test_body_reading_undeclared_name_names_the_function(call, text):
    with pytest.raises(SystemError) as error:
        call()
    assert str(error.value) == f"native function emberkit_probe.errors.{text}"


CALL_DECLARATION = re.compile(r"\bCall\s*&\s*(\w+)")
DECLARED = re.compile(r'\b(?:param|kwonly|star_args|star_kwargs)\(\s*"([^"]*)"')


def undeclared_reads(sources):
    """Literal names that bodies read from their arguments but no function declares."""
    texts = [path.read_text() for path in sources]
    declared = {name for text in texts for name in DECLARED.findall(text)}
    reads = set()
    for text in texts:
        for variable in set(CALL_DECLARATION.findall(text)):
            reads |= set(re.findall(rf'\b{variable}\s*(?:\[|\.is_none\()\s*"([^"]*)"', text))
    assert reads, "no argument reads found: the pattern no longer matches the sources"
    return reads - declared


def test_bodies_read_only_declared_parameter_names():
    # Parameter lists are shared between files, so a name counts as declared when any
    # function of the package declares it: this catches the mistyped name.
    root = pathlib.Path(__file__).resolve().parents[1]
    assert undeclared_reads(sorted((root / "src").rglob("*.cpp"))) == set()
    assert undeclared_reads(sorted((root / "tests" / "runtime_probe").glob("*.cpp"))) == {"nmae"}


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
