// emberkit.drift: drift of a whole dataset between two periods. The algorithm
// lives beside it, in drift/ (inputs, the Spark passes, the table).
#include "emberkit/drift/drift.h"
#include "emberkit/bodies.h"
#include "emberkit/drift/frames.h"

namespace emberkit {

namespace {

using rt::Value;

// Passed as .doc to m.def below, so it becomes dataset_drift's Python docstring. The defaults it
// names (bins, max_categories, splits, thresholds) must match the parameter list and Verdict.
const char* const kDatasetDriftDoc =
    R"doc(Drift of every feature between two periods, in a fixed number of Spark passes.

    ``data`` is a Spark dataset of this package, whose splits are the periods
    (``expected_split`` against ``new_split``, training against testing by
    default), or the expected period's DataFrame with the new period's DataFrame
    as ``new``.

    Continuous features are binned at the deciles of the expected period
    (``bins`` quantile bins), the outer edges stretched to the extremes of both
    periods, or at the edges ``breakpoints`` gives per feature; a boolean is
    binned as 0/1, a date as days and a timestamp as seconds since 1970-01-01
    UTC. A value holding at least 1/``bins`` of a period's values gets a bin of
    its own (its edge repeated in ``bins``), and a feature with at most ``bins``
    distinct values gets one bin per value. Values are compared with the edges:
    bins are closed below and open above, the last closed. Categorical features
    count each value: at most ``max_categories`` categories of the expected
    period shown (those with the largest share of either period's rows), the
    rest lumped into ``"(other)"``, and categories the expected period has no
    rows of into ``"(new)"``. Missing values (null, and NaN for continuous
    features) are one more bin.

    Returns a pandas DataFrame, one row per feature in input order: ``feature``,
    ``role`` ("feature" or "target"), ``kind`` ("continuous" or "categorical"),
    ``expected_rows``, ``new_rows``, ``expected_missing``, ``new_missing``,
    ``bins`` (edges, or category labels), ``expected_shares`` and ``new_shares``
    (rows per bin over the period's rows, then the share of missing values),
    ``psi`` (population stability index over those shares, each floored at
    1e-4), ``js_distance`` (Jensen-Shannon distance, base 2, of the shares),
    ``test`` ("ks" or "chi2"), ``ks_statistic`` (two-sample Kolmogorov-Smirnov
    statistic of a continuous feature's values), ``chi2_statistic`` (Pearson's
    chi-square test of homogeneity of a categorical feature's bins),
    ``p_value`` (of that test; SciPy's ks_2samp default method for KS),
    ``drifted`` and ``reason`` (the verdict and why), and ``note`` (what is
    unusual about the feature, else None).

    A feature has drifted when its PSI or its Jensen-Shannon distance reaches
    its threshold and its test, where there is one, has a p-value below its
    threshold. ``thresholds`` overrides any of the defaults
    ``{"psi": 0.2, "js_distance": 0.1, "p_value": 0.05}``.

    Raises ValueError or TypeError, naming the feature or option, before any
    Spark job for a feature that is not a column of both periods, a categorical
    feature whose type differs between the periods, breakpoints that are not
    ascending, ``bins`` or ``max_categories`` outside 1 .. 1000, or unknown or
    out-of-range thresholds; ValueError for a period without rows. A feature
    without values in a period gets a row that says so in ``note``.
    )doc";

// SciPy's statistics, which the table needs once the passes are done: where the
// caller has not imported them yet, a thread imports them while the driver waits
// for Spark; the import system's module lock makes the table's own import wait.
void import_meanwhile() {
    // Already imported (by name in sys.modules): there is nothing to overlap with, so no thread is
    // started.
    if (rt::import("sys").attr("modules").contains("scipy.stats")) return;
    Value import_module = rt::import("importlib").attr("import_module");
    // With daemon=True, a thread still importing does not hold the interpreter open at exit. The
    // thread is never joined; the table's own import of scipy.stats is what waits for it.
    Value thread = rt::import("threading")
                       .attr("Thread")(py::arg("target") = import_module,
                                       py::arg("args") = py::make_tuple("scipy.stats"), py::arg("daemon") = true);
    // start returns at once, and the driver goes on to the first pass while the import runs.
    thread.attr("start")();
}

// Order matters here. read_inputs raises on bad inputs before the thread starts or any Spark job
// runs. The import starts before first_pass so that it overlaps the Spark passes. count_passes
// needs the FirstPass, and drift_table reads all three results.
rt::object dataset_drift(const rt::Call& c) {
    drift::Inputs in = drift::read_inputs(c);
    import_meanwhile();
    drift::FirstPass first = drift::first_pass(in);
    std::vector<drift::Counts> counts = drift::count_passes(in, first);
    return drift::drift_table(in, first, counts);
}

}  // namespace

// Imports come first, because the annotations below are built from m["Optional"], m["Dict"] and
// the rest.
void drift_body(rt::Module& m) {
    m.import_from("typing", {"Any", "Dict", "List", "Optional", "Sequence"});
    m.import_as("pandas", "pd");
    // Spark's DataFrame is bound as SparkDataFrame, kept apart from pd.DataFrame, which is the
    // return annotation.
    m.import_from("pyspark.sql.dataframe", {{"DataFrame", "SparkDataFrame"}});
    m.import_from("datasets.base_spark_dataset", {"BaseSparkDatasetMixin"}, 1);

    rt::object Optional = m["Optional"], Sequence = m["Sequence"];
    rt::object str = rt::builtin("str"), py_int = rt::builtin("int");
    // Optional[Sequence[str]] is shared by features and categorical. edges is Optional[Dict[str,
    // List[float]]] for breakpoints, and thresholds is Optional[Dict[str, float]].
    rt::object names = Optional[Sequence[str]];
    rt::object edges = Optional[rt::Value(m["Dict"])[py::make_tuple(str, rt::Value(m["List"])[rt::builtin("float")])]];
    rt::object thresholds = Optional[rt::Value(m["Dict"])[py::make_tuple(str, rt::builtin("float"))]];
    // data and new may be positional, with new defaulting to None for a dataset of this package;
    // every option after them is keyword-only. The bins default of 10 and max_categories default
    // of 20 equal those in Inputs, and the splits default to training against testing.
    m.def({
        .name = "dataset_drift",
        .params = {rt::param("data", m["Any"]), rt::param("new", Optional[m["SparkDataFrame"]], py::none()),
                   rt::kwonly("features", names, py::none()), rt::kwonly("categorical", names, py::none()),
                   rt::kwonly("expected_split", str, py::str("training")),
                   rt::kwonly("new_split", str, py::str("testing")), rt::kwonly("bins", py_int, py::int_(10)),
                   rt::kwonly("breakpoints", edges, py::none()), rt::kwonly("max_categories", py_int, py::int_(20)),
                   rt::kwonly("thresholds", thresholds, py::none())},
        .body = dataset_drift,
        .returns = rt::Value(m["pd"]).attr("DataFrame"),
        .doc = kDatasetDriftDoc,
    });
    // Only dataset_drift is exported by a star import.
    m.set("__all__", py::list(py::make_tuple("dataset_drift")));
}

}  // namespace emberkit
