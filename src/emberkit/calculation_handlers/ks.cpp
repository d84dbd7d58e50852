// Two-sample Kolmogorov-Smirnov test.
#include "emberkit/calculation_handlers/handlers.h"
#include "emberkit/calculation_handlers/ks_ranges.h"
#include "emberkit/calculation_handlers/sql_text.h"
#include "emberkit/spark.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emberkit::calculation_handlers {
namespace {

using rt::Value;

// Both samples' present values as `x`, each tagged with its sample `s` (true for
// the first), and `k`, the order key, when the type has one.
struct Tagged {
    Value frame;
    std::optional<std::string> key;
};

Tagged tagged_values(const rt::Module& m, py::handle df1, py::handle df2, const py::str& var1) {
    Value x = m["col"]("x"), s = m["col"]("s");
    Value tagged = df1.attr("select")(spark::column(var1).attr("alias")("x"), spark::lit(true).attr("alias")("s"))
                       .attr("union")(df2.attr("select")(spark::column(var1).attr("alias")("x"),
                                                         spark::lit(false).attr("alias")("s")));
    Value x_type = Value(tagged.attr("schema"))["x"].attr("dataType");
    // Checked here so that the error names the user's column, not the alias it is compared under.
    if (!spark::is_orderable(x_type))
        rt::raise(rt::type_error(), rt::cat({"ks_2samp needs values that can be ordered; column ", rt::repr(var1),
                                             " has type ", x_type}));
    // Nulls and NaN are no values of either sample.
    tagged = tagged.attr("where")(spark::present(x, x_type));
    std::optional<std::string> key = order_key(x_type);
    if (key) tagged = tagged.attr("select")(x, s, spark::F("expr")(*key).attr("alias")("k"));
    return {tagged, key};
}

// The size of each sample and, with an order key, its extremes and the cuts of the
// coarse ranges, in one aggregation.
Value sizes_and_cuts(const rt::Module& m, const Tagged& tagged) {
    Value count_if = spark::F("count_if"), expr = spark::F("expr"), s = m["col"]("s");
    py::list aggs;
    aggs.append(count_if(s));
    aggs.append(count_if(~s));
    if (!tagged.key) return tagged.frame.attr("agg")(*aggs).attr("collect")()[py::int_(0)];
    // Cuts for balance only: a sixteenth of the rows is plenty.
    std::vector<double> probabilities = coarse_probabilities();
    aggs.append(m["spark_min"]("k"));
    aggs.append(m["spark_max"]("k"));
    aggs.append(expr("percentile_approx(CASE WHEN pick THEN k END, " + double_array_sql(probabilities) + ", 1000)"));
    Value sample =
        tagged.frame.attr("select")(m["col"]("x"), s, m["col"]("k"), expr("rand(17) < 0.0625D").attr("alias")("pick"));
    return sample.attr("agg")(*aggs).attr("collect")()[py::int_(0)];
}

// The frame of `x`, `s` and `r`, the range of each value.
Value ranged_values(const rt::Module& m, const Tagged& tagged, const Value& sizes) {
    Value x = m["col"]("x"), s = m["col"]("s"), expr = spark::F("expr");
    if (!tagged.key) return tagged.frame.attr("select")(x, s, spark::lit(0).attr("cast")("long").attr("alias")("r"));
    double kmin = spark::double_from(sizes[2], "smallest order key");
    double kmax = spark::double_from(sizes[3], "largest order key");
    RangeBounds bounds = range_bounds(kmin, kmax, sizes[4]);
    return tagged.frame.attr("select")(x, s, m["col"]("k"), expr(coarse_sql(bounds.cuts)).attr("alias")("c"))
        .attr("select")(x, s, expr(range_sql(bounds.lo, bounds.width, kFine)).attr("alias")("r"));
}

// Counts of both samples per range, and whether the range holds one value only, in
// the order of the ranges.
std::vector<Range> range_counts(const rt::Module& m, const Value& ranged) {
    Value count_if = spark::F("count_if"), x = m["col"]("x"), s = m["col"]("s");
    Value min_x = m["spark_min"](x), max_x = m["spark_max"](x);
    py::list per_range =
        ranged.attr("groupBy")("r").attr("agg")(count_if(s), count_if(~s), min_x == max_x).attr("collect")();
    std::vector<Range> ranges;
    for (py::handle row : per_range) {
        Range& r = ranges.emplace_back();
        r.id = spark::int_from(row[py::int_(0)], "value range");
        r.t1 = spark::count_from(row[py::int_(1)], "rows of the first sample in a range");
        r.t2 = spark::count_from(row[py::int_(2)], "rows of the second sample in a range");
        r.one_value = bool(Value(row[py::int_(3)]));
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.id < b.id; });
    return ranges;
}

