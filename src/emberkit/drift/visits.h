// The third pass of dataset_drift: value ranges visited value by value.
#pragma once

#include "emberkit/drift/drift.h"

#include <array>
#include <cstdint>
#include <vector>

namespace emberkit::drift {

// A range to visit value by value: the rows of each period before it, whether it
// holds deciles of the expected period (whose ranks the visit derives) and
// whether all its values are wanted (a feature of few values). Values holding
// 1 / bins of a period's values come back from every visited range.
struct Visit {
    int64_t feature = 0, range = 0, before1 = 0, before2 = 0;
    bool deciles = false, listed = false;
};

// A value found: its order key, the value itself (None where the visit did not
// carry values: then the key is the number), the rows of each period below it
// and at it, and whether it is at a wanted rank of the expected period.
struct ValueAt {
    double key = 0.0;
    Value value;
    std::array<int64_t, 2> below{}, at{};
    bool decile = false;
};

struct Visited {
    size_t feature = 0;
    int64_t range = 0;
    double gap = 0.0;      // largest |F1 - F2| at a value of the range
    int64_t distinct = 0;  // values in the range
    std::vector<ValueAt> values;
};

// `table`: where the grouping placed each feature's values, with each feature's
// visited ranges (range_table_sql with `visited`);
// `presence`: the rows with values the grouping found.
std::vector<Visited> visit_ranges(const Inputs& in, const FirstPass& first, const std::vector<Presence>& presence,
                                  const std::string& table, const std::vector<Visit>& visits);

}  // namespace emberkit::drift
