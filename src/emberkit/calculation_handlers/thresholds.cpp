/*
 * Reproduces Python's RDD histogram bucket rule as Spark expressions. A Domain numbers every value
 * of a column type with integer keys in value order: integers as themselves, floats by their bit
 * patterns, and decimals as scaled integers. Keys are 128-bit so 38-digit decimals fit.
 * check_edges validates breakpoints and detects even spacing. thresholds_for binary-searches the
 * keys where the Python assignment steps to a higher bucket. bucket_column and bucket_sql turn
 * those steps into balanced comparison trees. raise_failure re-runs the Python step on a failing
 * value so its own error surfaces.
 */
#include "emberkit/calculation_handlers/thresholds.h"

#include "emberkit/calculation_handlers/handlers.h"
#include "emberkit/calculation_handlers/sql_text.h"
#include "emberkit/spark.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace emberkit::calculation_handlers {
namespace {

using u128 = unsigned __int128;
using rt::Value;

// Computes the magnitude in unsigned arithmetic, so the most negative value negates without
// overflow.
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

// Goes through decimal text, so values beyond 64 bits reach Python exactly.
Value py_int(i128 value) { return rt::builtin("int")(i128_text(value)); }

// Order-preserving integer keys of floating-point values; -0.0 shares the key of 0.0.
double to_double(i128 key) {
    // A non-negative key is the bit pattern of a non-negative double, and a negative key is the
    // negated pattern of its magnitude. Larger keys therefore mean larger values.
    int64_t k = static_cast<int64_t>(key);
    return k >= 0 ? std::bit_cast<double>(k) : -std::bit_cast<double>(-k);
}

float to_float(i128 key) {
    int32_t k = static_cast<int32_t>(key);
    return k >= 0 ? std::bit_cast<float>(k) : -std::bit_cast<float>(-k);
}

// Bucket of an in-range value exactly as the RDD histogram's worker computes it:
// 0 .. n-2 (the last two counters merged), or n-1 when the worker raises.
Py_ssize_t bucket_of(const Edges& e, const Value& value, bool raise_errors) {
    try {
        Value t;
        if (e.even)
            t = rt::builtin("int")((value - e.minv) / e.inc);
        else
            t = Value(rt::import("bisect").attr("bisect_right")(e.buckets, value)) - 1;
        Value n = py::int_(e.n);
        // These raise the same IndexError that indexing a Python list of n counters would.
        if (t < -n) rt::raise(PyExc_IndexError, "list index out of range");
        if (t >= n) rt::raise(PyExc_IndexError, "list index out of range");
        // Negative indices wrap as in Python list indexing: -1 becomes n - 1 and is then merged
        // into n - 2.
        if (t < 0) t = t + n;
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
    // Binary search over [lo, hi). The midpoint uses the unsigned difference, so hi - lo cannot
    // overflow. For example, a = 0, b = 9 and pred k >= 4 give 4; a predicate that is never true
    // gives 10.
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

}  // namespace

Value Domain::value(i128 key) const {
    switch (kind) {
    case spark::TypeKind::boolean:
        return key != 0;
    case spark::TypeKind::float64:
        return to_double(key);
    case spark::TypeKind::float32:
        return static_cast<double>(to_float(key));
    case spark::TypeKind::decimal:
        // For example, key 12345 with scale 2 gives Decimal("12345E-2"), which is 123.45.
        return rt::import("decimal").attr("Decimal")(i128_text(key) + "E-" + std::to_string(scale));
    default:  // integral
        return py_int(key);
    }
}

Value Domain::literal(i128 key) const {
    switch (kind) {
    case spark::TypeKind::boolean:
        // Booleans are compared as ints, because their Domain expr is cast to int.
        return spark::lit(py_int(key));
    case spark::TypeKind::decimal:
        return spark::lit(value(key)).attr("cast")(data_type);
    default:
        return spark::lit(value(key));
    }
}

std::optional<Domain> domain_of(py::handle df) {
    return domain_of_type(first_column_type(df), spark::column(first_column_name(df)), first_column_name(df));
}

std::optional<Domain> domain_of_type(py::handle type, rt::object expr, py::handle column_name) {
    rt::object data_type = py::reinterpret_borrow<rt::object>(type);
    spark::TypeKind kind = spark::kind_of(data_type);
    // The range is [-2^(bits-1), 2^(bits-1) - 1]; 8 bits give [-128, 127].
    auto integral = [&](int bits) {
        i128 limit = i128(1) << (bits - 1);
        return Domain{kind, -limit, limit - 1, 0, data_type, expr};
    };
    switch (kind) {
    case spark::TypeKind::int8:
        return integral(8);
    case spark::TypeKind::int16:
        return integral(16);
    case spark::TypeKind::int32:
        return integral(32);
    case spark::TypeKind::int64:
        return integral(64);
    case spark::TypeKind::boolean:
        return Domain{kind, 0, 1, 0, data_type, expr.attr("cast")("int")};
    case spark::TypeKind::float64: {
        // The keys run from the pattern of -inf to that of +inf, so NaN patterns, which lie above
        // +inf, are left out.
        i128 inf = std::bit_cast<int64_t>(std::numeric_limits<double>::infinity());
        return Domain{kind, -inf, inf, 0, data_type, expr};
    }
    case spark::TypeKind::float32: {
        i128 inf = std::bit_cast<int32_t>(std::numeric_limits<float>::infinity());
        return Domain{kind, -inf, inf, 0, data_type, expr};
    }
    case spark::TypeKind::decimal: {
        // Spark decimals hold at most 38 digits, which is also what the 128-bit keys can.
        int64_t precision = spark::int_from(data_type.attr("precision"), "decimal precision");
        int64_t scale = spark::int_from(data_type.attr("scale"), "decimal scale");
        if (precision < 1 || precision > 38 || scale < 0 || scale > precision)
            rt::raise(rt::type_error(), rt::cat({"column ", rt::repr(column_name), " has type ", data_type,
                                                 ": a decimal needs 1 to 38 digits and a scale within them"}));
        // The limit is 10^precision; decimal(5, 2) gives keys up to ±99999, that is ±999.99.
        i128 limit = 1;
        for (int i = 0; i < precision; ++i) limit *= 10;
        return Domain{kind, -(limit - 1), limit - 1, static_cast<int>(scale), data_type, expr};
    }
    default:
        return std::nullopt;
    }
}

Edges check_edges(py::handle my_breakpoints) {
    Edges e;
    e.buckets = rt::to_list(my_breakpoints);
    e.n = rt::len(e.buckets);
    // The checks and messages mirror the RDD histogram's: at least two edges, no None or NaN,
    // sorted, and no duplicates.
    if (e.n < 2) rt::raise(rt::value_error(), "buckets should have more than one value");
    Value isnan = rt::import("math").attr("isnan");
    Value float_type = rt::builtin("float");
    for (py::handle item : e.buckets) {
        if (item.is_none() || (rt::isinstance(item, float_type) && isnan(item)))
            rt::raise(rt::value_error(), "can not have None or NaN in buckets");
    }
    if (Value(rt::builtin("sorted")(e.buckets)) != e.buckets) rt::raise(rt::value_error(), "buckets should be sorted");
    if (rt::len(rt::to_set(e.buckets)) != e.n)
        rt::raise(rt::value_error(), "buckets should not contain duplicated values");
    e.minv = e.buckets[0];
    e.maxv = e.buckets[e.n - 1];
    e.inc = Value();
    py::list steps;
    // Edges that cannot be subtracted, such as strings, raise TypeError and stay uneven, so they
    // are bisected.
    try {
        for (Py_ssize_t i = 0; i + 1 < e.n; ++i) steps.append(Value(e.buckets[i + 1]) - e.buckets[i]);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_TypeError)) throw;
        return e;  // edges without '-': bisect only
    }
    Value spread = Value(rt::builtin("max")(steps)) - rt::builtin("min")(steps);
    // Step sizes that differ by less than 1e-10 count as even. For example, [0, 25, 50, 75, 100]
    // gives inc 25.
    if (spread < 1e-10) {
        e.even = true;
        e.inc = (e.maxv - e.minv) / (e.n - 1);
    }
    return e;
}

