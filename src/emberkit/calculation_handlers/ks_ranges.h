// The KS test's value ranges, and what it shares with the whole-dataset drift: the
// gaps at range ends and the ranges that can still hold a larger one, and how the
// statistic is reported. The drift cuts its own ranges (frames.h, with_ranges).
#pragma once

#include "runtime/value.h"

#include <cstdint>
#include <vector>

namespace emberkit::calculation_handlers {

// Ranges of values with 64 near-equal-frequency parts, each cut into up to 256
// equal widths. Any split works as long as it is monotone in the value; this one
// keeps the ranges small in count and in mass.
constexpr int kCoarse = 64;
constexpr int kFine = 256;

// The probabilities i/64 (i = 1..63) whose approximate percentiles cut the coarse parts.
std::vector<double> coarse_probabilities();

// The coarse cuts (the percentiles found, sorted and distinct, NaN left out) and,
// per coarse part, its start and width for the equal-width fine cut (0 and 0 where
// the part has no finite spread).
struct RangeBounds {
    std::vector<double> cuts, lo, width;
};
RangeBounds range_bounds(double kmin, double kmax, py::handle found_cuts);

// One range: its index, rows of both samples in it, and whether it holds one value only.
struct Range {
    int64_t id = 0, t1 = 0, t2 = 0;
    bool one_value = false;
};

// A range to visit value by value, with the rows of both samples before it.
struct Candidate {
    int64_t range = 0, before1 = 0, before2 = 0;
};

// The largest |F1 - F2| at the range ends, and the ranges inside which the gap can
// still exceed it: inside a range it differs from its value at the range's start
// by no more than the range's share of each sample.
struct EndGaps {
    double best = 0.0;
    std::vector<Candidate> candidates;
};
// `ranges` in ascending order of id.
EndGaps end_gaps(const std::vector<Range>& ranges, int64_t n1, int64_t n2);

// SciPy reports small samples (both at most 10000 values) as the nearest multiple
// of 1/lcm(n1, n2); do the same so the statistic equals its.
double reported_statistic(double stat, int64_t n1, int64_t n2);

// The asymptotic p-value of the statistic (None when there is none), 1.0 where
// it cannot be computed.
rt::Value ks_p_value(const rt::Value& ks_stat, int64_t n1, int64_t n2);

}  // namespace emberkit::calculation_handlers
