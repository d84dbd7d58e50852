// The frames the passes of dataset_drift read (both periods under internal column
// names, with value ranges and histogram buckets) and the unpivot into long rows.
// Their SQL text and column names: sql_text.h.
#pragma once

#include "emberkit/calculation_handlers/thresholds.h"
#include "emberkit/drift/drift.h"
#include "emberkit/drift/sql_text.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace emberkit::drift {

namespace ch = calculation_handlers;

// One row per tuple of each row of both periods, unioned: the columns `kept`, and
// the tuple's columns under `names`. One `stack` per period: Spark's UNPIVOT runs
// as an Expand and an array of structs (inline) boxes every struct of the row,
// both slower per row; stacking the union of the periods' wide frames instead
// costs seconds of planning at a thousand features.
Value unpivoted(const Periods& periods, const std::vector<std::string>& kept, const std::vector<std::string>& names,
                const std::vector<std::vector<std::string>>& tuples);

// One long row (f, k) per row for the row itself (f = `row_index`, k null) and,
// where `condition` holds, one per feature i of `features` (f = i, k = k<i>), with
// the columns `kept`. Exploding an array of the keys writes only the long rows a
// row needs; a stack would write every tuple of every row, for a filter to drop.
Value keys_unpivoted(const Periods& periods, const std::vector<std::string>& kept, size_t row_index,
                     const std::vector<size_t>& features, const std::string& condition);

// Both periods under internal names, in one task per core: s (0 expected, 1
// new), x<i> each feature's value in the type of the union, and for each
// continuous feature h<i>, the binned value in the period's own type (what the
// histogram's buckets are decided on), and k<i>, the order key: a double,
// monotone in the value.
//
// Each unpivot reads only the columns it needs (`read`: whether the feature's
// column 'x', 'h' or 'k' is read): Spark prunes a wide projection in every plan
// that reads it, seconds per pass at a thousand features.
using ColumnsRead = std::function<bool(size_t feature, char column)>;
Periods both_periods(const Inputs& in, const ColumnsRead& read);

// Where each feature's values fall, as one SQL literal: an array read by feature
// index, q = table[f], of the feature's first range key (o), its ranges (n), and
// how they are cut (m, km, c, sc, lo, fa, la; see range_sql). The cuts are data,
// not code: the plan and its generated code stay the same size whatever the number
// of features, and every pass that places values places them alike. With
// `visited`, each feature's visited ranges too, as bits of words (w), for the
// visit to keep.
std::string range_table_sql(const Inputs& in, const FirstPass& first, const std::vector<RangeLayout>& layout,
                            const std::vector<std::vector<int64_t>>* visited = nullptr);

// `rows` (long rows with the feature index f) with q, its entry of `table`; `yes`
// where a filter over q follows.
enum class Filtered { no, yes };
Value with_range_entry(const Value& rows, const std::string& table, Filtered filtered = Filtered::no);

// Over q and the order key k of a value that counts: its range, 0 <= r < q.n,
// monotone in k.
std::string range_sql();

// Whether the order key k is that of a value that counts: neither null nor NaN
// (only a floating-point value has a NaN key).
std::string present_key_sql();

// Over q of a table with visited ranges: whether the range of the order key k is
// one of them.
std::string visited_range_sql();

// The histogram of one continuous feature: its edges, and in each period the
// domain and thresholds that decide each value's bucket exactly as the histogram
// handler does.
struct Binning {
    ch::Edges edges;
    std::vector<ch::Domain> domains;
    std::vector<ch::Thresholds> thresholds;
};
Binning binning_for(const Feature& f, size_t i, const std::vector<double>& edges);

// `periods` (from both_periods) with the `extra` columns (expression, name) and
// the histogram bucket b<i> of every binned feature; what reads it takes the
// columns it needs, and Spark prunes the others.
Periods with_buckets(const Periods& periods, const std::vector<std::optional<Binning>>& binning,
                     const std::vector<std::pair<std::string, std::string>>& extra = {});

// Rows of each period per bucket of one binned feature; -1 and n - 1 (n edges) mark
// values the bucket assignment fails on.
using BucketRows = std::map<int64_t, std::array<int64_t, 2>>;

// Each binned feature's rows per bin and period from its rows per bucket; raises
// what the histogram raises for values it fails on.
void read_buckets(const std::vector<BucketRows>& counted, const std::vector<std::optional<Binning>>& binning,
                  std::vector<std::array<std::vector<int64_t>, 2>>& buckets);

// A column of an Arrow table of numbers as a vector. Nulls come out as NaN, so
// only floating-point columns may hold them.
template <typename T>
std::vector<T> arrow_column(const Value& table, const std::string& name);

// A value of the binned column as the histogram's edges hold it: the binned value
// of feature f whose order key is `key`.
double edge_from_key(const Feature& f, double key);

}  // namespace emberkit::drift
