// Reading and checking the inputs of group_metrics. Nothing here starts a Spark job:
// schemas and plans only, so bad input fails before any work is done.
#include "emberkit/fairness/fairness.h"
#include "emberkit/metrics/kinds.h"
#include "emberkit/spark.h"

#include <cmath>

namespace emberkit::fairness {

// Default output order when metrics is None. Several names share one Rate, so true_pos_rate,
// equal_odds_tpr and equal_opportunity give the same numbers under different column names.
// metrics_from and check_result_names tell entries apart by their address in this array.
const std::array<Metric, 7> kMetrics = {{
    {"accuracy", Rate::accuracy},
    {"true_pos_rate", Rate::true_pos},
    {"true_neg_rate", Rate::true_neg},
    {"demographic_parity", Rate::predicted_pos},
    {"equal_odds_tpr", Rate::true_pos},
    {"equal_odds_tnr", Rate::true_neg},
    {"equal_opportunity", Rate::true_pos},
}};

namespace {

// The only splits a dataset accepts; frame_and_roles reads the chosen one from the attribute
// "_<split>_data".
const std::array<const char*, 3> kSplits = {"training", "validation", "testing"};

// str and bytes are iterable in Python, so they are excluded here; otherwise a single name would
// be read as a collection of characters.
bool is_collection(py::handle value) {
    if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value)) return false;
    return rt::isinstance(value, rt::import("collections.abc").attr("Iterable"));
}

// Only a str passes; the returned name borrows the same Python object.
py::str name_from(py::handle value, const char* what) {
    if (!py::isinstance<py::str>(value))
        rt::raise(rt::type_error(), rt::cat({what, " must be a column name (str), not ", rt::repr(value)}));
    return py::reinterpret_borrow<py::str>(value);
}

