// The private parts of emberkit.drift: reading and checking the inputs (no Spark
// job), the passes over both periods (three at most, in six Spark jobs at most:
// passes.cpp) and the table they add up to.
#pragma once

#include "runtime/function.h"
#include "runtime/modules.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace emberkit::drift {

using rt::Value;

enum class Kind { continuous, categorical };

// One compared column. Internal column names (x3, h3, ...) are ours, never the
// caller's, so they may appear in SQL text; the caller's name is only ever quoted.
struct Feature {
    py::str name;
    bool is_target = false;
    Kind kind = Kind::continuous;
    std::array<Value, 2> types;           // Spark type in the expected and in the new period
    Value common_type;                    // the type of the two periods' union
    std::optional<py::list> breakpoints;  // edges the caller gave (as floats)
    size_t value_slot = 0;                // which typed value column carries its values

    bool continuous() const { return kind == Kind::continuous; }
};

// Largest `bins` and `max_categories`: every bin is an edge and a share of the
// table, and the decile ranks are listed on the driver.
constexpr int64_t kMostBins = 1000;

// When a feature has drifted: an effect at least this large (either measure) and
// a test, where there is one, below this p-value.
struct Verdict {
    double psi = 0.2, js_distance = 0.1, p_value = 0.05;
};

// The checked inputs: both periods, the features in output order, the options.
struct Inputs {
    std::array<Value, 2> frames;       // expected, new
    std::array<std::string, 2> names;  // how errors name each period
    std::vector<Feature> features;
    int64_t bins = 10;
    int64_t max_categories = 20;
    Verdict verdict;
    // One typed value column per distinct Spark type, for continuous and for
    // categorical features: values keep their exact type through the unpivot.
    std::vector<Value> continuous_slots, categorical_slots;
};

// inputs.cpp: everything that can be checked without a Spark job.
Inputs read_inputs(const rt::Call& c);

// Per feature, from the first pass.
struct Summary {
    std::vector<double> edges;  // the breakpoints given, ascending (continuous)
    // Extremes of the binned values over both periods, where they need the values
    // themselves (decimals); else the grouping reads them off its ranges.
    Value low, high;
    // Extremes of the finite order keys read, where the ranges are laid out: on long
    // tables, of some rows, and beyond them for whole numbers (passes.cpp, widen).
    double kmin = 0.0, kmax = 0.0;
    // Where the order keys lie, from a sample: the value ranges are cut around the
    // centre in units of the scale.
    double centre = 0.0, scale = 1.0;
    bool whole = false;  // every sampled finite key is a whole number
    // The order key tells values apart and is the value a histogram edge compares
    // with: true for all but decimals and integers or instants beyond 2^53.
    bool exact_key = false;
    std::array<std::vector<int64_t>, 2> buckets;  // rows per bin, for given breakpoints
};

struct FirstPass {
    std::array<int64_t, 2> rows{};
    // Whether the extremes came from every row; else from some (passes.cpp, kReadSql).
    bool every_row_read = true;
    std::vector<Summary> features;
};

// Both periods under internal names (frames.h, both_periods), apart: every pass
// unpivots each into long rows and unions those. Unpivoted after their union, the
// wide frames cost seconds of planning per pass at a thousand features.
using Periods = std::array<Value, 2>;

// passes.cpp
FirstPass first_pass(const Inputs& in);

// Per feature, the value ranges the grouping cuts its values into: 0 <= r <
// ranges, keyed from `offset` among those of all features, and the key one past
// its last range for its missing values (passes.cpp, lay_out_ranges).
struct RangeLayout {
    int64_t ranges = 1, offset = 0;
};

// Per feature, from the grouping: rows of each period without a value (null, and
// NaN for continuous features) and with one.
struct Presence {
    std::array<int64_t, 2> missing{}, present{};
};

// Per feature, from the later passes.
struct Counts {
    std::array<int64_t, 2> missing{}, present{};  // as in Presence
    // continuous: the histogram's edges, ascending (a value repeated has a bin of its own)
    std::vector<double> edges;
    std::array<std::vector<int64_t>, 2> buckets;  // continuous: rows per histogram bin
    // categorical: (label, expected rows, new rows), in the order of the table
    std::vector<std::tuple<Value, int64_t, int64_t>> categories;
    std::optional<double> ks;  // largest |F1 - F2|
};

// The passes after the first: rows with values, default edges, counts per bin and KS gaps.
std::vector<Counts> count_passes(const Inputs& in, const FirstPass& first);

// A two-sample KS test to give a p-value for: the statistic and the sizes.
struct KsCase {
    double stat = 0.0;
    int64_t n1 = 0, n2 = 0;
};

// ks_p_values.cpp: the p-value of each case, as ks_2samp gives it by default.
std::vector<Value> ks_p_values(const std::vector<KsCase>& cases);

// table.cpp: the pandas DataFrame of the result.
Value drift_table(const Inputs& in, const FirstPass& first, const std::vector<Counts>& counts);

}  // namespace emberkit::drift