Thresholds thresholds_for(const Domain& d, const Edges& e) {
    Thresholds t;
    try {
        // lo is the first key whose value is not below minv; hi is the last key not above maxv. If
        // a comparison raises, every present value fails.
        t.lo = first_true(d.kmin, d.kmax, [&](i128 k) { return !(d.value(k) < e.minv); });
        t.hi = first_true(d.kmin, d.kmax, [&](i128 k) { return bool(d.value(k) > e.maxv); }) - 1;
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
        t.all_fail = true;
        t.fail_key = d.kmin;
        return t;
    }
    // No key of the type lies within the edges, so every value gets a null bucket.
    if (t.lo > t.hi) return t;
    i128 from = t.lo;
    for (Py_ssize_t j = 1; j < e.n; ++j) {
        // For each j, this finds the first key whose bucket is at least j, which relies on
        // bucket_of never decreasing with the key. When several j share a key, the later j
        // overwrites the earlier one. For example, int edges [0, 25, 50, 75, 100] give starts
        // [(25, 1), (50, 2), (75, 3)].
        i128 k = first_true(from, t.hi, [&](i128 key) { return bucket_of(e, d.value(key), false) >= j; });
        if (k > t.hi) break;
        if (!t.starts.empty() && t.starts.back().first == k)
            t.starts.back().second = j;
        else
            t.starts.emplace_back(k, j);
        from = k;
    }
    // If the last step reaches n - 1, the bucket lookup fails from that key upward; that key is
    // kept for raise_failure.
    if (!t.starts.empty() && t.starts.back().second == e.n - 1) t.fail_key = t.starts.back().first;
    return t;
}

