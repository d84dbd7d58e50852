// emberkit.fairness: the fairness metrics of every group at once. The algorithm
// lives beside it, in fairness/ (inputs, the aggregation, the table).
#include "emberkit/fairness/fairness.h"
#include "emberkit/bodies.h"

namespace emberkit {

namespace {

// Passed below as the `.doc` of the `group_metrics` definition. It describes the defaults and
// argument names declared in `fairness_body`, so a change to either side must be made on the other
// as well.
const char* const kGroupMetricsDoc =
    R"doc(Fairness metrics of every group, with confidence intervals, from one Spark aggregation.

    ``data`` is a Spark DataFrame, or a Spark dataset of this package: then the rows
    of its ``split`` are measured, ``protected`` defaults to its protected column
    and ``label`` to its target. ``protected`` is one column or a list of columns;
    several columns make their intersections the groups. The predictions are the
    column ``prediction``, or those of ``model`` (a fitted model, or a
    SparkPrecalculatedModel) served through ``predictions_from_sklearn``, with the
    type of the label column. Label and predictions must be binary against
    ``positive``, the favourable outcome.

    Returns a pandas DataFrame, one row per group sorted by the protected values
    (a missing value first): the protected columns, ``rows``, then per metric
    (``metrics``, by default ``accuracy``, ``true_pos_rate``, ``true_neg_rate``,
    ``demographic_parity``, ``equal_odds_tpr``, ``equal_odds_tnr``,
    ``equal_opportunity``, each equal to the metric function of emberkit.metrics
    on the group's rows) its value and the Wilson score interval at
    ``confidence`` (``<metric>_low``, ``<metric>_high``), and last ``note``.

    With ``privileged`` (a value or a list of values of one protected column; for
    several columns a tuple of one value per column, or a list of tuples) the
    table also has a boolean column ``privileged`` after ``rows`` and, per metric,
    ``<metric>_diff`` (the privileged value minus the group's) and
    ``<metric>_ratio`` (the group's value over the privileged value), the
    privileged value counted over all privileged groups together.

    A group with fewer than ``min_rows`` rows, a rate whose denominator is 0 and
    what derives from them are None, never NaN, and ``note`` says why.

    Raises TypeError or ValueError, naming the argument or column, before any
    Spark job for an unknown column, values of another kind than their column,
    both or neither of ``prediction`` and ``model``, an empty group selection or
    an unknown metric; and ValueError after the aggregation for a label or
    prediction that is not binary against ``positive`` (probabilities given as
    predictions among them), a ``positive`` that occurs in neither column, a
    privileged value that matches no group, or data without rows.
    )doc";

// Runs three steps that must come in this order: resolve the arguments into Inputs, run the one
// aggregation that yields every group's counts, then build the pandas table. `count_groups` needs
// the resolved Inputs, and `group_table` needs both the Inputs and the counted groups.
rt::object group_metrics(const rt::Call& c) {
    fairness::Inputs in = fairness::read_inputs(c);
    std::vector<fairness::Group> groups = fairness::count_groups(in);
    return fairness::group_table(in, groups);
}

}  // namespace

// Fills the module. It brings in the typing names, pandas and the Spark and package helpers that
// the signature and body refer to, then defines the single public function.
void fairness_body(rt::Module& m) {
    m.import_from("typing", {"Any", "List", "Optional", "Sequence", "Union"});
    m.import_as("pandas", "pd");
    m.import_from("pyspark.sql.dataframe", {{"DataFrame", "SparkDataFrame"}});
    m.import_from("datasets.base_spark_dataset", {"BaseSparkDatasetMixin"}, 1);
    m.import_from("utils", {"predictions_from_sklearn"}, 1);

    // Builds the annotation `Optional[Union[str, Sequence[str]]]` for `protected`, matching "one
    // column or a list of columns".
    rt::object Optional = m["Optional"], Any = m["Any"];
    rt::object str = rt::builtin("str");
    rt::object names = Optional[rt::Value(m["Union"])[py::make_tuple(str, rt::Value(m["Sequence"])[str])]];
    // Only `data` is positional; every other argument must be named. The defaults here (positive
    // 1, confidence 0.95, min_rows 30, split "validation") are the ones the docstring states, so
    // they must change together.
    m.def({
        .name = "group_metrics",
        .params = {rt::param("data", Any), rt::kwonly("protected", names, py::none()),
                   rt::kwonly("label", Optional[str], py::none()), rt::kwonly("prediction", Optional[str], py::none()),
                   rt::kwonly("model", Any, py::none()), rt::kwonly("positive", Any, py::int_(1)),
                   rt::kwonly("privileged", Any, py::none()),
                   rt::kwonly("metrics", Optional[rt::Value(m["Sequence"])[str]], py::none()),
                   rt::kwonly("confidence", rt::builtin("float"), py::float_(0.95)),
                   rt::kwonly("min_rows", rt::builtin("int"), py::int_(30)),
                   rt::kwonly("split", str, py::str("validation"))},
        .body = group_metrics,
        .returns = rt::Value(m["pd"]).attr("DataFrame"),
        .doc = kGroupMetricsDoc,
    });
    // Restricts star-imports to `group_metrics`, so the helper names imported above are not
    // re-exported.
    m.set("__all__", py::list(py::make_tuple("group_metrics")));
}

}  // namespace emberkit
