// Bucket thresholds of the continuous histogram.
//
// Python's own RDD histogram decides each value's bucket with Python arithmetic
// on the value as the worker receives it (int, float or Decimal) against the edge
// objects. Rather than re-deriving those semantics in SQL (int/float comparisons
// are exact in Python, Decimal arithmetic is rounded to 28 digits, ...), the driver
// runs that very Python code on values of the column's own domain and finds, by
// binary search, the smallest value that reaches each bucket. The bucket of every
// value is monotone in the value, so comparing the column against those thresholds
// in Spark gives the same counts to the last row.
#pragma once

#include "emberkit/spark.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace emberkit::calculation_handlers {

using i128 = __int128;

// The values a column can hold, as ordered integer keys.
struct Domain {
    spark::TypeKind kind;  // an integral type, boolean, float32, float64 or decimal
    i128 kmin;
    i128 kmax;
    int scale = 0;
    rt::object data_type;
    rt::object expr;  // the column as it is compared

    // The Python object a worker receives for the domain value with this key.
    rt::Value value(i128 key) const;
    // A Spark literal equal to that value, comparable with `expr` without rounding.
    rt::Value literal(i128 key) const;
};

// The domain of the first column of `df`; none for a type the histogram cannot bucket.
std::optional<Domain> domain_of(py::handle df);
// The domain of values of `data_type` compared as `expr`; `name` names the column in errors.
std::optional<Domain> domain_of_type(py::handle data_type, rt::object expr, py::handle name);

// The edges as the RDD histogram validates and reads them.
struct Edges {
    py::list buckets;
    Py_ssize_t n = 0;
    rt::Value minv, maxv, inc;
    bool even = false;
};

Edges check_edges(py::handle my_breakpoints);

// How one sample's values map to buckets: the in-range keys [lo, hi] and the first
// key of every bucket above 0 (bucket n-1 stands for values the worker fails on).
struct Thresholds {
    bool all_fail = false;  // comparing any value with the edges raises
    i128 lo = 0, hi = -1;
    std::vector<std::pair<i128, Py_ssize_t>> starts;  // (first key, bucket), keys increasing
    i128 fail_key = 0;
};

Thresholds thresholds_for(const Domain& d, const Edges& e);

// Spark expression of the bucket: null for values the histogram skips, -1 and n - 1
// for values the bucket assignment fails on.
rt::Value bucket_column(const Domain& d, const Thresholds& t);

// The same bucket as SQL text over the column named `x` (an identifier of ours),
// where every threshold has an exact SQL literal (integers, booleans, binary
// floating point); none for decimals.
std::optional<std::string> bucket_sql(const Domain& d, const Thresholds& t, const std::string& x);

// Raise what the worker raises for this sample's first failing value.
[[noreturn]] void raise_failure(const Domain& d, const Edges& e, const Thresholds& t);

}  // namespace emberkit::calculation_handlers