// A single str becomes a one-name list; any other iterable must hold only str items. For example
// "sex" gives ["sex"], and ["sex", "sex"] is refused as named twice.
std::vector<py::str> protected_from(const Value& value) {
    std::vector<py::str> names;
    if (py::isinstance<py::str>(value)) {
        names.push_back(py::str(value));
    } else if (is_collection(value)) {
        for (py::handle item : rt::to_list(value)) names.push_back(name_from(item, "protected"));
    } else {
        rt::raise(rt::type_error(),
                  rt::cat({"protected must be a column name or a list of column names, not ", rt::repr(value)}));
    }
    // An empty collection is refused here, after the type checks, so [] fails with a ValueError
    // rather than a TypeError.
    if (names.empty()) rt::raise(rt::value_error(), "protected names no column: give at least one protected column");
    // Duplicates are found with Python equality against every earlier name, so the first repeated
    // name is the one reported.
    for (size_t i = 0; i < names.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (rt::truthy(rt::eq(names[i], names[j])))
                rt::raise(rt::value_error(), rt::cat({"protected column ", rt::repr(names[i]), " is named twice"}));
    return names;
}

// The Spark type of the column called exactly `name`.
Value column_type(const Value& frame, const py::str& name, const char* role) {
    // A DataFrame may hold several columns with one name, so both zero and several matches are
    // refused; this keeps later grouping and comparisons unambiguous.
    std::vector<Value> found = spark::types_named(frame, name);
    if (found.empty())
        rt::raise(rt::value_error(), rt::cat({role, " column ", rt::repr(name), " is not a column of the data"}));
    if (found.size() > 1)
        rt::raise(rt::value_error(),
                  rt::cat({role, " column ", rt::repr(name), " names more than one column of the data"}));
    return found.front();
}

// bool is a subclass of int in Python, so True is refused before the int check would accept it as
// 1.
int64_t min_rows_from(const Value& value) {
    if (py::isinstance<py::bool_>(value) || !py::isinstance<py::int_>(value))
        rt::raise(rt::type_error(), rt::cat({"min_rows must be an int, not ", rt::repr(value)}));
    int64_t n = spark::int_from(value, "min_rows");
    // Any value below 1 is refused, so 0 and negative counts never reach the per-group row
    // threshold.
    if (n < 1) rt::raise(rt::value_error(), rt::cat({"min_rows must be at least 1, got ", rt::repr(value)}));
    return n;
}

// numbers.Real accepts int, float and other real types; bool is excluded as for min_rows. The
// value is converted with Python's float(), so 1 passes the type check but then fails the range
// check.
double confidence_from(const Value& value) {
    if (py::isinstance<py::bool_>(value) || !rt::isinstance(value, rt::import("numbers").attr("Real")))
        rt::raise(rt::type_error(), rt::cat({"confidence must be a number, not ", rt::repr(value)}));
    double confidence = rt::builtin("float")(value).cast<double>();
    if (!(confidence > 0.0 && confidence < 1.0))  // NaN fails too
        rt::raise(rt::value_error(), rt::cat({"confidence must lie strictly between 0 and 1, got ", rt::repr(value)}));
    return confidence;
}

// None selects every metric in kMetrics order. Otherwise the caller's order is kept, each name is
// matched by Python equality, and a repeat is detected by comparing addresses in kMetrics.
std::vector<const Metric*> metrics_from(const Value& value) {
    std::vector<const Metric*> chosen;
    if (value.is_none()) {
        for (const Metric& metric : kMetrics) chosen.push_back(&metric);
        return chosen;
    }
    if (!is_collection(value))
        rt::raise(rt::type_error(), rt::cat({"metrics must be a list of metric names, not ", rt::repr(value)}));
    for (py::handle name : rt::to_list(value)) {
        if (!py::isinstance<py::str>(name))
            rt::raise(rt::type_error(), rt::cat({"metrics must hold metric names (str), not ", rt::repr(name)}));
        const Metric* found = nullptr;
        for (const Metric& metric : kMetrics)
            if (rt::truthy(rt::eq(name, py::str(metric.name)))) found = &metric;
        if (!found) {
            std::string known;
            // Builds the comma-separated list of every known name for the error message, in
            // kMetrics order.
            for (const Metric& metric : kMetrics) known += (known.empty() ? "" : ", ") + std::string(metric.name);
            rt::raise(rt::value_error(),
                      rt::cat({"unknown metric ", rt::repr(name), "; group_metrics computes ", known}));
        }
        for (const Metric* seen : chosen)
            if (seen == found) rt::raise(rt::value_error(), rt::cat({"metric ", rt::repr(name), " is named twice"}));
        chosen.push_back(found);
    }
    // An empty collection such as [] is refused; only None means all metrics.
    if (chosen.empty()) rt::raise(rt::value_error(), "metrics names no metric");
    return chosen;
}

// A protected column may not take the name of a column of the result.
void check_result_names(const Inputs& in) {
    // Only the chosen metrics reserve their five names. For example, a protected column
    // "accuracy_low" is refused only when accuracy is chosen. "privileged" is reserved even when
    // privileged is None.
    std::vector<std::string> taken = {"rows", "privileged", "note"};
    for (const Metric* metric : in.metrics)
        for (const char* suffix : {"", "_low", "_high", "_diff", "_ratio"})
            taken.push_back(metric->name + std::string(suffix));
    for (const py::str& name : in.protected_names)
        for (const std::string& result : taken)
            if (rt::truthy(rt::eq(name, py::str(result))))
                rt::raise(rt::value_error(), rt::cat({"protected column ", rt::repr(name),
                                                      " has the name of a column of the result; rename it"}));
}

// privileged: one value or a collection of values for one protected column; one
// tuple of values, or a collection of tuples, for several.
std::optional<std::vector<py::tuple>> privileged_from(const Value& given, size_t columns) {
    // None means no privileged groups, and the table then has no privileged, _diff or _ratio
    // columns. With one protected column, "F" gives the single group ("F",) and ["F", "M"] gives
    // two groups.
    if (given.is_none()) return std::nullopt;
    std::vector<py::tuple> groups;
    if (columns == 1) {
        if (is_collection(given))
            for (py::handle value : rt::to_list(given)) groups.push_back(py::make_tuple(value));
        else
            groups.push_back(py::make_tuple(given));
    } else {
        // With several protected columns each group must be a tuple of exactly one value per
        // column. For example, with two columns ("F", 1) is one group, while ["F", 1] is refused.
        auto group_of = [&](py::handle value) {
            if (!py::isinstance<py::tuple>(value) || rt::len(value) != static_cast<py::ssize_t>(columns))
                rt::raise(rt::type_error(), rt::cat({"with ", py::int_(columns),
                                                     " protected columns, privileged must be a tuple of one value "
                                                     "per column (or a list of such tuples), not ",
                                                     rt::repr(value)}));
            return py::reinterpret_borrow<py::tuple>(value);
        };
        // A tuple is one group; any other collection holds one tuple per group.
        if (is_collection(given) && !py::isinstance<py::tuple>(given))
            for (py::handle value : rt::to_list(given)) groups.push_back(group_of(value));
        else
            groups.push_back(group_of(given));
    }
    // An empty collection selects nothing and is refused, unlike None.
    if (groups.empty()) rt::raise(rt::value_error(), "privileged selects no group");
    return groups;
}

// The rows measured and the roles missing from the arguments, from a dataset of this
// package (a split of it) or a DataFrame.
Value frame_and_roles(const rt::Call& c, Value& protected_names, Value& label) {
    // protected_names and label are filled in place from the dataset's protected_name and
    // target_name when the caller left them as None.
    const Value& data = c["data"];
    const Value& split = c["split"];
    if (rt::isinstance(data, c.module["SparkDataFrame"])) {
        // A DataFrame has no splits, so any split other than the default "validation" is refused;
        // an explicitly given "validation" cannot be told apart from the default.
        if (split != "validation")
            rt::raise(rt::type_error(), "split chooses a split of a dataset; with a DataFrame every row is measured");
        if (protected_names.is_none())
            rt::raise(rt::type_error(), "group_metrics of a DataFrame needs protected: the column(s) of the groups");
        if (label.is_none()) rt::raise(rt::type_error(), "group_metrics of a DataFrame needs label: the true outcome");
        return data;
    }
    if (!rt::isinstance(data, c.module["BaseSparkDatasetMixin"]))
        rt::raise(rt::type_error(), rt::cat({"data must be a Spark DataFrame or a Spark dataset of emberkit, not ",
                                             rt::repr(py::type::of(data))}));
    bool known = false;
    // Each allowed split is compared with Python equality, so a non-str split is reported by the
    // ValueError below.
    for (const char* name : kSplits) known = known || rt::truthy(rt::eq(split, py::str(name)));
    if (!known)
        rt::raise(rt::value_error(),
                  rt::cat({"split must be one of 'training', 'validation' or 'testing', not ", rt::repr(split)}));
    if (protected_names.is_none()) {
        if (!py::hasattr(data, "protected_name"))
            rt::raise(rt::type_error(), "group_metrics needs protected: the dataset has no protected column");
        protected_names = data.attr("protected_name");
    }
    if (label.is_none()) label = data.attr("target_name");
    // For example, split "testing" reads the attribute "_testing_data".
    return py::getattr(data, rt::cat({"_", split, "_data"}));
}

// A column name for the predictions that the frame does not have yet.
py::str fresh_name(const Value& frame, const char* base) {
    // Tries base, then base_1, base_2, … until a name is not among the columns. For example, with
    // columns prediction and prediction_1 the result is prediction_2.
    py::list names = rt::to_list(frame.attr("columns"));
    py::str name(base);
    for (int i = 1; rt::contains(names, name); ++i) name = py::str(std::string(base) + "_" + std::to_string(i));
    return name;
}

// The columns a model is given: the dataset's features, the model's own feature names,
// or every column but the label and the protected ones.
py::list model_features(const rt::Call& c, const Inputs& in) {
    // This runs before the prediction column is added, so the fallback list never contains it.
    // feature_names_in_ items are converted with str() so that non-str entries become column
    // names.
    const Value& model = c["model"];
    if (!rt::isinstance(c["data"], c.module["SparkDataFrame"])) return rt::to_list(c["data"].attr("feature_names"));
    py::list names;
    if (py::hasattr(model, "feature_names_in_")) {
        for (py::handle name : rt::to_list(model.attr("feature_names_in_"))) names.append(rt::str(name));
        return names;
    }
    py::list columns = rt::to_list(in.frame.attr("columns"));
    for (py::handle name : columns) {
        bool excluded = rt::truthy(rt::eq(name, in.label));
        for (const py::str& p : in.protected_names) excluded = excluded || rt::truthy(rt::eq(name, p));
        if (!excluded) names.append(name);
    }
    return names;
}

// The model's predictions as a lazy column of the frame, of the label column's type.
void add_predictions(const rt::Call& c, Inputs& in) {
    // Must run after the label and protected names are set, because model_features excludes those
    // columns.
    py::str name = fresh_name(in.frame, "prediction");
    Value result =
        c.module["predictions_from_sklearn"](c["model"], in.frame, py::arg("feature_cols") = model_features(c, in),
                                             py::arg("prediction_label") = name, py::arg("target_label") = in.label);
    // predictions_from_sklearn returns the extended frame and the prediction column's name; the
    // name is checked to be a str before it is used.
    in.frame = result[0];
    in.prediction = name_from(result[1], "the model's prediction label");
}

// The kinds of the values compared: label with prediction and positive, each protected
// column with its privileged values. Literal types come from analysing one projection.
void check_kinds(const Inputs& in, const Value& label_type, const Value& prediction_type,
                 const std::vector<Value>& protected_types) {
    // Literal order fixes field order: field 0 is positive, then each privileged group's values in
    // group order and column order.
    py::list literals;
    literals.append(spark::lit(in.positive));
    if (in.privileged)
        for (const py::tuple& group : *in.privileged)
            for (py::handle value : group) literals.append(spark::lit(value));
    // Selecting literals from the frame only analyses the plan, so their Spark types are found
    // without running a job.
    Value projected = in.frame.attr("select")(*literals);
    py::list fields = rt::to_list(projected.attr("schema").attr("fields"));
    if (rt::len(fields) != rt::len(literals))
        rt::raise(rt::value_error(), "a projection of the compared values lost a column");

    if (!metrics::comparable(label_type, prediction_type)) {
        // The hint covers a typical mistake: a float prediction column compared with a non-numeric
        // label, such as string labels "yes" and "no".
        bool probabilities = spark::is_float(prediction_type) && !spark::is_numeric(label_type);
        rt::raise(rt::type_error(),
                  rt::cat({"label column ", rt::repr(in.label), " holds ", label_type.attr("simpleString")(),
                           " but prediction column ", rt::repr(in.prediction), " holds ",
                           prediction_type.attr("simpleString")(),
                           probabilities ? "; predictions must be the predicted classes, not probabilities"
                                         : "; they must be of one kind"}));
    }
    Value positive_type = fields[0].attr("dataType");
    if (!metrics::comparable(label_type, positive_type))
        rt::raise(rt::type_error(), rt::cat({"positive ", rt::repr(in.positive), " is not of the kind of label column ",
                                             rt::repr(in.label), " (", label_type.attr("simpleString")(), ")"}));
    if (!in.privileged) return;
    // field moves forward once per value across all groups. With two columns and two groups,
    // fields 1 and 2 belong to the first group and fields 3 and 4 to the second.
    size_t field = 1;
    for (const py::tuple& group : *in.privileged) {
        for (size_t i = 0; i < in.protected_names.size(); ++i, ++field) {
            if (!metrics::comparable(protected_types[i], fields[field].attr("dataType")))
                rt::raise(
                    rt::type_error(),
                    rt::cat({"privileged value ", rt::repr(group[i]), " is not of the kind of protected column ",
                             rt::repr(in.protected_names[i]), " (", protected_types[i].attr("simpleString")(), ")"}));
        }
    }
}

}  // namespace

