/*
 * Registers Spark implementations of fairness metrics in module m. Each body is built from a
 * FunctionDef, and its name is bound to what proxy_calculation_for_type(host_name, SparkDataframe)
 * makes of it. Before counting, each metric checks that the compared operands have the same kind
 * by analysing a projection. It then counts numerator and denominator rows together through
 * spark::observed_metrics. The equal-odds and equal-opportunity functions look up the bound rate
 * functions by name at call time. metric_diff filters the privileged and unprivileged rows and
 * calls the given metric on each.
 */
#include "emberkit/bodies.h"
#include "emberkit/metrics/kinds.h"
#include "emberkit/spark.h"

#include <string>
#include <utility>
#include <vector>

namespace emberkit {
namespace {

using rt::object;
using rt::Value;
using spark::column;
using spark::F;

// ---- label values and columns of the same kind ----------------------------------------

// Values of another kind than their column are refused (why: metrics/kinds.h).

// One side of a comparison: the parameter it came from and the Spark expression.
struct Operand {
    // The parameter name is the one shown to the caller in the NOT_SAME_TYPE message.
    const char* parameter;
    object expression;
};

// The types come from analysing a projection of the operands (no Spark job), which
// also reports a missing column with PySpark's own error before anything runs.
void check_comparable(py::handle data, const std::vector<std::pair<Operand, Operand>>& comparisons) {
    // No comparisons means no projection at all.
    if (comparisons.empty()) return;
    py::list expressions;
    for (const auto& [left, right] : comparisons) {
        expressions.append(left.expression);
        expressions.append(right.expression);
    }
    object projected = data.attr("select")(*expressions);
    py::list fields = rt::to_list(projected.attr("schema").attr("fields"));
    // Fields are read in pairs by position below, so a changed count would misalign every pair.
    if (rt::len(fields) != static_cast<py::ssize_t>(2 * comparisons.size()))
        rt::raise(rt::value_error(), "a projection of the compared values lost a column");
    // Pair n occupies fields 2n and 2n+1, in the order the comparisons were given.
    py::ssize_t i = 0;
    for (const auto& [left, right] : comparisons) {
        object left_type = fields[i].attr("dataType");
        object right_type = fields[i + 1].attr("dataType");
        i += 2;
        if (metrics::comparable(left_type, right_type)) continue;
        py::dict parameters;
        parameters["arg_name1"] = left.parameter;
        parameters["arg_name2"] = right.parameter;
        parameters["arg_type1"] = left_type.attr("simpleString")();
        parameters["arg_type2"] = right_type.attr("simpleString")();
        object error_class = rt::import("pyspark.errors").attr("PySparkTypeError");
        // The error is raised as a PySparkTypeError with errorClass NOT_SAME_TYPE, so Python
        // callers can catch it like PySpark's own type errors.
        object error = error_class(py::arg("errorClass") = "NOT_SAME_TYPE", py::arg("messageParameters") = parameters);
        // Setting the Python error and throwing error_already_set makes pybind11 raise this exact
        // error object in Python.
        py::set_error(error_class, error);
        throw py::error_already_set();
    }
}

// column_of treats the argument as a column name, and value_of treats it as a literal value.
Operand column_of(const char* parameter, const rt::Call& c) { return {parameter, column(c[parameter])}; }
Operand value_of(const char* parameter, const rt::Call& c) { return {parameter, spark::lit(c[parameter])}; }

// ---- counting ----------------------------------------------------------------------------

// The rows meeting `condition` and the rows meeting `base` (every row when `base` is
// empty), counted together in one pass over the rows: the same integers as two
// filtered counts, which would cost two Spark jobs or four.
std::pair<Value, Value> count_rows(const Value& data, const Value& condition, object base = {}) {
    // when without otherwise yields null, and count skips nulls, so only rows whose condition is
    // true are counted; a null condition, such as one from a null label, counts as false. Without
    // base, count(1) counts every row.
    Value one = spark::lit(1);
    Value denominator = base ? F("count")(F("when")(base, one)) : F("count")(one);
    py::list aggregates;
    aggregates.append(F("count")(F("when")(condition, one)).attr("alias")("numerator"));
    aggregates.append(denominator.attr("alias")("denominator"));
    Value counts = spark::observed_metrics(data, aggregates);
    return {counts["numerator"], counts["denominator"]};
}

// numerator / denominator, NaN when the denominator counted no rows.
Value rate(const rt::Module& m, const std::pair<Value, Value>& counts) {
    auto [numerator, denominator] = counts;
    // Only this rate helper gives NaN for an empty denominator; spark_accuracy and
    // spark_demographic_parity divide directly.
    if (denominator == 0) return m["math"].attr("nan");
    return numerator / denominator;
}

object spark_accuracy(const rt::Call& c) {
    const Value& data = c["data"];
    check_comparable(data, {{column_of("pred", c), column_of("label", c)}});
    // Rows whose prediction or label is null are not counted as correct, but they still count in
    // all_rows.
    Value correct = column(c["pred"]) == column(c["label"]);
    auto [correct_rows, all_rows] = count_rows(data, correct);
    return correct_rows / all_rows;  // ZeroDivisionError without rows
}

// Rows predicted correctly whose label is `outcome_label`, divided by rows whose label is it.
object outcome_rate(const rt::Call& c, const char* outcome_parameter) {
    const Value& data = c["data"];
    check_comparable(
        data, {{column_of("pred", c), column_of("label", c)}, {column_of("label", c), value_of(outcome_parameter, c)}});
    // has_outcome is both the base and part of the condition, so the numerator never exceeds the
    // denominator. For example, 10 rows with the outcome, 7 of them predicted right, give 0.7.
    Value has_outcome = column(c["label"]) == spark::lit(c[outcome_parameter]);
    Value correct = (column(c["pred"]) == column(c["label"])) & has_outcome;
    return rate(c.module, count_rows(data, correct, has_outcome));
}

object spark_demographic_parity(const rt::Call& c) {
    const Value& data = c["data"];
    check_comparable(data, {{column_of("pred", c), value_of("positive_outcome_label", c)}});
    // The label is not used here; the rate is over every row, including rows with a null
    // prediction.
    Value predicted_positive = column(c["pred"]) == spark::lit(c["positive_outcome_label"]);
    auto [positive_rows, all_rows] = count_rows(data, predicted_positive);
    return positive_rows / all_rows;  // ZeroDivisionError without rows
}

// The equal-odds and equal-opportunity metrics are the rates under another name: they
// call the registered rate with the four named arguments and drop the others.
object call_rate(const rt::Call& c, const char* rate_name, const char* outcome_parameter) {
    // Only these four arguments are forwarded. Because the rate is looked up in the module when
    // called, it receives the decorated binding made by metrics_body.
    py::dict kwargs;
    kwargs["pred"] = c["pred"];
    kwargs["label"] = c["label"];
    kwargs[outcome_parameter] = c[outcome_parameter];
    kwargs["data"] = c["data"];
    return c.module[rate_name](**kwargs);
}

// The values that `isin` compares with: one value, or the items of one list or set.
py::list isin_values(py::handle values) {
    // Only list and set are expanded, so a tuple or str counts as one value.
    if (py::isinstance<py::list>(values) || py::isinstance<py::set>(values)) return rt::to_list(values);
    py::list one;
    one.append(values);
    return one;
}

// A group value of another kind than the protected column would pick the group's rows
// by an implicit cast, just as a label value would.
void check_group_values(const rt::Call& c, const Value& protected_column) {
    std::vector<std::pair<Operand, Operand>> comparisons;
    // Every value of both groups is paired with the protected column, and all pairs are checked in
    // one projection.
    for (const char* group : {"privileged", "unprivileged"}) {
        py::list values = isin_values(c[group]);
        for (py::handle value : values)
            comparisons.push_back({{"protected", protected_column}, {group, spark::lit(value)}});
    }
    check_comparable(c["data"], comparisons);
}

object spark_metric_diff(const rt::Call& c) {
    const Value& metric = c["metric"];
    Value name = metric.attr("__name__");
    // A metric named individual_fairness_cf gives NaN before any check or Spark work.
    if (name == "individual_fairness_cf") return c.module["math"].attr("nan");
    const Value& data = c["data"];
    Value protected_column = column(c["protected"]);
    check_group_values(c, protected_column);
    // The filters are lazy; Spark work starts only inside the metric calls.
    Value priv_data = data.attr("filter")(protected_column.attr("isin")(c["privileged"]));
    Value unpriv_data = data.attr("filter")(protected_column.attr("isin")(c["unprivileged"]));
    auto result_for = [&](const Value& group) {
        // The result is indexed by the metric's own __name__.
        Value result = metric(py::arg("data") = group, py::arg("pred") = c["pred"], py::arg("label") = c["label"],
                              py::arg("positive_outcome_label") = c["positive_outcome_label"],
                              py::arg("negative_outcome_label") = c["negative_outcome_label"]);
        return result[name];
    };
    Value res_priv = result_for(priv_data);
    Value res_unpriv = result_for(unpriv_data);
    // Only an unprivileged result equal to 0 gives NaN. Otherwise the plain difference is
    // returned; for example, 0.8 and 0.6 give about 0.2.
    if (res_unpriv == 0) return c.module["math"].attr("nan");
    // NaN for the unprivileged group stays NaN through the subtraction.
    return res_priv - res_unpriv;
}

}  // namespace

void metrics_body(rt::Module& m) {
    m.import("math");
    m.import_from("typing", {"Any", "Callable"});
    m.import_from("zentrik.calculation_handlers", {"proxy_calculation_for_type"});
    // PySpark's DataFrame is bound in the module as SparkDataframe, the annotation of every data
    // parameter.
    m.import_from("pyspark.sql.dataframe", {{"DataFrame", "SparkDataframe"}});
    m.import_from("pyspark.sql.functions", {"col", "lit"});

    object SparkDataframe = m["SparkDataframe"];
    object Any = m["Any"];
    object str_type = rt::builtin("str");
    // These Param objects are shared by several definitions below.
    rt::Param pred = rt::param("pred", str_type), label = rt::param("label", str_type);
    rt::Param data = rt::param("data", SparkDataframe);

    // Each metric is a `def` under `@proxy_calculation_for_type(host_name, SparkDataframe)`:
    // the module name is bound to what the host's decorator returns.
    struct Registration {
        const char* host_name;
        rt::FunctionDef def;
    };
    const Registration registrations[] = {
        {"accuracy",
         {
             .name = "spark_accuracy",
             .params = {pred, label, data, rt::star_kwargs()},
             .body = spark_accuracy,
         }},
        {"true_pos_rate",
         {
             .name = "spark_true_pos_rate",
             .params = {pred, label, rt::param("positive_outcome_label", str_type), data, rt::star_kwargs()},
             .body = [](const rt::Call& c) { return outcome_rate(c, "positive_outcome_label"); },
         }},
        {"true_neg_rate",
         {
             .name = "spark_true_neg_rate",
             .params = {pred, label, rt::param("negative_outcome_label", str_type), data, rt::star_kwargs()},
             .body = [](const rt::Call& c) { return outcome_rate(c, "negative_outcome_label"); },
         }},
        {"demographic_parity",
         {
             .name = "spark_demographic_parity",
             .params = {pred, rt::param("positive_outcome_label", Any), data, rt::star_kwargs()},
             .body = spark_demographic_parity,
             .doc = " Demographic parity = nr of predicted positive labels /\n"
                    "                             nr of predictions\n"
                    "    ",
         }},
        {"equal_odds_tpr",
         {
             .name = "spark_equal_odds_tpr",
             .params = {pred, label, rt::param("positive_outcome_label", Any), data, rt::star_kwargs()},
             .body = [](const rt::Call& c) { return call_rate(c, "spark_true_pos_rate", "positive_outcome_label"); },
         }},
        {"equal_odds_tnr",
         {
             .name = "spark_equal_odds_tnr",
             .params = {pred, label, rt::param("negative_outcome_label", Any), data, rt::star_kwargs()},
             .body = [](const rt::Call& c) { return call_rate(c, "spark_true_neg_rate", "negative_outcome_label"); },
         }},
        {"equal_opportunity",
         {
             .name = "spark_equal_opportunity",
             .params = {pred, label, rt::param("positive_outcome_label", Any), data, rt::star_kwargs()},
             .body = [](const rt::Call& c) { return call_rate(c, "spark_true_pos_rate", "positive_outcome_label"); },
             .returns = rt::builtin("dict"),
             .doc = " Equal opportunity metric is the same as true_pos_rate\n"
                    "    ",
         }},
        {"individual_fairness",
         {
             .name = "spark_individual_fairness",
             .params = {rt::param("data"), rt::param("pred"), rt::star_args(), rt::star_kwargs()},
             .body = [](const rt::Call&) -> object {
                 // The body always raises NotImplementedError, whatever the arguments.
                 rt::raise(rt::not_implemented_error(), "Individual fairness not implemented for spark datasets.");
             },
             .doc = "\n"
                    "    Individual fairness compares the predictions for individuals that are alike.\n"
                    "    The accompanying notebook, and the paper it builds on, discuss the different\n"
                    "    individual-fairness metrics and how they measure similarity; none of them is\n"
                    "    available for Spark data yet.\n"
                    "    ",
         }},
        {"metric_diff",
         {
             .name = "spark_metric_diff",
             .params = {rt::param("metric", m["Callable"]), pred, label, rt::param("protected", str_type), data,
                        rt::param("privileged", str_type), rt::param("unprivileged", str_type),
                        rt::param("positive_outcome_label", str_type), rt::param("negative_outcome_label", str_type),
                        rt::star_args(), rt::star_kwargs()},
             .body = spark_metric_diff,
             .returns = rt::builtin("float"),
             .doc = " calculate a metric for the privileged and unprivileged groups.\n"
                    "    The function summarizes the difference in metrics between the two groups as\n"
                    "    100 * (result_privileged_group - result_unprivileged_group)/\n"
                    "           result_unprivileged_group\n"
                    "    If the metric computed for the unprivileged group is 0, the function\n"
                    "    returns the difference as np.nan instead of infinite\n"
                    "    ",
         }},
    };
    // Each module name is rebound to the decorated result, so later lookups such as call_rate's
    // find the decorated function, not the bare one.
    for (const Registration& registration : registrations) {
        object function = m.function(registration.def);
        m.set(registration.def.name, m["proxy_calculation_for_type"](registration.host_name, SparkDataframe)(function));
    }
}

}  // namespace emberkit
