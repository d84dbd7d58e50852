// The one Spark aggregation of group_metrics: the confusion counts of every group,
// and alongside them what the checks of the data need (the values of label and
// prediction other than the positive one), so that no check costs a job of its own.
#include "emberkit/fairness/fairness.h"
#include "emberkit/spark.h"

#include <cmath>

namespace emberkit::fairness {

// Adds each of the seven counts of `other` into this one through `spark::add_count`, with `what`
// naming the total. `count_groups` uses it to total all groups, so it can tell whether `positive`
// occurs anywhere.
void Counts::add(const Counts& other, const char* what) {
    for (auto [total, amount] : {std::pair{&rows, other.rows},
                                 {&correct, other.correct},
                                 {&label_pos, other.label_pos},
                                 {&label_neg, other.label_neg},
                                 {&true_pos, other.true_pos},
                                 {&true_neg, other.true_neg},
                                 {&predicted_pos, other.predicted_pos}})
        spark::add_count(*total, amount, what);
}

// Gives a rate as (numerator, denominator). For example, a group of 40 rows with 30 positive
// labels, 24 of them predicted right, gives true_pos (24, 30). The share predicted positive is
// taken over all rows.
std::pair<int64_t, int64_t> Counts::of(Rate rate) const {
    switch (rate) {
    case Rate::accuracy:
        return {correct, rows};
    case Rate::true_pos:
        return {true_pos, label_pos};
    case Rate::true_neg:
        return {true_neg, label_neg};
    case Rate::predicted_pos:
        return {predicted_pos, rows};
    }
    // Reached only for a value outside the four enumerators; it yields a zero denominator.
    return {0, 0};
}

namespace {

using spark::F;

// The aggregated columns after the group keys, in this order.
constexpr size_t kCountColumns = 7;  // rows .. predicted_pos
// The minimum and maximum of the values other than positive. Two per column are enough: a column
// holds more than one other value exactly when they differ, or when different groups report
// different values.
constexpr size_t kOtherColumns = 4;  // least and greatest other value of label, of prediction

// A row with a null label or prediction fails every comparison: it counts in `rows`
// and, by its label, in a denominator, never in a numerator.
py::list aggregates(const Inputs& in) {
    // Each `rows_where` counts the rows whose condition is true. `when` without `otherwise` yields
    // null elsewhere, and `count` skips nulls.
    Value label = spark::column(in.label), prediction = spark::column(in.prediction);
    Value positive = spark::lit(in.positive), one = spark::lit(1);
    // `label_neg` is any label other than positive, so a third label value would count as
    // negative; `check_binary` rejects such data after the aggregation.
    Value correct = prediction == label, label_pos = label == positive, label_neg = label != positive;
    Value prediction_other = prediction != positive;
    auto rows_where = [&](const Value& condition) { return F("count")(F("when")(condition, one)); };
    py::list columns;
    // The order of these appends is fixed: the counts in the order of the pointer array in
    // `count_groups`, then the label and prediction extremes at the positions read there.
    columns.append(F("count")(one));
    columns.append(rows_where(correct));
    columns.append(rows_where(label_pos));
    columns.append(rows_where(label_neg));
    columns.append(rows_where(correct & label_pos));
    columns.append(rows_where(correct & label_neg));
    columns.append(rows_where(prediction == positive));
    // `min` and `max` see only values differing from positive. A group holding only positive
    // labels yields null, which `Others::see` skips.
    columns.append(F("min")(F("when")(label_neg, label)));
    columns.append(F("max")(F("when")(label_neg, label)));
    columns.append(F("min")(F("when")(prediction_other, prediction)));
    columns.append(F("max")(F("when")(prediction_other, prediction)));
    py::list named;
    // Gives each aggregate a plain name. The result is read by position, not by these names.
    for (size_t i = 0; i < columns.size(); ++i) named.append(Value(columns[i]).attr("alias")("a" + std::to_string(i)));
    return named;
}

// Only a Python float can be NaN here; ints, strings and None never count as NaN.
bool is_nan(py::handle value) { return PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AsDouble(value.ptr())); }

// Equal as Spark groups values: NaN equals NaN.
bool same_value(py::handle a, py::handle b) {
    // NaN is unequal to itself in Python, so without this a NaN would look like a new value in
    // every group and never match a NaN key.
    if (is_nan(a) || is_nan(b)) return is_nan(a) && is_nan(b);
    return rt::truthy(rt::eq(a, b));
}

// The distinct values other than the positive one that a column holds.
struct Others {
    std::vector<Value> values;

