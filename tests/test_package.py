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
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, check=True
    ).stdout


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
    out = run_python(
        """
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
    """
        % IMPORT_ORDER
    ).split("\n")
    assert out[0] == "True"  # a second import runs no body and registers nothing again
    assert out[1].split() == IMPORT_ORDER


REGISTRATIONS = [
    "ks_2samp",
    "predictions",
    "accuracy",
    "true_pos_rate",
    "true_neg_rate",
    "demographic_parity",
    "equal_odds_tpr",
    "equal_odds_tnr",
    "equal_opportunity",
    "individual_fairness",
    "metric_diff",
    "histogram handler",
]


@pytest.mark.parametrize("first_import", ["emberkit", "emberkit.datasets.builders.bias_dataset_builder"])
def test_host_receives_every_registration_once_in_order(first_import):
    out = run_python(
        """
        import importlib
        import zentrik, zentrik.calculation_handlers as calculations
        events = []
        register_calculation = calculations.proxy_calculation_for_type
        register_handler = zentrik.register_histogram_handler
        def proxy_calculation_for_type(name, data_type):
            events.append((name, data_type))
            return register_calculation(name, data_type)
        def register_histogram_handler(data_type, handler):
            events.append(("histogram handler", data_type, handler))
            return register_handler(data_type, handler)
        calculations.proxy_calculation_for_type = proxy_calculation_for_type
        zentrik.register_histogram_handler = register_histogram_handler
        importlib.import_module(%r)
        import emberkit
        from pyspark.sql.dataframe import DataFrame
        first = len(events)
        for name in %r:
            importlib.import_module(name)
        import emberkit.metrics, emberkit.datasets
        print(len(events) == first)
        print(all(e[1] is DataFrame for e in events))
        print(events[-1][2] is emberkit.calculation_handlers.spark_histogram_handler)
        print(" ".join(e[0].replace(" ", "_") for e in events))
    """
        % (first_import, IMPORT_ORDER)
    ).split("\n")
    assert out[:3] == ["True", "True", "True"]  # nothing registered again; all for Spark frames
    assert out[3].split() == [r.replace(" ", "_") for r in REGISTRATIONS]


PUBLIC = [
    "SimpleSparkDataset",
    "BiasSparkDataset",
    "SimpleSparkDatasetBuilder",
    "BiasSparkDatasetBuilder",
    "SparkPrecalculatedModel",
]
METRICS = [
    "spark_accuracy",
    "spark_demographic_parity",
    "spark_equal_odds_tnr",
    "spark_equal_odds_tpr",
    "spark_equal_opportunity",
    "spark_metric_diff",
    "spark_true_neg_rate",
    "spark_true_pos_rate",
]


@pytest.mark.parametrize(
    "package, expected",
    [
        ("emberkit", PUBLIC),
        ("emberkit.datasets", PUBLIC[:4]),
        ("emberkit.datasets.builders", ["SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"]),
    ],
)
def test_star_import_binds_exactly_the_public_names(package, expected):
    module = importlib.import_module(package)
    assert module.__all__ == expected and type(module.__all__) is list
    namespace = {}
    exec(f"from {package} import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(expected)


@pytest.mark.parametrize(
    "name, home",
    [
        ("SimpleSparkDataset", "emberkit.datasets.simple_spark_dataset"),
        ("BiasSparkDataset", "emberkit.datasets.bias_spark_dataset"),
        ("SimpleSparkDatasetBuilder", "emberkit.datasets.builders.simple_dataset_builder"),
        ("BiasSparkDatasetBuilder", "emberkit.datasets.builders.bias_dataset_builder"),
        ("SparkPrecalculatedModel", "emberkit.model"),
        ("spark_histogram_handler", "emberkit.calculation_handlers"),
        ("spark_ks_2samp", "emberkit.calculation_handlers"),
        ("predictions_from_sklearn", "emberkit.utils"),
    ]
    + [(name, "emberkit.metrics") for name in METRICS],
)
def test_re_exported_names_are_the_defining_modules_objects(name, home):
    obj = getattr(importlib.import_module(home), name)
    assert getattr(emberkit, name) is obj
    if name in PUBLIC[:4]:
        assert getattr(emberkit.datasets, name) is obj
    if name.endswith("Builder"):
        assert getattr(emberkit.datasets.builders, name) is obj


def test_package_bindings_beside_the_public_names():
    from pyspark.sql.dataframe import DataFrame

    import zentrik

    assert emberkit.register_histogram_handler is zentrik.register_histogram_handler
    assert emberkit.SparkDataFrame is DataFrame
    assert not hasattr(emberkit, "spark_individual_fairness")
    assert callable(emberkit.metrics.spark_individual_fairness)


def python_twin(fn):
    """A `def` with the parameters of `fn` (defaults replaced, annotations dropped)."""
    sig = inspect.signature(fn)
    params = [
        p.replace(annotation=p.empty, default=p.empty if p.default is p.empty else None)
        for p in sig.parameters.values()
    ]
    namespace = {}
    exec(f"def twin{sig.replace(parameters=params, return_annotation=sig.empty)}: pass", namespace)
    twin = namespace["twin"]
    twin.__qualname__ = fn.__qualname__
    return twin


NEW_CALLABLES = [
    "BiasSparkDataset.__init__",
    "BiasSparkDataset.protected_name",
    "BiasSparkDataset.protected",
    "BiasSparkDataset.get_restricted_features",
    "BiasSparkDataset.compare_feature",
    "BiasSparkDataset.get_metric_calculation_params",
    "BiasSparkDataset.get_protected_metric_calculation_params",
    "BiasSparkDatasetBuilder.reset",
    "BiasSparkDatasetBuilder.build",
    "BiasSparkDatasetBuilder.add_protected_name",
    "BiasSparkDatasetBuilder.set_retain_protected_feature",
    "BiasSparkDatasetBuilder.from_spark_dataframe",
    "BiasSparkDatasetBuilder.from_split_spark_dataframes",
    "BiasSparkDatasetBuilder.dataset",
    "BiasSparkDatasetBuilder.datasets",
    "BiasSparkDatasetBuilder.bias_params",
    "spark_accuracy",
    "spark_metric_diff",
    "spark_individual_fairness",
]


def native_callables():
    found = []
    for name in TREE:
        for value in vars(importlib.import_module(name)).values():
            members = vars(value).values() if isinstance(value, type) and value.__module__ == name else [value]
            for member in members:
                member = getattr(member, "__func__", getattr(member, "fget", member))
                member = getattr(member, "__wrapped__", member)  # host decorators wrap some
                if (
                    type(member).__name__ == "function"
                    and type(member).__module__ == "emberkit"
                    and member.__module__ == name
                ):
                    found.append(member)
    return found


@pytest.mark.parametrize(
    "args,kwargs",
    [
        ((), {}),
        (tuple(object() for _ in range(30)), {}),
        ((), {"no_such_parameter_anywhere": 1}),
        ((1,), {"self": 1, "df": 2, "data": 3, "x": 4}),
    ],
)
def test_public_callables_reject_bad_argument_shapes_like_python(args, kwargs):
    callables = native_callables()
    assert set(NEW_CALLABLES) <= {fn.__qualname__ for fn in callables}
    for fn in callables:
        twin = python_twin(fn)
        try:
            twin(*args, **kwargs)
        except TypeError as expected:
            with pytest.raises(TypeError) as raised:
                fn(*args, **kwargs)
            assert str(raised.value) == str(expected)
