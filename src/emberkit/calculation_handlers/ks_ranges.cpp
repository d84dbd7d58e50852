/*
 * Driver-side arithmetic of the KS range scheme. It supplies the probabilities whose percentiles
 * cut the coarse parts, and the start and width of each part for the equal-width fine cut. From
 * per-range counts it finds the exact largest |F1 - F2| at range ends and the ranges that still
 * need a value-by-value visit. It also gives the SciPy-style rounding of the statistic and its
 * asymptotic p-value.
 */
#include "emberkit/calculation_handlers/ks_ranges.h"
#include "emberkit/spark.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace emberkit::calculation_handlers {

using rt::Value;

std::vector<double> coarse_probabilities() {
    std::vector<double> probabilities;
    // Gives 63 probabilities: 1/64, 2/64, up to 63/64.
    for (int i = 1; i < kCoarse; ++i) probabilities.push_back(double(i) / kCoarse);
    return probabilities;
}

RangeBounds range_bounds(double kmin, double kmax, py::handle found_cuts) {
    RangeBounds r;
    // The percentiles are None when no row was picked. Null entries and NaN are dropped.
    if (!found_cuts.is_none())
        for (py::handle b : found_cuts)
            if (!b.is_none()) {
                double cut = spark::double_from(b, "range cut");
                if (!std::isnan(cut)) r.cuts.push_back(cut);
            }
    // Sorted, distinct cuts are what coarse_sql's balanced search relies on.
    std::sort(r.cuts.begin(), r.cuts.end());
    r.cuts.erase(std::unique(r.cuts.begin(), r.cuts.end()), r.cuts.end());
    // c cuts give c + 1 parts, running from kmin to the first cut, between cuts, and from the last
    // cut to kmax. For example, kmin 0, cuts [10] and kmax 30 give lo [0, 10] and width [10, 20].
    for (size_t i = 0; i <= r.cuts.size(); ++i) {
        double a = i == 0 ? kmin : r.cuts[i - 1], b = i == r.cuts.size() ? kmax : r.cuts[i];
        double w = b - a;
        // A part with no finite positive width gets 0 and 0, which range_sql maps to fine part 0.
        bool usable = std::isfinite(a) && std::isfinite(w) && w > 0;
        r.lo.push_back(usable ? a : 0.0);
        r.width.push_back(usable ? w : 0.0);
    }
    return r;
}

EndGaps end_gaps(const std::vector<Range>& ranges, int64_t n1, int64_t n2) {
    auto diff = [&](int64_t c1, int64_t c2) { return std::fabs(double(c1) / double(n1) - double(c2) / double(n2)); };
    EndGaps gaps;
    int64_t run1 = 0, run2 = 0;
    for (const Range& r : ranges) {
        spark::add_count(run1, r.t1, "rows of the first sample");
        spark::add_count(run2, r.t2, "rows of the second sample");
        // Running sums give each distribution exactly at each range's last value, so best is the
        // largest gap at range ends.
        gaps.best = std::max(gaps.best, diff(run1, run2));
    }
    // Ranges whose bound reaches the best end value (with room for rounding).
    run1 = run2 = 0;
    for (const Range& r : ranges) {
        // Inside a range the gap is at most the larger of two cases: all of the range's
        // first-sample rows added first, or all of its second-sample rows. For example, with n1 =
        // n2 = 10, runs 3 and 3, t1 = 2 and t2 = 0, the bound is 0.2.
        double bound = std::max(std::fabs(double(run1 + r.t1) / double(n1) - double(run2) / double(n2)),
                                std::fabs(double(run1) / double(n1) - double(run2 + r.t2) / double(n2)));
        // A range holding one value has no interior point, so its end gap already covers it. The
        // 1e-9 slack keeps ranges whose bound ties best only up to rounding.
        if (!r.one_value && bound >= gaps.best - 1e-9) gaps.candidates.push_back({r.id, run1, run2});
        run1 += r.t1;  // bounded by the checked sums above
        run2 += r.t2;
    }
    return gaps;
}

double reported_statistic(double stat, int64_t n1, int64_t n2) {
    // Rounding applies only when both sizes are positive and at most 10000.
    if (std::max(n1, n2) > 10000 || n1 <= 0 || n2 <= 0) return stat;
    // round(stat * lcm) / lcm as SciPy computes it in doubles, rounding half to even
    // (nearbyint in the default rounding mode, as NumPy's round).
    int64_t lcm = std::lcm(n1, n2);  // at most 10^8
    // For example, n1 = 3 and n2 = 4 give lcm 12, so 0.41667 becomes 5/12.
    return std::nearbyint(stat * double(lcm)) / double(lcm);
}

Value ks_p_value(const Value& ks_stat, int64_t n1, int64_t n2) {
    Value np = rt::import("numpy");
    // en = sqrt(n1 * n2 / (n1 + n2)), computed in floating point.
    Value en = np.attr("sqrt")(Value(n1) * n2 / rt::builtin("float")(Value(n1) + n2));
    try {
        // Any Python Exception, whether from the arithmetic or from sf, gives 1.0. Other
        // BaseExceptions propagate.
        Value scaled = (en + 0.12 + 0.11 / en) * ks_stat;
        return rt::import("scipy").attr("stats").attr("kstwobign").attr("sf")(scaled).cast<double>();
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
        return 1.0;
    }
}

}  // namespace emberkit::calculation_handlers
