// The frames the passes of dataset_drift read (both periods under internal column
// names, with value ranges and histogram buckets) and the unpivot into long rows.
// Their SQL text and column names: sql_text.h.
#pragma once

#include "emberkit/calculation_handlers/thresholds.h"
#include "emberkit/drift/drift.h"
#include "emberkit/drift/sql_text.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace emberkit::drift {

namespace ch = calculation_handlers;

// One row per tuple of each row of `frame`: the columns `kept`, and the tuple's
// columns under `names`. Spark plans an unpivot as an Expand, which hands each
// tuple straight to the next operator; an array of structs (inline) builds and
// boxes every struct of the row first, which cost about a third more per row.
Value unpivoted(const Value& frame, const std::vector<std::string>& kept, const std::vector<std::string>& names,
                const std::vector<std::vector<std::string>>& tuples);

// Both periods under internal names, in one task per core: s (0 expected, 1
// new), x<i> each feature's value in the type of the union, and for each
// continuous feature h<i>, the binned value in the period's own type (what the
// histogram's buckets are decided on), and k<i>, the order key: a double,
// monotone in the value.
Value both_periods(const Inputs& in);

// `periods` with the value range r<i> of each continuous feature, 0 <= r < its
// `ranges` in `layout`, monotone in the order key.
Value with_ranges(const Inputs& in, const FirstPass& first, const std::vector<RangeLayout>& layout,
                  const Value& periods);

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
Value with_buckets(const Value& periods, const std::vector<std::optional<Binning>>& binning,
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
