#include "emberkit/bodies.h"
#include "emberkit/utils.h"

#include <string>
#include <utility>
#include <vector>

namespace emberkit {
namespace {

using rt::object;
using utils::column;

// A PySpark column function that the module does not bind as a global.
object F(const char* name) { return rt::import("pyspark.sql.functions").attr(name); }

// ---- label values and columns of the same kind ----------------------------------------

// Spark compares values of different kinds by casting one side, and what the cast
// gives depends on the ANSI mode: with it off "yes" == 1 is null and "1.5" == 1 is
// true, with it on "yes" == True is true. A rate counted over rows chosen that way is
// a number from the wrong rows, so such comparisons are refused before any job.
std::string kind_of(py::handle data_type) {
    object types = rt::import("pyspark.sql.types");
    if (rt::isinstance(data_type, types.attr("NumericType"))) return "numeric";
    if (rt::isinstance(data_type, py::make_tuple(types.attr("StringType"), types.attr("CharType"),
                                                  types.attr("VarcharType"))))
        return "string";
    if (rt::isinstance(data_type, types.attr("BooleanType"))) return "boolean";
    if (rt::isinstance(data_type, py::make_tuple(types.attr("DateType"), types.attr("TimestampType"),
                                                  types.attr("TimestampNTZType"))))
        return "datetime";
    return "";  // null and nested types: Spark's own rules decide
}

// One side of a comparison: the parameter it came from and the Spark expression.
struct Operand {
    const char* parameter;
    object expression;
};

// The types come from analysing a projection of the operands (no Spark job), which
// also reports a missing column with PySpark's own error before anything runs.
void check_comparable(py::handle data, const std::vector<std::pair<Operand, Operand>>& comparisons) {
    if (comparisons.empty()) return;
    py::list expressions;
    for (const auto& [left, right] : comparisons) {
        expressions.append(left.expression);
        expressions.append(right.expression);
    }
    object projected = data.attr("select")(*expressions);
    py::list fields = rt::to_list(projected.attr("schema").attr("fields"));
    if (rt::len(fields) != static_cast<py::ssize_t>(2 * comparisons.size()))
        rt::raise(rt::value_error(), "a projection of the compared values lost a column");
    py::ssize_t i = 0;
    for (const auto& [left, right] : comparisons) {
        object left_type = fields[i].attr("dataType");
        object right_type = fields[i + 1].attr("dataType");
        i += 2;
        std::string left_kind = kind_of(left_type), right_kind = kind_of(right_type);
        if (left_kind.empty() || right_kind.empty() || left_kind == right_kind) continue;
        py::dict parameters;
        parameters["arg_name1"] = left.parameter;
        parameters["arg_name2"] = right.parameter;
        parameters["arg_type1"] = left_type.attr("simpleString")();
        parameters["arg_type2"] = right_type.attr("simpleString")();
        object error_class = rt::import("pyspark.errors").attr("PySparkTypeError");
        object error = error_class(py::arg("errorClass") = "NOT_SAME_TYPE", py::arg("messageParameters") = parameters);
        py::set_error(error_class, error);
        throw py::error_already_set();
    }
}

Operand column_of(const char* parameter, const rt::Args& a) { return {parameter, column(a[parameter])}; }
Operand value_of(const rt::Module& m, const char* parameter, const rt::Args& a) {
    return {parameter, m["lit"](a[parameter])};
}

// ---- counting ----------------------------------------------------------------------------

// The rows meeting `condition` and the rows meeting `base` (every row when `base` is
// empty), counted together: the same integers as two filtered counts. They are
// gathered as observed metrics of a write to the no-op sink, a single pass over the
// rows in one Spark job (an aggregation adds a job for its exchange under adaptive
// execution; two counts cost two or four).
std::pair<object, object> count_rows(const rt::Module& m, py::handle data, py::handle condition,
                                     object base = {}) {
    object one = m["lit"](1);
    object denominator = base ? F("count")(F("when")(base, one)) : F("count")(one);
    object observation = rt::import("pyspark.sql").attr("Observation")();
    data.attr("observe")(observation, F("count")(F("when")(condition, one)).attr("alias")("numerator"),
                         denominator.attr("alias")("denominator"))
        .attr("write").attr("format")("noop").attr("mode")("overwrite").attr("save")();
    object counts = observation.attr("get");
    return {counts[py::str("numerator")], counts[py::str("denominator")]};
}

// numerator / denominator, NaN when the denominator counted no rows.
object rate(const rt::Module& m, const std::pair<object, object>& counts) {
    if (!rt::truthy(rt::ne(counts.second, py::int_(0)))) return m["math"].attr("nan");
    return rt::truediv(counts.first, counts.second);
}

object spark_accuracy(const rt::Module& m, const rt::Args& a) {
    object data = a["data"];
    check_comparable(data, {{column_of("pred", a), column_of("label", a)}});
    object correct = rt::eq(column(a["pred"]), column(a["label"]));
    auto [correct_rows, all_rows] = count_rows(m, data, correct);
    return rt::truediv(correct_rows, all_rows);  // ZeroDivisionError without rows
}

// Rows predicted correctly whose label is `outcome_label`, divided by rows whose label is it.
object outcome_rate(const rt::Module& m, const rt::Args& a, const char* outcome_parameter) {
    object data = a["data"];
    check_comparable(data, {{column_of("pred", a), column_of("label", a)},
                            {column_of("label", a), value_of(m, outcome_parameter, a)}});
    object has_outcome = rt::eq(column(a["label"]), m["lit"](a[outcome_parameter]));
    object correct = rt::and_(rt::eq(column(a["pred"]), column(a["label"])), has_outcome);
    return rate(m, count_rows(m, data, correct, has_outcome));
}

object spark_demographic_parity(const rt::Module& m, const rt::Args& a) {
    object data = a["data"];
    check_comparable(data, {{column_of("pred", a), value_of(m, "positive_outcome_label", a)}});
    object predicted_positive = rt::eq(column(a["pred"]), m["lit"](a["positive_outcome_label"]));
    auto [positive_rows, all_rows] = count_rows(m, data, predicted_positive);
    return rt::truediv(positive_rows, all_rows);  // ZeroDivisionError without rows
}

// The equal-odds and equal-opportunity metrics are the rates under another name: they
// call the registered rate with the four named arguments and drop the others.
object call_rate(const rt::Module& m, const char* rate_name, const char* outcome_parameter, const rt::Args& a) {
    py::dict kwargs;
    kwargs["pred"] = a["pred"];
    kwargs["label"] = a["label"];
    kwargs[outcome_parameter] = a[outcome_parameter];
    kwargs["data"] = a["data"];
    return m[rate_name](**kwargs);
}

// The values that `isin` compares with: one value, or the items of one list or set.
py::list isin_values(py::handle values) {
    if (py::isinstance<py::list>(values) || py::isinstance<py::set>(values)) return rt::to_list(values);
    py::list one;
    one.append(values);
    return one;
}

object spark_metric_diff(const rt::Module& m, const rt::Args& a) {
    object metric = a["metric"];
    object name = metric.attr("__name__");
    if (rt::truthy(rt::eq(name, py::str("individual_fairness_cf")))) return m["math"].attr("nan");
    object data = a["data"];
    object protected_column = column(a["protected"]);
    // A group value of another kind than the column would pick the group's rows by an
    // implicit cast, just as a label value would.
    std::vector<std::pair<Operand, Operand>> comparisons;
    for (const char* group : {"privileged", "unprivileged"}) {
        py::list values = isin_values(a[group]);
        for (py::handle value : values)
            comparisons.push_back({{"protected", protected_column}, {group, m["lit"](value)}});
    }
    check_comparable(data, comparisons);
    object priv_data = data.attr("filter")(protected_column.attr("isin")(a["privileged"]));
    object unpriv_data = data.attr("filter")(protected_column.attr("isin")(a["unprivileged"]));
    auto result_for = [&](const object& group) -> object {
        object result = metric(py::arg("data") = group, py::arg("pred") = a["pred"], py::arg("label") = a["label"],
                      py::arg("positive_outcome_label") = a["positive_outcome_label"],
                      py::arg("negative_outcome_label") = a["negative_outcome_label"]);
        return result[name];
    };
    object res_priv = result_for(priv_data);
    object res_unpriv = result_for(unpriv_data);
    if (rt::truthy(rt::eq(res_unpriv, py::int_(0)))) return m["math"].attr("nan");
    // NaN for the unprivileged group stays NaN through the subtraction.
    return rt::sub(res_priv, res_unpriv);
}

}  // namespace

void metrics_body(rt::Module& m) {
    m.import("math");
    m.import_from("typing", {"Any", "Callable"});
    m.import_from("zentrik.calculation_handlers", {"proxy_calculation_for_type"});
    m.import_from("pyspark.sql.dataframe", {{"DataFrame", "SparkDataframe"}});
    m.import_from("pyspark.sql.functions", {"col", "lit"});

    rt::Module mod = m;
    object SparkDataframe = m["SparkDataframe"];
    object Any = m["Any"];
    object str_type = rt::builtin("str");
    // `def` under `@proxy_calculation_for_type(host_name, SparkDataframe)`: the module
    // name is bound to what the host's decorator returns.
    auto register_as = [&m, SparkDataframe](const char* host_name, rt::FunctionDef def) {
        std::string name = def.name;
        object function = m.function(std::move(def));
        m.set(name, m["proxy_calculation_for_type"](host_name, SparkDataframe)(function));
    };

    register_as("accuracy", {
        .name = "spark_accuracy",
        .params = {rt::param("pred", str_type), rt::param("label", str_type), rt::param("data", SparkDataframe),
                   rt::star_kwargs()},
        .body = [mod](const rt::Args& a) { return spark_accuracy(mod, a); },
    });
    register_as("true_pos_rate", {
        .name = "spark_true_pos_rate",
        .params = {rt::param("pred", str_type), rt::param("label", str_type),
                   rt::param("positive_outcome_label", str_type), rt::param("data", SparkDataframe),
                   rt::star_kwargs()},
        .body = [mod](const rt::Args& a) { return outcome_rate(mod, a, "positive_outcome_label"); },
    });
    register_as("true_neg_rate", {
        .name = "spark_true_neg_rate",
        .params = {rt::param("pred", str_type), rt::param("label", str_type),
                   rt::param("negative_outcome_label", str_type), rt::param("data", SparkDataframe),
                   rt::star_kwargs()},
        .body = [mod](const rt::Args& a) { return outcome_rate(mod, a, "negative_outcome_label"); },
    });
    register_as("demographic_parity", {
        .name = "spark_demographic_parity",
        .params = {rt::param("pred", str_type), rt::param("positive_outcome_label", Any),
                   rt::param("data", SparkDataframe), rt::star_kwargs()},
        .body = [mod](const rt::Args& a) { return spark_demographic_parity(mod, a); },
        .doc = " Demographic parity = nr of predicted positive labels /\n"
               "                             nr of predictions\n"
               "    ",
    });
    register_as("equal_odds_tpr", {
        .name = "spark_equal_odds_tpr",
        .params = {rt::param("pred", str_type), rt::param("label", str_type),
                   rt::param("positive_outcome_label", Any), rt::param("data", SparkDataframe), rt::star_kwargs()},
        .body = [mod](const rt::Args& a) {
            return call_rate(mod, "spark_true_pos_rate", "positive_outcome_label", a);
        },
    });
    register_as("equal_odds_tnr", {
        .name = "spark_equal_odds_tnr",
        .params = {rt::param("pred", str_type), rt::param("label", str_type),
                   rt::param("negative_outcome_label", Any), rt::param("data", SparkDataframe), rt::star_kwargs()},
        .body = [mod](const rt::Args& a) {
            return call_rate(mod, "spark_true_neg_rate", "negative_outcome_label", a);
        },
    });
    register_as("equal_opportunity", {
        .name = "spark_equal_opportunity",
        .params = {rt::param("pred", str_type), rt::param("label", str_type),
                   rt::param("positive_outcome_label", Any), rt::param("data", SparkDataframe), rt::star_kwargs()},
        .body = [mod](const rt::Args& a) {
            return call_rate(mod, "spark_true_pos_rate", "positive_outcome_label", a);
        },
        .returns = rt::builtin("dict"),
        .doc = " Equal opportunity metric is the same as true_pos_rate\n"
               "    ",
    });
    register_as("individual_fairness", {
        .name = "spark_individual_fairness",
        .params = {rt::param("data"), rt::param("pred"), rt::star_args(), rt::star_kwargs()},
        .body = [](const rt::Args&) -> object {
            rt::raise(rt::not_implemented_error(), "Individual fairness not implemented for spark datasets.");
        },
        .doc = "\n"
               "    Individual fairness compares the predictions for individuals that are alike.\n"
               "    The accompanying notebook, and the paper it builds on, discuss the different\n"
               "    individual-fairness metrics and how they measure similarity; none of them is\n"
               "    available for Spark data yet.\n"
               "    ",
    });
    register_as("metric_diff", {
        .name = "spark_metric_diff",
        .params = {rt::param("metric", m["Callable"]), rt::param("pred", str_type), rt::param("label", str_type),
                   rt::param("protected", str_type), rt::param("data", SparkDataframe),
                   rt::param("privileged", str_type), rt::param("unprivileged", str_type),
                   rt::param("positive_outcome_label", str_type), rt::param("negative_outcome_label", str_type),
                   rt::star_args(), rt::star_kwargs()},
        .body = [mod](const rt::Args& a) { return spark_metric_diff(mod, a); },
        .returns = rt::builtin("float"),
        .doc = " calculate a metric for the privileged and unprivileged groups.\n"
               "    The function summarizes the difference in metrics between the two groups as\n"
               "    100 * (result_privileged_group - result_unprivileged_group)/\n"
               "           result_unprivileged_group\n"
               "    If the metric computed for the unprivileged group is 0, the function\n"
               "    returns the difference as np.nan instead of infinite\n"
               "    ",
    });
}

}  // namespace emberkit