// The largest gap inside each candidate range (r, rows of both samples before it),
// value by value, with running sums in a window partitioned by the range.
double largest_gap_within(const rt::Module& m, py::handle session, const Value& ranged, const py::list& candidates,
                          int64_t n1, int64_t n2) {
    Value count_if = spark::F("count_if"), sum = spark::F("sum"), s = m["col"]("s");
    Value starts = session.attr("createDataFrame")(candidates, "r long, o1 long, o2 long");
    Value Window = m["Window"];
    Value w = Window.attr("partitionBy")("r").attr("orderBy")("x").attr("rowsBetween")(
        Window.attr("unboundedPreceding"), Window.attr("currentRow"));
    Value cum1 = Value(sum("c1").attr("over")(w)) + m["col"]("o1");
    Value cum2 = Value(sum("c2").attr("over")(w)) + m["col"]("o2");
    Value gap =
        cum1.attr("cast")("double") / spark::lit(double(n1)) - cum2.attr("cast")("double") / spark::lit(double(n2));
    py::list maxima = ranged.attr("join")(spark::F("broadcast")(starts), "r")
                          .attr("groupBy")("r", "o1", "o2", "x")
                          .attr("agg")(count_if(s).attr("alias")("c1"), count_if(~s).attr("alias")("c2"))
                          .attr("select")("r", m["spark_abs"](gap).attr("alias")("d"))
                          .attr("groupBy")("r")
                          .attr("agg")(m["spark_max"]("d"))
                          .attr("collect")();
    double best = 0.0;
    for (py::handle row : maxima) best = std::max(best, spark::double_from(row[py::int_(1)], "largest gap in a range"));
    return best;
}

// The sizes of both samples (their present values) and, when neither is empty, the
// largest distance between their distribution functions.
struct KsStatistic {
    std::optional<double> statistic;
    int64_t n1 = 0, n2 = 0;
};

// Largest |F1 - F2| over all distinct values, as SciPy computes it: each
// distribution at x is (count of values <= x) / n in doubles, after all copies of x.
//
// One aggregation gives per range the counts of both samples. The difference at
// the last value of each range is then known exactly, and inside a range it can
// differ from its value at the range's start by no more than the range's share of
// each sample. Only ranges that could still hold a larger difference are visited
// value by value.
KsStatistic ks_statistic(const rt::Module& m, py::handle df1, py::handle df2, const py::str& var1) {
    Tagged tagged = tagged_values(m, df1, df2, var1);
    Value sizes = sizes_and_cuts(m, tagged);
    KsStatistic result;
    int64_t n1 = result.n1 = spark::count_from(sizes[0], "size of the first sample");
    int64_t n2 = result.n2 = spark::count_from(sizes[1], "size of the second sample");
    if (n1 == 0 || n2 == 0) return result;

    Value ranged = ranged_values(m, tagged, sizes);
    std::vector<Range> ranges = range_counts(m, ranged);

    EndGaps gaps = end_gaps(ranges, n1, n2);
    result.statistic = gaps.best;
    if (gaps.candidates.empty()) return result;
    py::list candidates;
    for (const Candidate& c : gaps.candidates) candidates.append(py::make_tuple(c.range, c.before1, c.before2));
    result.statistic = std::max(gaps.best, largest_gap_within(m, df1.attr("sparkSession"), ranged, candidates, n1, n2));
    return result;
}

}  // namespace

rt::object get_cdf(const rt::Call& c) {
    const Value& df = c["df"];
    Value variable = spark::column(first_column_name(df));
    Value window = c.module["Window"].attr("orderBy")(variable);
    return df.attr("select")(variable)
        .attr("where")(spark::present(variable, first_column_type(df)))
        .attr("withColumn")(c["col_name"], c.module["cume_dist"]().attr("over")(window))
        .attr("distinct")();
}

rt::object spark_ks_2samp(const rt::Call& c) {
    const rt::Module& m = c.module;
    const Value& df1 = c["df1"];
    py::str var1 = first_column_name(df1);
    KsStatistic found = ks_statistic(m, df1, c["df2"], var1);
    int64_t n1 = found.n1, n2 = found.n2;
    Value ks_stat = found.statistic ? Value(reported_statistic(*found.statistic, n1, n2)) : Value();

    if (n1 == 0 && n2 == 0)
        rt::raise(rt::zero_division_error(), rt::cat({"ks_2samp: neither sample of column ", rt::repr(var1),
                                                      " has a value (no rows, or only nulls and NaN)"}));
    Value prob = ks_p_value(ks_stat, n1, n2);
    return py::make_tuple(ks_stat, prob);
}

}  // namespace emberkit::calculation_handlers