// Scalar options are checked first, then the frame and roles, then the result names; all of this
// happens before any schema lookup. The prediction type is read last so that a model's added
// column is included.
Inputs read_inputs(const rt::Call& c) {
    Inputs in;
    in.min_rows = min_rows_from(c["min_rows"]);
    in.confidence = confidence_from(c["confidence"]);
    in.metrics = metrics_from(c["metrics"]);
    bool has_prediction = !c.is_none("prediction"), has_model = !c.is_none("model");
    // When both are given, the two flags are equal and has_model is true, so the "not both"
    // message is chosen; when neither is given, the other message is chosen.
    if (has_prediction == has_model)
        rt::raise(rt::type_error(), has_model ? "give prediction (a column of predictions) or model, not both"
                                              : "group_metrics needs prediction (a column of predictions) or model");
    Value protected_names = c["protected"], label = c["label"];
    in.frame = frame_and_roles(c, protected_names, label);
    in.protected_names = protected_from(protected_names);
    in.label = name_from(label, "label");
    in.positive = c["positive"];
    // positive may be any value but None.
    if (in.positive.is_none()) rt::raise(rt::value_error(), "positive must be the favourable outcome, not None");
    in.privileged = privileged_from(c["privileged"], in.protected_names.size());
    check_result_names(in);

    Value label_type = column_type(in.frame, in.label, "label");
    std::vector<Value> protected_types;
    // Types are kept in the order of protected_names, which is how check_kinds indexes them.
    for (const py::str& name : in.protected_names) protected_types.push_back(column_type(in.frame, name, "protected"));
    if (has_prediction) {
        in.prediction = name_from(c["prediction"], "prediction");
        // This call only checks that the column exists once; its type is read again below.
        column_type(in.frame, in.prediction, "prediction");
    } else {
        add_predictions(c, in);
    }
    check_kinds(in, label_type, column_type(in.frame, in.prediction, "prediction"), protected_types);
    return in;
}

}  // namespace emberkit::fairness
