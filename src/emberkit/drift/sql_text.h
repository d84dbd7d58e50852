// How the passes of dataset_drift write their SQL text, and the legend of the
// internal column names it uses.
//
// Projections and aggregations are written as SQL text and handed to Spark in one
// call: built from Column objects they cost a round trip to the JVM per operation,
// which for many features outweighs the passes themselves. Only the names below,
// the caller's names through spark::quote_name and doubles written by double_sql
// ever go into the text.
//
// Internal column names: a letter (or two) and the index i of a feature, j of a
// value slot (one per distinct Spark type of a kind of feature). They are ours, never the caller's.
//
//   each period (frames.cpp), with only the columns a pass reads
//     s      the period: 0 expected, 1 new (2 marks a visit's marker rows)
//     x<i>   the feature's value in the type of the union of both periods
//     h<i>   a continuous feature's binned value, in the period's own type
//     k<i>   a continuous feature's order key: a double, monotone in the value
//     b<i>   the histogram bucket of a feature with edges
//   long rows, one per feature and row (every pass)
//     f      the feature's index; q its entry of the range table (o, n, m, km,
//            c, sc, lo, fa, la, and in the visit's the bits w of its visited
//            ranges: frames.h, range_table_sql)
//     k      the order key
//   first pass (passes.cpp)
//     p      the row is in the sample
//     e      the row is read for extremes (on long tables: the sample and each
//            task's first rows)
//     at     a long row's place in the array of keys it is exploded from
//     b, m, d<j>   a long row's bucket, its finite order key, its value in slot j
//     dz<j>  nulls where a long row holds no value of that slot
//     groups, read back by name: f, b, c0, c1 (rows of each period), kmin, kmax,
//     spread and fractions (of the sample), low<j> and high<j>
//   grouping (passes.cpp)
//     z<j>         nulls where a categorical tuple holds no value of that slot
//     key, u<j>    a long row's group (range key) and its value in slot j
//     c1, c2, kmin, kmax   a group's rows of each period and extremes of its keys
//   visit (visits.cpp)
//     fr, v<j>, y<j>       a visited value's range key, its value in slot j, nulls
//     o1, o2, n1, n2, w    a marker: rows before its range, period sizes, the ask
//     cum1, cum2, b1, b2, c1, c2, pos, d, j, r, np   running counts and findings
#pragma once

#include "emberkit/drift/drift.h"
#include "emberkit/spark.h"

#include <string>
#include <vector>

namespace emberkit::drift {

using spark::as;
using spark::grouped_sql;
using spark::joined;
using spark::select_sql;

// An internal column name: a prefix of the legend and an index (x3, k3, ...).
inline std::string slot_name(const char* prefix, size_t i) { return prefix + std::to_string(i); }

// `frame` with a null column <prefix><j> of each of the types: what an unpivot
// tuple holds in the place of a value of another type.
inline Periods with_nulls(const Periods& periods, const std::vector<Value>& types, const char* prefix) {
    return {spark::with_typed_nulls(periods[0], types, prefix), spark::with_typed_nulls(periods[1], types, prefix)};
}
inline Value with_nulls(const Value& frame, const std::vector<Value>& types, const char* prefix) {
    return spark::with_typed_nulls(frame, types, prefix);
}

// Whether the value in column `x` of feature `f` counts: not null and, for a
// continuous floating-point feature, not NaN. A categorical NaN is a category.
inline std::string present_sql(const Feature& f, const std::string& x) {
    if (f.continuous()) return spark::present_sql(x, f.common_type);
    return "(" + x + " IS NOT NULL)";
}

}  // namespace emberkit::drift