Value bucket_column(const Domain& d, const Thresholds& t) {
    Value when = spark::F("when");
    Value null_int = spark::lit(Value()).attr("cast")("int");
    Value x = d.expr;
    Value skipped = ~spark::present(x, d.data_type);
    // When the comparisons fail, every present value gets -1 and only nulls or NaN stay null.
    if (t.all_fail) return when(skipped, null_int).attr("otherwise")(spark::lit(-1));
    if (t.lo > t.hi) return null_int;
    Value outside = (x < d.literal(t.lo)) | (x > d.literal(t.hi));
    // Balanced search over the bucket starts: O(log n) comparisons per row.
    std::function<Value(size_t, size_t, Py_ssize_t)> tree = [&](size_t a, size_t b, Py_ssize_t below) -> Value {
        // below is the bucket of keys under starts[a]. With the starts above and x = 60, the test
        // x >= 50 is taken, then x >= 75 fails, giving 2.
        if (a == b) return spark::lit(below);
        size_t mid = (a + b) / 2;
        return when(x >= d.literal(t.starts[mid].first), tree(mid + 1, b, t.starts[mid].second))
            .attr("otherwise")(tree(a, mid, below));
    };
    return when(skipped | outside, null_int).attr("otherwise")(tree(0, t.starts.size(), 0));
}

namespace {

// The SQL literal equal to Domain::literal(key), typed alike: INT within 32 bits,
// else BIGINT; a double for both float kinds.
std::optional<std::string> literal_sql(const Domain& d, i128 key) {
    switch (d.kind) {
    case spark::TypeKind::decimal:
        // Decimals have no SQL literal here, so bucket_sql returns none for them.
        return std::nullopt;
    case spark::TypeKind::float64:
        return double_sql(to_double(key));
    case spark::TypeKind::float32:
        return double_sql(static_cast<double>(to_float(key)));
    default:  // integral or boolean
        // Keys within 32 bits get an INT literal; larger ones get the L suffix.
        if (key >= std::numeric_limits<int32_t>::min() && key <= std::numeric_limits<int32_t>::max())
            return i128_text(key);
        // The smallest long has no literal of its own: its magnitude overflows.
        if (key == std::numeric_limits<int64_t>::min()) return "(-9223372036854775807L - 1L)";
        return i128_text(key) + "L";
    }
}

}  // namespace

// The same rule as bucket_column, written as SQL text over the column named x. NaN counts as
// skipped only for float types.
std::optional<std::string> bucket_sql(const Domain& d, const Thresholds& t, const std::string& x) {
    const std::string null_int = "CAST(NULL AS INT)";
    std::string skipped = "NOT (" + x + " IS NOT NULL";
    if (spark::is_float(d.data_type)) skipped += " AND NOT isnan(" + x + ")";
    skipped += ")";
    if (t.all_fail) return "CASE WHEN " + skipped + " THEN " + null_int + " ELSE -1 END";
    if (t.lo > t.hi) return null_int;
    std::optional<std::string> lo = literal_sql(d, t.lo), hi = literal_sql(d, t.hi);
    if (!lo || !hi) return std::nullopt;
    std::vector<std::string> starts;
    for (const auto& start : t.starts) {
        std::optional<std::string> literal = literal_sql(d, start.first);
        if (!literal) return std::nullopt;
        starts.push_back(*literal);
    }
    std::function<std::string(size_t, size_t, Py_ssize_t)> tree = [&](size_t a, size_t b,
                                                                      Py_ssize_t below) -> std::string {
        if (a == b) return std::to_string(below);
        size_t mid = (a + b) / 2;
        return "CASE WHEN " + x + " >= " + starts[mid] + " THEN " + tree(mid + 1, b, t.starts[mid].second) + " ELSE " +
               tree(a, mid, below) + " END";
    };
    // Null and out-of-range values come first; inside the range the tree starts with bucket 0.
    return "CASE WHEN " + skipped + " OR " + x + " < " + *lo + " OR " + x + " > " + *hi + " THEN " + null_int +
           " ELSE " + tree(0, t.starts.size(), 0) + " END";
}

// Repeats the Python step that failed on fail_key, so the original exception propagates. The
// RuntimeError is raised only if that step does not raise.
void raise_failure(const Domain& d, const Edges& e, const Thresholds& t) {
    Value value = d.value(t.fail_key);
    if (t.all_fail) {
        // The comparisons themselves raise.
        rt::gt(value, e.maxv);
        rt::lt(value, e.minv);
    } else {
        bucket_of(e, value, true);
    }
    rt::raise(PyExc_RuntimeError, "histogram bucket assignment failed");
}

}  // namespace emberkit::calculation_handlers
