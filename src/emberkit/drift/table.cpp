// The table of dataset_drift: shares per bin (missing values as one more bin),
// the population stability index and the KS test, one row per feature.
#include "emberkit/calculation_handlers/ks_ranges.h"
#include "emberkit/drift/drift.h"

#include <cmath>

namespace emberkit::drift {
namespace {

namespace ch = calculation_handlers;

// Shares below this count as this: a bin empty in one period is a large, finite shift.
constexpr double kPsiFloor = 1e-4;

// The label of the bin that lumps the categories beyond max_categories.
constexpr const char* kOtherLabel = "(other)";

const std::vector<const char*> kColumns = {"feature",       "role",     "kind",
                                           "expected_rows", "new_rows", "expected_missing",
                                           "new_missing",   "bins",     "expected_shares",
                                           "new_shares",    "psi",      "ks_statistic",
                                           "p_value",       "note"};

double population_stability_index(const std::vector<double>& expected, const std::vector<double>& fresh) {
    double total = 0.0;
    for (size_t i = 0; i < expected.size() && i < fresh.size(); ++i) {
        double e = std::max(expected[i], kPsiFloor), n = std::max(fresh[i], kPsiFloor);
        total += (n - e) * std::log(n / e);
    }
    return total;
}

py::list as_list(const std::vector<double>& values) {
    py::list list;
    for (double v : values) list.append(py::float_(v));
    return list;
}

struct Bins {
    py::list labels;
    std::array<std::vector<int64_t>, 2> counts;
};

Bins continuous_bins(const Summary& sum, const Counts& counts) {
    Bins bins;
    bins.labels = as_list(sum.edges);
    bins.counts = counts.buckets;
    return bins;
}

// Categories by rows in the expected period, then in the new one (both
// descending), then by label; those beyond `cap` lumped into one last bin.
Bins categorical_bins(const Counts& counts, int64_t cap) {
    py::list entries;
    for (const auto& [label, e, n] : counts.categories)
        entries.append(py::make_tuple(py::make_tuple(-e, -n, label), e, n, label));
    // Python's sort, whose key compares the labels as Python values.
    Value itemgetter = rt::import("operator").attr("itemgetter");
    py::list sorted = rt::builtin("sorted")(entries, py::arg("key") = itemgetter(0));
    Bins bins;
    std::array<int64_t, 2> other = {0, 0};
    int64_t shown = 0;
    for (py::handle entry : sorted) {
        Value item = entry;
        std::array<int64_t, 2> c = {item[1].cast<int64_t>(), item[2].cast<int64_t>()};
        if (shown < cap) {
            bins.labels.append(item[3]);
            for (size_t p = 0; p < 2; ++p) bins.counts[p].push_back(c[p]);
            ++shown;
        } else {
            for (size_t p = 0; p < 2; ++p) other[p] += c[p];  // bounded by the rows of a period
        }
    }
    if (int64_t(rt::len(sorted)) > cap) {
        bins.labels.append(py::str(kOtherLabel));
        for (size_t p = 0; p < 2; ++p) bins.counts[p].push_back(other[p]);
    }
    return bins;
}

// A column of the table; numbers stay Python objects, and None stays None rather
// than becoming NaN.
Value table_column(const py::list& values) {
    bool any_none = false;
    for (py::handle v : values) any_none = any_none || v.is_none();
    Value pd = rt::import("pandas");
    if (any_none) return pd.attr("Series")(values, py::arg("dtype") = "object");
    return pd.attr("Series")(values);
}

}  // namespace

Value drift_table(const Inputs& in, const FirstPass& first, const std::vector<Counts>& counts) {
    std::vector<py::list> columns(kColumns.size());
    auto put = [&](size_t column, const Value& value) { columns[column].append(value); };
    for (size_t i = 0; i < in.features.size(); ++i) {
        const Feature& f = in.features[i];
        const Summary& sum = first.features[i];
        bool binned = !f.continuous() || sum.edges.size() >= 2;
        Bins bins = f.continuous() ? continuous_bins(sum, counts[i]) : categorical_bins(counts[i], in.max_categories);
        std::array<std::vector<double>, 2> shares;
        for (size_t p = 0; p < 2; ++p) {
            double rows = double(first.rows[p]);
            if (binned)
                for (int64_t c : bins.counts[p]) shares[p].push_back(double(c) / rows);
            shares[p].push_back(double(sum.missing[p]) / rows);
        }
        put(0, f.name);
        put(1, f.is_target ? "target" : "feature");
        put(2, f.continuous() ? "continuous" : "categorical");
        put(3, first.rows[0]);
        put(4, first.rows[1]);
        put(5, sum.missing[0]);
        put(6, sum.missing[1]);
        put(7, bins.labels);
        put(8, as_list(shares[0]));
        put(9, as_list(shares[1]));
        put(10, binned ? Value(population_stability_index(shares[0], shares[1])) : Value());
        const Counts& feature = counts[i];
        if (f.continuous() && feature.ks) {
            double stat = ch::reported_statistic(*feature.ks, sum.present[0], sum.present[1]);
            put(11, stat);
            put(12, ch::ks_p_value(stat, sum.present[0], sum.present[1]));
        } else {
            put(11, Value());
            put(12, Value());
        }
        put(13, binned ? Value() : Value("no spread of values to bin"));
    }
    py::dict data;
    for (size_t c = 0; c < kColumns.size(); ++c) data[py::str(kColumns[c])] = table_column(columns[c]);
    return rt::import("pandas").attr("DataFrame")(data);
}

}  // namespace emberkit::drift
