/*
 * Computes, with Spark, the histograms of an expected and a new sample, each as fractions of that
 * sample's row count. spark_histogram_handler picks the categorical path, which counts both
 * samples per distinct value, or the continuous path. The continuous path works in three steps.
 * First it takes the breakpoints, either given or built from bucket_type and a bin count. Next it
 * validates them and finds per-sample key thresholds. Last it buckets both samples, tagged 0 and
 * 1, in one grouped aggregation. Rows whose bucket assignment would fail in Python make it raise
 * that failure after counting.
 */
#include "emberkit/calculation_handlers/handlers.h"
#include "emberkit/calculation_handlers/thresholds.h"
#include "emberkit/spark.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace emberkit::calculation_handlers {
namespace {

using rt::Value;

// buckets has one slot per pair of neighbouring edges. rows counts every row of the sample, even
// one with no bucket. failed counts rows that got the failure markers.
struct SampleCounts {
    std::vector<int64_t> buckets;
    int64_t rows = 0;
    int64_t failed = 0;
};

// The divisor includes rows with no bucket, so the fractions can sum below 1. For example, buckets
// [2, 1] with rows 4 give [0.5, 0.25]. A sample with no rows gives an empty list rather than
// zeros.
Value fractions(const rt::Module& m, const SampleCounts& c) {
    if (c.rows <= 0) return py::list();
    py::list counts;
    for (int64_t v : c.buckets) counts.append(py::int_(v));
    return rt::to_list(Value(m["np"].attr("array")(counts)) / c.rows);
}

// Sturges' rule with a floor of 10. For 1000 rows, 1 + 3.322 * 3 = 10.966 rounds to 11. For 100
// rows it gives 8, which is raised to 10.
Value sturges_bins(const rt::Module& m, const Value& rows, py::handle column_name) {
    if (rows <= 0)
        rt::raise(rt::value_error(), rt::cat({"the number of bins for column ", rt::repr(column_name),
                                              " follows from the row count, but neither sample has rows; "
                                              "give number_of_bins or breakpoints"}));
    Value log = m["np"].attr("log10")(rows);
    Value rule = rt::builtin("round")(1 + 3.322 * log);
    return rt::builtin("max")(10, rule);
}

// The breakpoints the caller gave, or those its bucket type and bin count ask for:
// the extremes (and the row count when the bin count is derived) in one job.
Value breakpoints_for(const rt::Call& c, py::handle combined) {
    // Given breakpoints pass through unchanged; check_edges validates them later.
    if (!c.is_none("breakpoints")) return c["breakpoints"];
    const rt::Module& m = c.module;
    Value np = m["np"];
    Value num_bins = c["number_of_bins"];
    bool need_rows = num_bins.is_none();
    const Value& bucket_type = c["bucket_type"];
    py::str name = first_column_name(combined);
    Value value = spark::column(name);
    // In the "bins" case, min, max and, when needed, the row count come from one aggregation, so
    // row[2] exists only when need_rows is true.
    if (bucket_type == "bins") {
        py::list aggs;
        aggs.append(m["spark_min"](value));
        aggs.append(m["spark_max"](value));
        if (need_rows) aggs.append(m["count"](spark::lit(1)));
        Value row = combined.attr("agg")(*aggs).attr("first")();
        // The bin count is derived before the null check, so zero rows raise the ValueError about
        // the bin count, not the TypeError below.
        if (need_rows) num_bins = sturges_bins(m, row[2], name);
        if (row[0].is_none() || row[1].is_none())
            rt::raise(rt::type_error(), rt::cat({"equal-width bins of column ", rt::repr(name),
                                                 " need a minimum and a maximum, but neither sample has a "
                                                 "value (no rows, or only nulls)"}));
        // A percent grid is mapped onto [min, max]. For example, with 4 bins, min 10 and max 30,
        // [0, 25, 50, 75, 100] becomes [10, 15, 20, 25, 30].
        Value grid = Value(np.attr("arange")(0, num_bins + 1)) / num_bins * 100;
        return m["scale_range"](grid, row[0], row[1]);
    }
    // The other bucket types need the row count from a separate count job.
    if (need_rows) num_bins = sturges_bins(m, combined.attr("count")(), name);
    Value steps = np.attr("arange")(0, num_bins + 1);
    if (bucket_type == "quantiles") {
        Value fractions = (steps / num_bins).attr("tolist")();
        // percentile_approx with a list of fractions yields one array per row. It is None when no
        // sample has a value.
        Value found = Value(combined.attr("select")(m["percentile_approx"](value, fractions)).attr("collect")())[0][0];
        if (found.is_none())
            rt::raise(rt::type_error(), rt::cat({"quantile bins of column ", rt::repr(name),
                                                 " need values, but neither sample has a value (no rows, "
                                                 "or only nulls)"}));
        return found;
    }
    // Any other bucket_type gives the bare percent grid, not scaled. With 4 bins it is [0, 25, 50,
    // 75, 100].
    return steps / num_bins * 100;
}

[[noreturn]] void raise_not_numeric(py::handle df) {
    rt::raise(rt::type_error(), rt::cat({"continuous histogram needs a numeric column; column ",
                                         rt::repr(first_column_name(df)), " has type ", first_column_type(df)}));
}

// Each sample gets its own domain and thresholds, because the two columns may have different
// types.
Value continuous_histogram(const rt::Call& c, py::handle combined) {
    const Value& expected = c["expected_dist"];
    const Value& fresh = c["new_dist"];
    std::optional<Domain> de = domain_of(expected), dn = domain_of(fresh);
    if (!de) raise_not_numeric(expected);
    if (!dn) raise_not_numeric(fresh);

    Edges edges = check_edges(breakpoints_for(c, combined));
    Thresholds te = thresholds_for(*de, edges), tn = thresholds_for(*dn, edges);

    // Bucket counts and row counts of both samples in one aggregation.
    Value part_e = expected.attr("select")(spark::lit(0).attr("alias")("s"), bucket_column(*de, te).attr("alias")("b"));
    Value part_n = fresh.attr("select")(spark::lit(1).attr("alias")("s"), bucket_column(*dn, tn).attr("alias")("b"));
    // Rows from both samples are tagged s = 0 or 1 and grouped by (s, bucket), so all counts come
    // from one job.
    py::list rows = part_e.attr("union")(part_n).attr("groupBy")("s", "b").attr("count")().attr("collect")();

    std::vector<SampleCounts> counts(2);
    for (auto& sample : counts) sample.buckets.assign(edges.n - 1, 0);
    for (py::handle row : rows) {
        size_t sample = spark::index_from(row[py::int_(0)], counts.size(), "sample number of a histogram row");
        SampleCounts& s = counts[sample];
        int64_t k = spark::count_from(row[py::int_(2)], "row count of a histogram bucket");
        // The row count is added before the null check, so rows with a null bucket still count in
        // the denominator. Such a row is a null, NaN or out-of-range value.
        spark::add_count(s.rows, k, "row count of a sample");
        rt::object b = row[py::int_(1)];
        if (b.is_none()) continue;
        // -1 and n - 1 mark values the bucket assignment fails on; 0 .. n - 2 are buckets.
        int64_t bucket = spark::int_from(b, "histogram bucket");
        // -1 marks a sample whose comparisons themselves raise, and n - 1 marks a value whose
        // bucket lookup raises. Both kinds of row are counted as failed and take no bucket.
        if (bucket == -1 || bucket == edges.n - 1)
            spark::add_count(s.failed, k, "failed rows of a sample");
        else
            spark::add_count(s.buckets[spark::index_from(b, s.buckets.size(), "histogram bucket")], k,
                             "row count of a histogram bucket");
    }
    // The expected sample's failure is raised first; all counting finishes before either is
    // raised.
    if (counts[0].failed > 0) raise_failure(*de, edges, te);
    if (counts[1].failed > 0) raise_failure(*dn, edges, tn);
    return py::make_tuple(fractions(c.module, counts[0]), fractions(c.module, counts[1]));
}

Value categorical_histogram(const rt::Call& c) {
    const Value& expected = c["expected_dist"];
    const Value& fresh = c["new_dist"];
    Value count_if = spark::F("count_if");
    Value part_e = expected.attr("select")(spark::lit(0).attr("alias")("s"),
                                           spark::column(first_column_name(expected)).attr("alias")("v"));
    Value part_n = fresh.attr("select")(spark::lit(1).attr("alias")("s"),
                                        spark::column(first_column_name(fresh)).attr("alias")("v"));
    // The union keeps the tags, so count_if on s == 0 and on s == 1 splits each value's count by
    // sample.
    Value s = c.module["col"]("s");
    // Per-value counts of both samples and their row counts in one aggregation.
    py::list rows = part_e.attr("union")(part_n)
                        .attr("groupBy")("v")
                        .attr("agg")(count_if(s == 0), count_if(s == 1))
                        .attr("collect")();
    int64_t total_e = 0, total_n = 0;
    std::vector<std::pair<int64_t, int64_t>> both, only_new;
    for (py::handle row : rows) {
        int64_t e = spark::count_from(row[py::int_(1)], "count of the expected sample in a category");
        int64_t n = spark::count_from(row[py::int_(2)], "count of the new sample in a category");
        spark::add_count(total_e, e, "row count of the expected sample");
        spark::add_count(total_n, n, "row count of the new sample");
        // A null value adds to both totals but gets no bin of its own.
        if (row[py::int_(0)].is_none()) continue;  // nulls count as rows, never as a bin
        (e > 0 ? both : only_new).emplace_back(e, n);
    }
    // Bins of values seen in the expected sample come first, then bins of values seen only in the
    // new one, each group in collect order. For example, expected {a: 2, b: 1} and new {b: 1, c:
    // 3} give [2/3, 1/3, 0] and [0, 0.25, 0.75].
    both.insert(both.end(), only_new.begin(), only_new.end());
    py::list freq_e, freq_n;
    for (auto [e, n] : both) {
        // A sample with no rows gives an empty list, not a list of zeros.
        if (total_e > 0) freq_e.append(py::float_(double(e) / double(total_e)));
        if (total_n > 0) freq_n.append(py::float_(double(n) / double(total_n)));
    }
    return py::make_tuple(freq_e, freq_n);
}

}  // namespace

// The union is built on both paths, but only the continuous one reads it.
rt::object spark_histogram_handler(const rt::Call& c) {
    Value combined = c["expected_dist"].attr("union")(c["new_dist"]);
    if (c["is_categorical"]) return categorical_histogram(c);
    return continuous_histogram(c, combined);
}

// Shifts the input so its minimum is 0, scales by (max - min) / (largest shifted value), then adds
// min. For example, [0, 50, 100] with min 2 and max 4 becomes [0, 1, 2] and then [2, 3, 4].
rt::object scale_range(const rt::Call& c) {
    Value np = c.module["np"], op = rt::import("operator");
    Value input = c["input"];
    // operator.iadd and imul update a NumPy array in place and return it.
    input = op.attr("iadd")(input, -Value(np.attr("min")(input)));
    input = op.attr("imul")(input, (c["max"] - c["min"]) / np.attr("max")(input));
    input = op.attr("iadd")(input, c["min"]);
    return rt::to_list(input);
}

}  // namespace emberkit::calculation_handlers
