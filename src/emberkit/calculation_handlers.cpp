#include "emberkit/bodies.h"
#include "emberkit/utils.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace emberkit {
namespace {

using i128 = __int128;
using u128 = unsigned __int128;
using rt::object;

// Column functions used beyond the names this module binds at import.
object fn(const char* name) { return rt::import("pyspark.sql.functions").attr(name); }

object column(const rt::Module&, py::handle name) { return utils::column(name); }

py::str first_column_name(py::handle df) {
    return py::str(df.attr("schema").attr("fields")[py::int_(0)].attr("name"));
}

object first_column_type(py::handle df) { return df.attr("schema").attr("fields")[py::int_(0)].attr("dataType"); }

std::string type_name(py::handle data_type) {
    return py::str(py::type::of(data_type).attr("__name__")).cast<std::string>();
}

object lit(py::handle value) { return fn("lit")(value); }

std::string i128_text(i128 value) {
    bool negative = value < 0;
    u128 magnitude = negative ? u128(0) - u128(value) : u128(value);
    std::string digits;
    do {
        digits.insert(digits.begin(), char('0' + int(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) digits.insert(digits.begin(), '-');
    return digits;
}

object py_int(i128 value) { return rt::builtin("int")(i128_text(value)); }

// ---------------------------------------------------------------------------
// Continuous histogram.
//
// Python's own RDD histogram decides each value's bucket with Python arithmetic
// on the value as the worker receives it (int, float or Decimal) against the edge
// objects. Rather than re-deriving those semantics in SQL (int/float comparisons
// are exact in Python, Decimal arithmetic is rounded to 28 digits, ...), the driver
// runs that very Python code on values of the column's own domain and finds, by
// binary search, the smallest value that reaches each bucket. The bucket of every
// value is monotone in the value, so comparing the column against those thresholds
// in Spark gives the same counts to the last row.
// ---------------------------------------------------------------------------

enum class DomainKind { integral, boolean, float64, float32, decimal };

struct Domain {
    DomainKind kind;
    i128 kmin;
    i128 kmax;
    int scale = 0;
    object data_type;
    object expr;  // the column as it is compared

    // The Python object a worker receives for the domain value with this key.
    object value(i128 key) const {
        switch (kind) {
            case DomainKind::integral:
                return py_int(key);
            case DomainKind::boolean:
                return py::bool_(key != 0);
            case DomainKind::float64:
                return py::float_(to_double(key));
            case DomainKind::float32:
                return py::float_(static_cast<double>(to_float(key)));
            case DomainKind::decimal: {
                return rt::import("decimal").attr("Decimal")(i128_text(key) + "E-" + std::to_string(scale));
            }
        }
        return py::none();
    }

    // A Spark literal equal to that value, comparable with `expr` without rounding.
    object literal(i128 key) const {
        switch (kind) {
            case DomainKind::boolean:
                return lit(py_int(key));
            case DomainKind::decimal:
                return lit(value(key)).attr("cast")(data_type);
            default:
                return lit(value(key));
        }
    }

    bool has_nan() const { return kind == DomainKind::float64 || kind == DomainKind::float32; }

    // Order-preserving integer keys of floating-point values; -0.0 shares the key of 0.0.
    static double to_double(i128 key) {
        int64_t k = static_cast<int64_t>(key);
        return k >= 0 ? std::bit_cast<double>(k) : -std::bit_cast<double>(-k);
    }
    static float to_float(i128 key) {
        int32_t k = static_cast<int32_t>(key);
        return k >= 0 ? std::bit_cast<float>(k) : -std::bit_cast<float>(-k);
    }
};

std::optional<Domain> domain_of(const rt::Module& m, py::handle df) {
    object data_type = first_column_type(df);
    object expr = column(m, first_column_name(df));
    std::string name = type_name(data_type);
    auto integral = [&](int bits) {
        i128 limit = i128(1) << (bits - 1);
        return Domain{DomainKind::integral, -limit, limit - 1, 0, data_type, expr};
    };
    if (name == "ByteType") return integral(8);
    if (name == "ShortType") return integral(16);
    if (name == "IntegerType") return integral(32);
    if (name == "LongType") return integral(64);
    if (name == "BooleanType") return Domain{DomainKind::boolean, 0, 1, 0, data_type, expr.attr("cast")("int")};
    if (name == "DoubleType") {
        i128 inf = std::bit_cast<int64_t>(std::numeric_limits<double>::infinity());
        return Domain{DomainKind::float64, -inf, inf, 0, data_type, expr};
    }
    if (name == "FloatType") {
        i128 inf = std::bit_cast<int32_t>(std::numeric_limits<float>::infinity());
        return Domain{DomainKind::float32, -inf, inf, 0, data_type, expr};
    }
    if (name == "DecimalType") {
        // Spark decimals hold at most 38 digits, which is also what the 128-bit keys can.
        int64_t precision = utils::int_from(data_type.attr("precision"), "decimal precision");
        int64_t scale = utils::int_from(data_type.attr("scale"), "decimal scale");
        if (precision < 1 || precision > 38 || scale < 0 || scale > precision)
            rt::raise(rt::type_error(), rt::cat({"column ", rt::repr(first_column_name(df)), " has type ", data_type,
                                                 ": a decimal needs 1 to 38 digits and a scale within them"}));
        i128 limit = 1;
        for (int i = 0; i < precision; ++i) limit *= 10;
        return Domain{DomainKind::decimal, -(limit - 1), limit - 1, static_cast<int>(scale), data_type, expr};
    }
    return std::nullopt;
}

// The edges as the RDD histogram validates and reads them.
struct Edges {
    py::list buckets;
    Py_ssize_t n = 0;
    object minv, maxv, inc;
    bool even = false;
};

Edges check_edges(py::handle my_breakpoints) {
    Edges e;
    e.buckets = rt::to_list(my_breakpoints);
    e.n = rt::len(e.buckets);
    if (e.n < 2) rt::raise(rt::value_error(), "buckets should have more than one value");
    object isnan = rt::import("math").attr("isnan");
    object float_type = rt::builtin("float");
    for (py::handle item : e.buckets) {
        if (item.is_none() || (rt::isinstance(item, float_type) && rt::truthy(isnan(item))))
            rt::raise(rt::value_error(), "can not have None or NaN in buckets");
    }
    if (rt::truthy(rt::ne(rt::builtin("sorted")(e.buckets), e.buckets)))
        rt::raise(rt::value_error(), "buckets should be sorted");
    if (rt::len(rt::to_set(e.buckets)) != e.n) rt::raise(rt::value_error(), "buckets should not contain duplicated values");
    e.minv = e.buckets[0];
    e.maxv = e.buckets[e.n - 1];
    e.inc = py::none();
    py::list steps;
    try {
        for (Py_ssize_t i = 0; i + 1 < e.n; ++i) steps.append(rt::sub(e.buckets[i + 1], e.buckets[i]));
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_TypeError)) throw;
        return e;  // edges without '-': bisect only
    }
    object spread = rt::sub(rt::builtin("max")(steps), rt::builtin("min")(steps));
    if (rt::truthy(rt::lt(spread, py::float_(1e-10)))) {
        e.even = true;
        e.inc = rt::truediv(rt::sub(e.maxv, e.minv), py::int_(e.n - 1));
    }
    return e;
}

// Bucket of an in-range value exactly as the RDD histogram's worker computes it:
// 0 .. n-2 (the last two counters merged), or n-1 when the worker raises.
Py_ssize_t bucket_of(const Edges& e, py::handle value, bool raise_errors) {
    try {
        object t;
        if (e.even) {
            t = rt::builtin("int")(rt::truediv(rt::sub(value, e.minv), e.inc));
        } else {
            t = rt::sub(rt::import("bisect").attr("bisect_right")(e.buckets, value), py::int_(1));
        }
        object n = py::int_(e.n);
        if (rt::truthy(rt::lt(t, rt::neg(n)))) rt::raise(PyExc_IndexError, "list index out of range");
        if (rt::truthy(rt::ge(t, n))) rt::raise(PyExc_IndexError, "list index out of range");
        if (rt::truthy(rt::lt(t, py::int_(0)))) t = rt::add(t, n);
        Py_ssize_t index = t.cast<Py_ssize_t>();
        return std::min(index, e.n - 2);
    } catch (py::error_already_set& err) {
        if (raise_errors || !err.matches(PyExc_Exception)) throw;
        return e.n - 1;
    }
}

// First key in [a, b] for which `pred` holds (pred false..false true..true), or b+1.
template <class Pred>
i128 first_true(i128 a, i128 b, Pred pred) {
    i128 lo = a, hi = b + 1;
    while (lo < hi) {
        i128 mid = lo + static_cast<i128>((u128(hi) - u128(lo)) / 2);
        if (pred(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// How one sample's values map to buckets: the in-range keys [lo, hi] and the first
// key of every bucket above 0 (bucket n-1 stands for values the worker fails on).
struct Thresholds {
    bool all_fail = false;  // comparing any value with the edges raises
    i128 lo = 0, hi = -1;
    std::vector<std::pair<i128, Py_ssize_t>> starts;  // (first key, bucket), keys increasing
    i128 fail_key = 0;
};

Thresholds thresholds_for(const Domain& d, const Edges& e) {
    Thresholds t;
    try {
        t.lo = first_true(d.kmin, d.kmax, [&](i128 k) { return !rt::truthy(rt::lt(d.value(k), e.minv)); });
        t.hi = first_true(d.kmin, d.kmax, [&](i128 k) { return rt::truthy(rt::gt(d.value(k), e.maxv)); }) - 1;
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
        t.all_fail = true;
        t.fail_key = d.kmin;
        return t;
    }
    if (t.lo > t.hi) return t;
    i128 from = t.lo;
    for (Py_ssize_t j = 1; j < e.n; ++j) {
        i128 k = first_true(from, t.hi, [&](i128 key) { return bucket_of(e, d.value(key), false) >= j; });
        if (k > t.hi) break;
        if (!t.starts.empty() && t.starts.back().first == k)
            t.starts.back().second = j;
        else
            t.starts.emplace_back(k, j);
        from = k;
    }
    if (!t.starts.empty() && t.starts.back().second == e.n - 1) t.fail_key = t.starts.back().first;
    return t;
}

// Spark expression of the bucket: null for values the histogram skips.
object bucket_column(const Domain& d, const Thresholds& t) {
    object when = fn("when");
    object null_int = lit(py::none()).attr("cast")("int");
    object x = d.expr;
    object skipped = x.attr("isNull")();
    if (d.has_nan()) skipped = rt::or_(skipped, fn("isnan")(x));
    if (t.all_fail) return when(skipped, null_int).attr("otherwise")(lit(py::int_(-1)));
    if (t.lo > t.hi) return null_int;
    object outside = rt::or_(rt::lt(x, d.literal(t.lo)), rt::gt(x, d.literal(t.hi)));
    // Balanced search over the bucket starts: O(log n) comparisons per row.
    std::function<object(size_t, size_t, Py_ssize_t)> tree = [&](size_t a, size_t b, Py_ssize_t below) -> object {
        if (a == b) return lit(py::int_(below));
        size_t mid = (a + b) / 2;
        return when(rt::ge(x, d.literal(t.starts[mid].first)), tree(mid + 1, b, t.starts[mid].second))
            .attr("otherwise")(tree(a, mid, below));
    };
    return when(rt::or_(skipped, outside), null_int).attr("otherwise")(tree(0, t.starts.size(), 0));
}

// Raise what the worker raises for this sample's first failing value.
[[noreturn]] void raise_failure(const Domain& d, const Edges& e, const Thresholds& t) {
    object value = d.value(t.fail_key);
    if (t.all_fail) {
        rt::gt(value, e.maxv);
        rt::lt(value, e.minv);
    } else {
        bucket_of(e, value, true);
    }
    rt::raise(PyExc_RuntimeError, "histogram bucket assignment failed");
}

struct SampleCounts {
    std::vector<int64_t> buckets;
    int64_t rows = 0;
    int64_t failed = 0;
};

object fractions(const rt::Module& m, const SampleCounts& c) {
    if (c.rows <= 0) return py::list();
    py::list counts;
    for (int64_t v : c.buckets) counts.append(py::int_(v));
    return rt::to_list(rt::truediv(m["np"].attr("array")(counts), py::int_(c.rows)));
}

object sturges_bins(const rt::Module& m, py::handle rows, py::handle column_name) {
    if (rt::truthy(rt::le(rows, py::int_(0))))
        rt::raise(rt::value_error(), rt::cat({"the number of bins for column ", rt::repr(column_name),
                                              " follows from the row count, but neither sample has rows; "
                                              "give number_of_bins or breakpoints"}));
    object log = m["np"].attr("log10")(rows);
    object rule = rt::builtin("round")(rt::add(py::int_(1), rt::mul(py::float_(3.322), log)));
    return rt::builtin("max")(py::int_(10), rule);
}

object continuous_histogram(const rt::Module& m, const rt::Args& a, py::handle combined) {
    object expected = a["expected_dist"], fresh = a["new_dist"];
    object np = m["np"];
    std::optional<Domain> de = domain_of(m, expected), dn = domain_of(m, fresh);
    for (auto [df, dom] : {std::pair{expected, &de}, std::pair{fresh, &dn}}) {
        if (!*dom)
            rt::raise(rt::type_error(), rt::cat({"continuous histogram needs a numeric column; column ",
                                                 rt::repr(first_column_name(df)), " has type ",
                                                 first_column_type(df)}));
    }

    object my_breakpoints;
    if (!a["breakpoints"].is_none()) {
        my_breakpoints = a["breakpoints"];
    } else {
        object num_bins = a["number_of_bins"];
        bool need_rows = num_bins.is_none();
        object bucket_type = a["bucket_type"];
        py::str name = first_column_name(combined);
        object value = column(m, name);
        if (rt::truthy(rt::eq(bucket_type, py::str("bins")))) {
            // Both extremes and, when the bin count is derived, the row count in one job.
            py::list aggs;
            aggs.append(m["spark_min"](value));
            aggs.append(m["spark_max"](value));
            if (need_rows) aggs.append(m["count"](lit(py::int_(1))));
            object row = combined.attr("agg")(*aggs).attr("first")();
            if (need_rows) num_bins = sturges_bins(m, row[py::int_(2)], name);
            if (row[py::int_(0)].is_none() || row[py::int_(1)].is_none())
                rt::raise(rt::type_error(), rt::cat({"equal-width bins of column ", rt::repr(name),
                                                     " need a minimum and a maximum, but neither sample has a "
                                                     "value (no rows, or only nulls)"}));
            object grid = rt::mul(rt::truediv(np.attr("arange")(0, rt::add(num_bins, py::int_(1))), num_bins),
                                  py::int_(100));
            my_breakpoints = m["scale_range"](grid, row[py::int_(0)], row[py::int_(1)]);
        } else {
            if (need_rows) num_bins = sturges_bins(m, combined.attr("count")(), name);
            object steps = np.attr("arange")(0, rt::add(num_bins, py::int_(1)));
            if (rt::truthy(rt::eq(bucket_type, py::str("quantiles")))) {
                object fractions = rt::truediv(steps, num_bins).attr("tolist")();
                my_breakpoints = combined.attr("select")(m["percentile_approx"](value, fractions))
                                     .attr("collect")()[py::int_(0)][py::int_(0)];
                if (my_breakpoints.is_none())
                    rt::raise(rt::type_error(), rt::cat({"quantile bins of column ", rt::repr(name),
                                                         " need values, but neither sample has a value (no rows, "
                                                         "or only nulls)"}));
            } else {
                my_breakpoints = rt::mul(rt::truediv(steps, num_bins), py::int_(100));
            }
        }
    }

    Edges edges = check_edges(my_breakpoints);
    Thresholds te = thresholds_for(*de, edges), tn = thresholds_for(*dn, edges);

    // Bucket counts and row counts of both samples in one aggregation.
    object F_lit = fn("lit");
    object part_e = expected.attr("select")(F_lit(0).attr("alias")("s"), bucket_column(*de, te).attr("alias")("b"));
    object part_n = fresh.attr("select")(F_lit(1).attr("alias")("s"), bucket_column(*dn, tn).attr("alias")("b"));
    py::list rows = part_e.attr("union")(part_n).attr("groupBy")("s", "b").attr("count")().attr("collect")();

    std::vector<SampleCounts> counts(2);
    for (auto& c : counts) c.buckets.assign(edges.n - 1, 0);
    for (py::handle row : rows) {
        size_t sample = utils::index_from(row[py::int_(0)], counts.size(), "sample number of a histogram row");
        SampleCounts& c = counts[sample];
        int64_t k = utils::count_from(row[py::int_(2)], "row count of a histogram bucket");
        utils::add_count(c.rows, k, "row count of a sample");
        object b = row[py::int_(1)];
        if (b.is_none()) continue;
        // -1 and n - 1 mark values the bucket assignment fails on; 0 .. n - 2 are buckets.
        int64_t bucket = utils::int_from(b, "histogram bucket");
        if (bucket == -1 || bucket == edges.n - 1)
            utils::add_count(c.failed, k, "failed rows of a sample");
        else
            utils::add_count(c.buckets[utils::index_from(b, c.buckets.size(), "histogram bucket")], k,
                             "row count of a histogram bucket");
    }
    if (counts[0].failed > 0) raise_failure(*de, edges, te);
    if (counts[1].failed > 0) raise_failure(*dn, edges, tn);
    return py::make_tuple(fractions(m, counts[0]), fractions(m, counts[1]));
}

object categorical_histogram(const rt::Module& m, const rt::Args& a) {
    object expected = a["expected_dist"], fresh = a["new_dist"];
    object F_lit = fn("lit"), count_if = fn("count_if");
    object part_e = expected.attr("select")(F_lit(0).attr("alias")("s"),
                                            column(m, first_column_name(expected)).attr("alias")("v"));
    object part_n = fresh.attr("select")(F_lit(1).attr("alias")("s"),
                                         column(m, first_column_name(fresh)).attr("alias")("v"));
    object s = m["col"]("s");
    // Per-value counts of both samples and their row counts in one aggregation.
    py::list rows = part_e.attr("union")(part_n)
                        .attr("groupBy")("v")
                        .attr("agg")(count_if(rt::eq(s, py::int_(0))), count_if(rt::eq(s, py::int_(1))))
                        .attr("collect")();
    int64_t total_e = 0, total_n = 0;
    std::vector<std::pair<int64_t, int64_t>> both, only_new;
    for (py::handle row : rows) {
        int64_t e = utils::count_from(row[py::int_(1)], "count of the expected sample in a category");
        int64_t n = utils::count_from(row[py::int_(2)], "count of the new sample in a category");
        utils::add_count(total_e, e, "row count of the expected sample");
        utils::add_count(total_n, n, "row count of the new sample");
        if (row[py::int_(0)].is_none()) continue;  // nulls count as rows, never as a bin
        (e > 0 ? both : only_new).emplace_back(e, n);
    }
    both.insert(both.end(), only_new.begin(), only_new.end());
    py::list freq_e, freq_n;
    for (auto [e, n] : both) {
        if (total_e > 0) freq_e.append(py::float_(double(e) / double(total_e)));
        if (total_n > 0) freq_n.append(py::float_(double(n) / double(total_n)));
    }
    return py::make_tuple(freq_e, freq_n);
}

object spark_histogram_handler(const rt::Module& m, const rt::Args& a) {
    object combined = a["expected_dist"].attr("union")(a["new_dist"]);
    if (rt::truthy(a["is_categorical"])) return categorical_histogram(m, a);
    return continuous_histogram(m, a, combined);
}

object scale_range(const rt::Module& m, const rt::Args& a) {
    object np = m["np"], op = rt::import("operator");
    object input = a["input"];
    input = op.attr("iadd")(input, rt::neg(np.attr("min")(input)));
    input = op.attr("imul")(input, rt::truediv(rt::sub(a["max"], a["min"]), np.attr("max")(input)));
    input = op.attr("iadd")(input, a["min"]);
    return rt::to_list(input);
}

// ---------------------------------------------------------------------------
// Two-sample Kolmogorov-Smirnov test.
// ---------------------------------------------------------------------------

// The rows `na.drop()` keeps of a one-column frame: neither null nor NaN. Spelled
// out because `na.drop()` cannot resolve column names that contain dots.
object present(py::handle value, py::handle data_type) {
    object keep = value.attr("isNotNull")();
    std::string name = type_name(data_type);
    if (name == "DoubleType" || name == "FloatType") keep = rt::and_(keep, rt::invert(fn("isnan")(value)));
    return keep;
}

object get_cdf(const rt::Module& m, const rt::Args& a) {
    object df = a["df"];
    object variable = column(m, first_column_name(df));
    object window = m["Window"].attr("orderBy")(variable);
    return df.attr("select")(variable)
        .attr("where")(present(variable, first_column_type(df)))
        .attr("withColumn")(a["col_name"], m["cume_dist"]().attr("over")(window))
        .attr("distinct")();
}

// SQL text of a double that orders like the value `x`, for cutting value ranges.
// Ties in the image (longs beyond 2^53) only merge ranges, which stays correct.
std::optional<std::string> order_key(py::handle data_type) {
    std::string name = type_name(data_type);
    for (const char* numeric :
         {"ByteType", "ShortType", "IntegerType", "LongType", "FloatType", "DoubleType", "DecimalType"})
        if (name == numeric) return std::string("CAST(x AS DOUBLE)");
    if (name == "BooleanType") return std::string("CAST(CAST(x AS INT) AS DOUBLE)");
    if (name == "DateType") return std::string("CAST(unix_date(x) AS DOUBLE)");
    if (name == "TimestampType") return std::string("CAST(unix_micros(x) AS DOUBLE)");
    return std::nullopt;
}

// A double as SQL text that parses back to the same bits.
std::string double_sql(double v) {
    if (std::isnan(v)) return "CAST('NaN' AS DOUBLE)";
    if (std::isinf(v)) return v > 0 ? "CAST('Infinity' AS DOUBLE)" : "CAST('-Infinity' AS DOUBLE)";
    return "(" + py::repr(py::float_(v)).cast<std::string>() + "D)";
}

// The coarse part of a value's range over its key `k`: the number of cuts at or
// below it, found by a balanced search.
std::string coarse_sql(const std::vector<double>& cuts) {
    std::function<std::string(size_t, size_t)> tree = [&](size_t a, size_t b) -> std::string {
        if (a == b) return std::to_string(a);
        size_t mid = (a + b) / 2;
        return "CASE WHEN k >= " + double_sql(cuts[mid]) + " THEN " + tree(mid + 1, b) + " ELSE " + tree(a, mid) +
               " END";
    };
    return tree(0, cuts.size());
}

// The range of a value: its coarse part `c` times `fine` plus its equal-width part
// inside the coarse one.
std::string range_sql(const std::vector<double>& lo, const std::vector<double>& width, int fine) {
    auto array = [](const std::vector<double>& values) {
        std::string text = "array(";
        for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + double_sql(values[i]);
        return text + ")";
    };
    std::string start = "element_at(" + array(lo) + ", c + 1)";
    std::string span = "element_at(" + array(width) + ", c + 1)";
    return "CAST(c AS BIGINT) * " + std::to_string(fine) + " + CASE WHEN " + span +
           " = 0D THEN 0L ELSE least(greatest(CAST(floor((k - " + start + ") / " + span + " * " +
           std::to_string(fine) + ") AS BIGINT), 0L), " + std::to_string(fine - 1) + "L) END";
}

// Ranges of values with 64 near-equal-frequency parts, each cut into 256 equal
// widths. Any split works as long as it is monotone in the value; this one keeps
// the ranges small in count and in mass.
constexpr int kCoarse = 64;
constexpr int kFine = 256;

struct Range {
    int64_t t1 = 0, t2 = 0;  // rows of each sample in the range
    bool one_value = false;
};

// Largest |F1 - F2| over all distinct values, as SciPy computes it: each
// distribution at x is (count of values <= x) / n in doubles, after all copies of x.
//
// One aggregation gives per range the counts of both samples. The difference at
// the last value of each range is then known exactly, and inside a range it can
// differ from its value at the range's start by no more than the range's share of
// each sample. Only ranges that could still hold a larger difference are visited
// value by value, with running sums in a window partitioned by the range.
std::optional<double> ks_statistic(const rt::Module& m, py::handle df1, py::handle df2, const py::str& var1,
                                   int64_t& n1, int64_t& n2) {
    object F_lit = fn("lit"), count_if = fn("count_if"), x = m["col"]("x"), s = m["col"]("s");
    object tagged = df1.attr("select")(column(m, var1).attr("alias")("x"), F_lit(true).attr("alias")("s"))
                        .attr("union")(df2.attr("select")(column(m, var1).attr("alias")("x"),
                                                          F_lit(false).attr("alias")("s")));
    object x_type = tagged.attr("schema")[py::str("x")].attr("dataType");
    // Checked here so that the error names the user's column, not the alias it is compared under.
    if (!utils::is_orderable_type(x_type))
        rt::raise(rt::type_error(), rt::cat({"ks_2samp needs values that can be ordered; column ", rt::repr(var1),
                                             " has type ", x_type}));
    // Nulls and NaN are no values of either sample.
    tagged = tagged.attr("where")(present(x, x_type));

    std::optional<std::string> key = order_key(x_type);
    object expr = fn("expr");
    if (key) tagged = tagged.attr("select")(x, s, expr(*key).attr("alias")("k"));
    py::list aggs;
    aggs.append(count_if(s));
    aggs.append(count_if(rt::invert(s)));
    if (key) {
        // Cuts for balance only: a sixteenth of the rows is plenty.
        std::string probabilities = "array(";
        for (int i = 1; i < kCoarse; ++i) probabilities += (i > 1 ? ", " : "") + double_sql(double(i) / kCoarse);
        aggs.append(m["spark_min"]("k"));
        aggs.append(m["spark_max"]("k"));
        aggs.append(expr("percentile_approx(CASE WHEN pick THEN k END, " + probabilities + "), 1000)"));
    }
    object sample = key ? tagged.attr("select")(x, s, m["col"]("k"), expr("rand(17) < 0.0625D").attr("alias")("pick"))
                        : tagged;
    object sizes = sample.attr("agg")(*aggs).attr("collect")()[py::int_(0)];
    n1 = utils::count_from(sizes[py::int_(0)], "size of the first sample");
    n2 = utils::count_from(sizes[py::int_(1)], "size of the second sample");
    if (n1 == 0 || n2 == 0) return std::nullopt;

    object ranged;
    if (key) {
        double kmin = utils::double_from(sizes[py::int_(2)], "smallest order key");
        double kmax = utils::double_from(sizes[py::int_(3)], "largest order key");
        std::vector<double> cuts;
        object found = sizes[py::int_(4)];
        if (!found.is_none())
            for (py::handle b : found)
                if (!b.is_none()) {
                    double cut = utils::double_from(b, "range cut");
                    if (!std::isnan(cut)) cuts.push_back(cut);
                }
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        std::vector<double> lo, width;
        for (size_t i = 0; i <= cuts.size(); ++i) {
            double a = i == 0 ? kmin : cuts[i - 1], b = i == cuts.size() ? kmax : cuts[i];
            double w = b - a;
            bool usable = std::isfinite(a) && std::isfinite(w) && w > 0;
            lo.push_back(usable ? a : 0.0);
            width.push_back(usable ? w : 0.0);
        }
        ranged = tagged.attr("select")(x, s, m["col"]("k"), expr(coarse_sql(cuts)).attr("alias")("c"))
                     .attr("select")(x, s, expr(range_sql(lo, width, kFine)).attr("alias")("r"));
    } else {
        ranged = tagged.attr("select")(x, s, lit(py::int_(0)).attr("cast")("long").attr("alias")("r"));
    }

    // Counts of both samples per range, and whether the range holds one value only.
    object min_x = m["spark_min"](x), max_x = m["spark_max"](x);
    py::list per_range = ranged.attr("groupBy")("r")
                             .attr("agg")(count_if(s), count_if(rt::invert(s)), rt::eq(min_x, max_x))
                             .attr("collect")();
    std::map<int64_t, Range> ranges;
    for (py::handle row : per_range) {
        Range& r = ranges[utils::int_from(row[py::int_(0)], "value range")];
        r.t1 = utils::count_from(row[py::int_(1)], "rows of the first sample in a range");
        r.t2 = utils::count_from(row[py::int_(2)], "rows of the second sample in a range");
        r.one_value = rt::truthy(row[py::int_(3)]);
    }

    auto diff = [&](int64_t c1, int64_t c2) { return std::fabs(double(c1) / double(n1) - double(c2) / double(n2)); };
    double best = 0.0;
    int64_t run1 = 0, run2 = 0;
    for (auto& [id, r] : ranges) {
        utils::add_count(run1, r.t1, "rows of the first sample");
        utils::add_count(run2, r.t2, "rows of the second sample");
        best = std::max(best, diff(run1, run2));
    }
    // Ranges whose bound reaches the best end value (with room for rounding).
    py::list candidates;
    run1 = run2 = 0;
    for (auto& [id, r] : ranges) {
        double bound = std::max(std::fabs(double(run1 + r.t1) / double(n1) - double(run2) / double(n2)),
                                std::fabs(double(run1) / double(n1) - double(run2 + r.t2) / double(n2)));
        if (!r.one_value && bound >= best - 1e-9) candidates.append(py::make_tuple(id, run1, run2));
        run1 += r.t1;  // bounded by the checked sums above
        run2 += r.t2;
    }
    if (rt::len(candidates) == 0) return best;

    object session = df1.attr("sparkSession");
    object starts = session.attr("createDataFrame")(candidates, "r long, o1 long, o2 long");
    object Window = m["Window"];
    object w = Window.attr("partitionBy")("r").attr("orderBy")("x").attr("rowsBetween")(
        Window.attr("unboundedPreceding"), Window.attr("currentRow"));
    object sum = fn("sum");
    object cum1 = rt::add(sum("c1").attr("over")(w), m["col"]("o1"));
    object cum2 = rt::add(sum("c2").attr("over")(w), m["col"]("o2"));
    object gap = rt::sub(rt::truediv(cum1.attr("cast")("double"), F_lit(double(n1))),
                         rt::truediv(cum2.attr("cast")("double"), F_lit(double(n2))));
    py::list maxima = ranged.attr("join")(fn("broadcast")(starts), "r")
                          .attr("groupBy")("r", "o1", "o2", "x")
                          .attr("agg")(count_if(s).attr("alias")("c1"), count_if(rt::invert(s)).attr("alias")("c2"))
                          .attr("select")("r", m["spark_abs"](gap).attr("alias")("d"))
                          .attr("groupBy")("r")
                          .attr("agg")(m["spark_max"]("d"))
                          .attr("collect")();
    for (py::handle row : maxima) best = std::max(best, utils::double_from(row[py::int_(1)], "largest gap in a range"));
    return best;
}

object spark_ks_2samp(const rt::Module& m, const rt::Args& a) {
    object df1 = a["df1"], df2 = a["df2"];
    py::str var1 = first_column_name(df1);
    int64_t n1 = 0, n2 = 0;
    std::optional<double> stat = ks_statistic(m, df1, df2, var1, n1, n2);

    object ks_stat = py::none();
    if (stat) {
        // SciPy reports small samples (both at most 10000 values) as the nearest
        // multiple of 1/lcm(n1, n2); do the same so the statistic equals its.
        object value = py::float_(*stat);
        if (std::max(n1, n2) <= 10000) {
            object gcd = rt::import("math").attr("gcd")(n1, n2);
            object lcm = rt::mul(rt::floordiv(py::int_(n1), gcd), py::int_(n2));
            object h = rt::builtin("int")(m["np"].attr("round")(rt::mul(value, lcm)));
            value = rt::truediv(rt::mul(h, py::float_(1.0)), lcm);
        }
        ks_stat = py::float_(value.cast<double>());
    }

    if (n1 == 0 && n2 == 0)
        rt::raise(rt::zero_division_error(), rt::cat({"ks_2samp: neither sample of column ", rt::repr(var1),
                                                      " has a value (no rows, or only nulls and NaN)"}));
    object en = m["np"].attr("sqrt")(rt::truediv(rt::mul(py::int_(n1), py::int_(n2)),
                                                 rt::builtin("float")(rt::add(py::int_(n1), py::int_(n2)))));
    object prob;
    try {
        object scaled = rt::mul(rt::add(rt::add(en, py::float_(0.12)), rt::truediv(py::float_(0.11), en)), ks_stat);
        prob = py::float_(m["sp"].attr("stats").attr("kstwobign").attr("sf")(scaled).cast<double>());
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
        prob = py::float_(1.0);
    }
    return py::make_tuple(ks_stat, prob);
}

}  // namespace

void calculation_handlers_body(rt::Module& m) {
    m.import_from("collections", {"Counter"});
    m.import_from("typing", {"List", "Optional", "Tuple"});
    m.import_as("numpy", "np");
    m.import_as("scipy", "sp");
    m.import_from("zentrik.calculation_handlers", {"proxy_calculation_for_type"});
    m.import_from("pyspark.sql.dataframe", {{"DataFrame", "SparkDataframe"}});
    m.import_from("pyspark.sql.functions", {{"abs", "spark_abs"}, "col", "count", "cume_dist", "last",
                                            "percentile_approx", {"max", "spark_max"}, {"min", "spark_min"}});
    m.import_from("pyspark.sql.window", {"Window"});

    m.def({.name = "id_func", .params = {rt::param("x")}, .body = [](const rt::Args& a) { return a["x"]; }});

    rt::Module mod = m;
    m.def({
        .name = "scale_range",
        .params = {rt::param("input"), rt::param("min"), rt::param("max")},
        .body = [mod](const rt::Args& a) { return scale_range(mod, a); },
    });

    object SparkDataframe = m["SparkDataframe"];
    object List = m["List"], Optional = m["Optional"], Tuple = m["Tuple"];
    object py_float = rt::builtin("float");
    object float_list = List[py_float];
    m.def({
        .name = "spark_histogram_handler",
        .params = {rt::param("expected_dist", SparkDataframe), rt::param("new_dist", SparkDataframe),
                   rt::param("number_of_bins", Optional[rt::builtin("int")], py::none()),
                   rt::param("bucket_type", rt::builtin("str"), py::str("bins")),
                   rt::param("is_categorical", rt::builtin("bool"), py::bool_(false)),
                   rt::param("breakpoints", Optional[float_list], py::none()), rt::star_kwargs("kwargs")},
        .body = [mod](const rt::Args& a) { return spark_histogram_handler(mod, a); },
        .returns = Tuple[py::make_tuple(float_list, float_list)],
    });

    m.def({
        .name = "get_cdf",
        .params = {rt::param("df", SparkDataframe), rt::param("col_name", rt::builtin("str"))},
        .body = [mod](const rt::Args& a) { return get_cdf(mod, a); },
        .returns = SparkDataframe,
    });

    object ks = m.function({
        .name = "spark_ks_2samp",
        .params = {rt::param("df1", SparkDataframe), rt::param("df2", SparkDataframe)},
        .body = [mod](const rt::Args& a) { return spark_ks_2samp(mod, a); },
        .returns = Tuple[py::make_tuple(py_float, py_float)],
    });
    m.set("spark_ks_2samp", m["proxy_calculation_for_type"]("ks_2samp", SparkDataframe)(ks));
}

}  // namespace emberkit