    // Skips None and keeps one copy of each value by `same_value`, in first-seen order, the order
    // shown in error messages.
    void see(py::handle value) {
        if (value.is_none()) return;
        for (const Value& seen : values)
            if (same_value(seen, value)) return;
        // Takes a new reference, so the value outlives the collected row it came from.
        values.push_back(py::reinterpret_borrow<py::object>(value));
    }
};

// Fractions strictly between 0 and 1: what a column of probabilities holds.
bool looks_like_probabilities(const Others& others) {
    // Only floats are looked at, and whole floats are excluded. For example, others {0.0, 0.73}
    // give true; {0.0, 2.0} give false.
    for (const Value& value : others.values) {
        if (!PyFloat_Check(value.ptr())) continue;
        double v = PyFloat_AsDouble(value.ptr());
        if (v > 0.0 && v < 1.0 && v != std::floor(v)) return true;
    }
    return false;
}

py::str shown(const Others& others) {
    py::list values;
    for (const Value& v : others.values) values.append(v);
    return rt::repr(values);
}

// Raises in three cases: two or more other label values; two or more other prediction values; or
// one each that differ. For example, with positive 1, label other 0 and prediction other -1, each
// column alone is binary, but together they hold three values.
void check_binary(const Inputs& in, const Others& label, const Others& prediction) {
    if (label.values.size() > 1)
        rt::raise(rt::value_error(), rt::cat({"label column ", rt::repr(in.label), " is not binary against positive ",
                                              rt::repr(in.positive), ": besides it, it holds ", shown(label)}));
    if (prediction.values.size() > 1)
        rt::raise(rt::value_error(),
                  rt::cat({"prediction column ", rt::repr(in.prediction), " is not binary against positive ",
                           rt::repr(in.positive), ": besides it, it holds ", shown(prediction),
                           looks_like_probabilities(prediction)
                               ? "; it looks like probabilities, and predictions must be the predicted classes"
                               : ""}));
    if (label.values.size() == 1 && prediction.values.size() == 1 && !same_value(label.values[0], prediction.values[0]))
        rt::raise(rt::value_error(),
                  rt::cat({"label column ", rt::repr(in.label), " and prediction column ", rt::repr(in.prediction),
                           " are not binary against positive ", rt::repr(in.positive), " together: besides it, ",
                           "the label holds ", rt::repr(label.values[0]), " and the prediction ",
                           rt::repr(prediction.values[0])}));
}

// A single protected column is shown as its repr, several as a list of names.
py::str protected_text(const Inputs& in) {
    if (in.protected_names.size() == 1) return rt::repr(in.protected_names[0]);
    py::list names;
    for (const py::str& name : in.protected_names) names.append(name);
    return rt::repr(names);
}

// Each wanted key must equal at least one group's key under `same_key`, so NaN matches NaN. A
// one-column key is shown as its bare value.
void check_privileged(const Inputs& in, const std::vector<Group>& groups) {
    if (!in.privileged) return;
    for (const py::tuple& wanted : *in.privileged) {
        bool found = false;
        for (const Group& group : groups) found = found || same_key(group.key, wanted);
        py::object shown = wanted.size() == 1 ? py::object(wanted[0]) : py::object(wanted);
        if (!found)
            rt::raise(rt::value_error(),
                      rt::cat({"privileged ", rt::repr(shown), " matches no group of protected ", protected_text(in)}));
    }
}

// By protected values, column by column, a missing value first.
std::vector<Group> sorted_by_key(std::vector<Group> groups) {
    // Each group's sort key pairs every value with whether it is present. For example, (None,)
    // becomes (False, None) and ('a',) becomes (True, 'a'), so a missing value sorts first. Two
    // Nones are equal and never ordered against each other.
    py::list keys;
    for (const Group& group : groups) {
        py::list key;
        for (py::handle value : group.key) {
            key.append(py::bool_(!value.is_none()));
            key.append(value);
        }
        keys.append(rt::to_tuple(key));
    }
    // Sorts the indices with `keys.__getitem__` as the key, so the C++ groups need not be
    // comparable. Python's sort is stable, so equal keys keep the order in which they were
    // collected.
    py::list order =
        rt::builtin("sorted")(rt::builtin("range")(groups.size()), py::arg("key") = keys.attr("__getitem__"));
    std::vector<Group> sorted;
    for (py::handle index : order) sorted.push_back(groups[spark::index_from(index, groups.size(), "group position")]);
    return sorted;
}

}  // namespace

