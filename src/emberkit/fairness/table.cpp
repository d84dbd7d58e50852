// The table of group_metrics: every rate of every group with its Wilson score
// interval, and its difference and ratio to the privileged groups, derived on the
// driver from the counts. A value that cannot be given is None with a note.
#include "emberkit/fairness/fairness.h"
#include "emberkit/spark.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace emberkit::fairness {
namespace {

// The normal quantile of a two-sided interval at `confidence`, as SciPy gives it.
double critical_value(double confidence) {
    double alpha = 1.0 - confidence;
    return rt::import("scipy.stats").attr("norm").attr("isf")(alpha / 2.0).cast<double>();
}

struct Interval {
    double low, high;
};

// The Wilson score interval of k successes in n > 0 trials, clipped to [0, 1]; the
// operations in the order of the usual closed form, so that the figures agree with
// other implementations to the last bits.
Interval wilson(int64_t k, int64_t n, double crit) {
    double q = double(k) / double(n);
    double crit2 = crit * crit;
    double nobs = double(n);
    int64_t n_squared = 0;
    double nobs2 = __builtin_mul_overflow(n, n, &n_squared) ? nobs * nobs : double(n_squared);
    double denom = 1 + crit2 / nobs;
    double center = (q + crit2 / double(2 * n)) / denom;
    double dist = crit * std::sqrt(q * (1.0 - q) / nobs + crit2 / (4.0 * nobs2));
    dist /= denom;
    return {std::clamp(center - dist, 0.0, 1.0), std::clamp(center + dist, 0.0, 1.0)};
}

// A rate of a group, or nothing when it has too few rows or no row to divide by.
std::optional<double> rate_of(const Counts& counts, Rate rate, int64_t min_rows) {
    auto [numerator, denominator] = counts.of(rate);
    if (counts.rows < min_rows || denominator == 0) return std::nullopt;
    return double(numerator) / double(denominator);
}

Value number(std::optional<double> value) { return value ? Value(*value) : Value(); }

// The notes of one row: reasons, each with the metrics it leaves without a value.
class Notes {
public:
    void add(const py::str& reason, const std::string& metric) {
        for (auto& [seen, metrics] : reasons_)
            if (rt::truthy(rt::eq(seen, reason))) {
                metrics += ", " + metric;
                return;
            }
        reasons_.push_back({reason, metric});
    }
    void add_whole_row(const py::str& reason) { whole_row_ = reason; }

    Value text() const {
        if (whole_row_) return *whole_row_;
        if (reasons_.empty()) return Value();
        py::list parts;
        for (const auto& [reason, metrics] : reasons_) parts.append(rt::cat({metrics, ": ", reason}));
        return py::str("; ").attr("join")(parts);
    }

private:
    std::vector<std::pair<py::str, std::string>> reasons_;
    std::optional<py::str> whole_row_;
};

py::str no_denominator(const Inputs& in, Rate rate) {
    if (rate == Rate::true_pos) return rt::cat({"no row with label ", rt::repr(in.positive)});
    return rt::cat({"no row with a label other than ", rt::repr(in.positive)});
}

bool is_privileged(const Inputs& in, const Group& group) {
    if (!in.privileged) return false;
    for (const py::tuple& wanted : *in.privileged)
        if (same_key(group.key, wanted)) return true;
    return false;
}

// The table's columns in order; a column is appended to as the rows are made.
class Columns {
public:
    py::list& operator[](const py::str& name) {
        for (auto& [seen, values] : columns_)
            if (rt::truthy(rt::eq(seen, name))) return values;
        columns_.push_back({name, py::list()});
        return columns_.back().second;
    }
    Value frame() const {
        py::dict data;
        for (const auto& [name, values] : columns_) data[name] = spark::result_column(values);
        return rt::import("pandas").attr("DataFrame")(data);
    }

private:
    std::vector<std::pair<py::str, py::list>> columns_;
};

py::str suffixed(const Metric* metric, const char* suffix) { return py::str(std::string(metric->name) + suffix); }

}  // namespace

Value group_table(const Inputs& in, const std::vector<Group>& groups) {
    double crit = critical_value(in.confidence);
    Counts privileged;
    if (in.privileged)
        for (const Group& group : groups)
            if (is_privileged(in, group)) privileged.add(group.counts, "rows of the privileged groups");

    Columns columns;
    // Every column exists even without groups, in the order of the table.
    for (const py::str& name : in.protected_names) columns[name];
    columns[py::str("rows")];
    if (in.privileged) columns[py::str("privileged")];
    for (const Metric* metric : in.metrics) {
        for (const char* suffix : {"", "_low", "_high"}) columns[suffixed(metric, suffix)];
        if (in.privileged)
            for (const char* suffix : {"_diff", "_ratio"}) columns[suffixed(metric, suffix)];
    }
    columns[py::str("note")];

    for (const Group& group : groups) {
        for (size_t i = 0; i < in.protected_names.size(); ++i) columns[in.protected_names[i]].append(group.key[i]);
        columns[py::str("rows")].append(py::int_(group.counts.rows));
        if (in.privileged) columns[py::str("privileged")].append(py::bool_(is_privileged(in, group)));
        Notes notes;
        if (group.counts.rows < in.min_rows)
            notes.add_whole_row(rt::cat({"fewer than ", py::int_(in.min_rows), " rows"}));
        for (const Metric* metric : in.metrics) {
            std::optional<double> value = rate_of(group.counts, metric->rate, in.min_rows);
            std::optional<Interval> interval;
            if (value) {
                auto [k, n] = group.counts.of(metric->rate);
                interval = wilson(k, n, crit);
            } else if (group.counts.rows >= in.min_rows) {
                notes.add(no_denominator(in, metric->rate), metric->name);
            }
            columns[py::str(metric->name)].append(number(value));
            columns[suffixed(metric, "_low")].append(number(interval ? std::optional(interval->low) : std::nullopt));
            columns[suffixed(metric, "_high")].append(number(interval ? std::optional(interval->high) : std::nullopt));
            if (!in.privileged) continue;
            std::optional<double> base = rate_of(privileged, metric->rate, in.min_rows);
            std::optional<double> diff, ratio;
            if (!base && value) {
                notes.add(privileged.rows < in.min_rows
                              ? rt::cat({"the privileged groups have fewer than ", py::int_(in.min_rows),
                                         " rows, so no difference or ratio"})
                              : rt::cat({"the privileged groups have no value, so no difference or ratio"}),
                          metric->name);
            } else if (base && value) {
                diff = *base - *value;
                if (*base != 0.0)
                    ratio = *value / *base;
                else
                    notes.add(py::str("the privileged value is 0, so no ratio"), metric->name);
            }
            columns[suffixed(metric, "_diff")].append(number(diff));
            columns[suffixed(metric, "_ratio")].append(number(ratio));
        }
        columns[py::str("note")].append(notes.text());
    }
    return columns.frame();
}

}  // namespace emberkit::fairness
