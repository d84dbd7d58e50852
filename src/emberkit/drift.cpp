// emberkit.drift: drift of a whole dataset between two periods. The algorithm
// lives beside it, in drift/ (inputs, the Spark passes, the table).
#include "emberkit/drift/drift.h"
#include "emberkit/bodies.h"
#include "emberkit/drift/sql.h"

namespace emberkit {

namespace {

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
    UTC. Categorical features count each value, the ``max_categories``
    largest shown (by rows in the expected period, then in the new one, then by
    label) and the rest lumped into one last bin labelled ``"(other)"``. Missing
    values (null, and NaN for continuous features) are one more bin.

    Returns a pandas DataFrame, one row per feature in input order: ``feature``,
    ``role`` ("feature" or "target"), ``kind`` ("continuous" or "categorical"),
    ``expected_rows``, ``new_rows``, ``expected_missing``, ``new_missing``,
    ``bins`` (edges, or category labels), ``expected_shares`` and ``new_shares``
    (rows per bin over the period's rows, then the share of missing values),
    ``psi`` (population stability index over those shares, each floored at
    1e-4), ``ks_statistic`` and ``p_value`` (the exact two-sample Kolmogorov-
    Smirnov test of a continuous feature's values, None for a categorical one)
    and ``note`` (why a feature has no bins, else None).

    Each figure equals the per-feature host calls on the same columns:
    ``histogram(expected, new, breakpoints=edges)``, the categorical histogram
    and ``calculate("ks_2samp", expected, new)``.

    Raises ValueError or TypeError, naming the feature, before any Spark job for a
    feature that is not a column of both periods, a categorical feature whose type
    differs between the periods, breakpoints that are not ascending, or ``bins``
    or ``max_categories`` below 1; ValueError for a period without rows or a
    feature without values in a period.
    )doc";

rt::object dataset_drift(const rt::Call& c) {
    drift::Inputs in = drift::read_inputs(c);
    rt::Value periods = drift::both_periods(in);
    drift::FirstPass first = drift::first_pass(in, periods);
    std::vector<drift::Counts> counts = drift::count_passes(in, periods, first);
    return drift::drift_table(in, first, counts);
}

}  // namespace

void drift_body(rt::Module& m) {
    m.import_from("typing", {"Any", "Dict", "List", "Optional", "Sequence"});
    m.import_as("pandas", "pd");
    m.import_from("pyspark.sql.dataframe", {{"DataFrame", "SparkDataFrame"}});
    m.import_from("datasets.base_spark_dataset", {"BaseSparkDatasetMixin"}, 1);

    rt::object Optional = m["Optional"], Sequence = m["Sequence"];
    rt::object str = rt::builtin("str"), py_int = rt::builtin("int");
    rt::object names = Optional[Sequence[str]];
    rt::object edges = Optional[rt::Value(m["Dict"])[py::make_tuple(str, rt::Value(m["List"])[rt::builtin("float")])]];
    rt::object thresholds = Optional[rt::Value(m["Dict"])[py::make_tuple(str, rt::builtin("float"))]];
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
    m.set("__all__", py::list(py::make_tuple("dataset_drift")));
}

}  // namespace emberkit