// Compares lengths first, then each value by `same_value`.
bool same_key(const py::tuple& a, const py::tuple& b) {
    if (rt::len(a) != rt::len(b)) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!same_value(a[i], b[i])) return false;
    return true;
}

// Runs one job: a groupBy on the protected columns, collected to the driver. Each row holds k
// keys, then seven counts, then four extremes.
std::vector<Group> count_groups(const Inputs& in) {
    py::list keys;
    // The keys are aliased k0, k1, … so their names never depend on the protected column names.
    for (size_t i = 0; i < in.protected_names.size(); ++i)
        keys.append(spark::column(in.protected_names[i]).attr("alias")("k" + std::to_string(i)));
    py::list rows = in.frame.attr("groupBy")(*keys).attr("agg")(*aggregates(in)).attr("collect")();

    size_t k = in.protected_names.size();
    std::vector<Group> groups;
    Others label, prediction;
    Counts all;
    for (py::handle handle : rows) {
        py::tuple row = rt::to_tuple(handle);
        if (row.size() != k + kCountColumns + kOtherColumns)
            rt::raise(PyExc_RuntimeError, "inconsistent result: a row of the group counts has the wrong width");
        Group group;
        py::list key;
        for (size_t i = 0; i < k; ++i) key.append(row[i]);
        group.key = rt::to_tuple(key);
        int64_t* counts[kCountColumns] = {&group.counts.rows,         &group.counts.correct,  &group.counts.label_pos,
                                          &group.counts.label_neg,    &group.counts.true_pos, &group.counts.true_neg,
                                          &group.counts.predicted_pos};
        for (size_t i = 0; i < kCountColumns; ++i) *counts[i] = spark::count_from(row[k + i], "a count of a group");
        label.see(row[k + kCountColumns]);
        label.see(row[k + kCountColumns + 1]);
        prediction.see(row[k + kCountColumns + 2]);
        prediction.see(row[k + kCountColumns + 3]);
        all.add(group.counts, "rows of all groups");
        groups.push_back(group);
    }
    // A groupBy over an empty frame returns no rows, so no groups means no data.
    if (groups.empty()) rt::raise(rt::value_error(), "no rows to measure: the data is empty");
    // Checked before `check_binary`: with a positive found in neither column, for example labels
    // 0/1 against positive "yes", both 0 and 1 would land among the other values, and the binary
    // check would blame the wrong thing.
    if (all.label_pos == 0 && all.predicted_pos == 0)
        rt::raise(rt::value_error(), rt::cat({"positive ", rt::repr(in.positive), " occurs in neither label column ",
                                              rt::repr(in.label), " nor prediction column ", rt::repr(in.prediction)}));
    check_binary(in, label, prediction);
    check_privileged(in, groups);
    // Checks privileged values against the unsorted groups, then returns the groups in the table's
    // row order.
    return sorted_by_key(std::move(groups));
}

}  // namespace emberkit::fairness
