// The table of dataset_drift: shares per bin (missing values as one more bin),
// the population stability index and the KS test, one row per feature.
#include "emberkit/calculation_handlers/ks_ranges.h"
#include "emberkit/drift/drift.h"
#include "emberkit/spark.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace emberkit::drift {
namespace {

namespace ch = calculation_handlers;

// Shares below this count as this: a bin empty in one period is a large, finite shift.
constexpr double kPsiFloor = 1e-4;

// The labels of the bins that lump the categories beyond max_categories, and the
// categories of the new period that the expected period has none of.
constexpr const char* kOtherLabel = "(other)";
constexpr const char* kNewLabel = "(new)";

// A text feature is id-like when at least this share of each period's values are
// distinct (and there are more of them than categories shown).
constexpr double kIdLikeShare = 0.9;

const std::vector<const char*> kColumns = {"feature",       "role",         "kind",
                                           "expected_rows", "new_rows",     "expected_missing",
                                           "new_missing",   "bins",         "expected_shares",
                                           "new_shares",    "psi",          "js_distance",
                                           "test",          "ks_statistic", "chi2_statistic",
                                           "p_value",       "drifted",      "reason",
                                           "note"};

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

Bins continuous_bins(const Counts& counts) {
    Bins bins;
    bins.labels = as_list(counts.edges);
    bins.counts = counts.buckets;
    return bins;
}

// Categories of the expected period: at most `cap` kept, those with the largest
// share of either period's rows, shown by rows in the expected period, then in
// the new one (both descending), then by label; the rest lumped into "(other)".
// Categories the expected period has no rows of are lumped into "(new)", last.
Bins categorical_bins(const Counts& counts, int64_t cap, const std::array<int64_t, 2>& rows) {
    py::list seen;
    std::array<int64_t, 2> other = {0, 0}, fresh = {0, 0};
    for (const auto& [label, e, n] : counts.categories) {
        if (e == 0) {
            fresh[1] += n;  // bounded by the rows of a period
            continue;
        }
        double share = std::max(double(e) / double(rows[0]), double(n) / double(rows[1]));
        py::tuple shown = py::make_tuple(-e, -n, label);
        seen.append(py::make_tuple(py::make_tuple(-share, shown), shown, e, n, label));
    }
    // Python's sort, whose key compares the labels as Python values.
    Value itemgetter = rt::import("operator").attr("itemgetter"), sorted = rt::builtin("sorted");
    py::list largest = sorted(seen, py::arg("key") = itemgetter(0)), kept;
    for (py::handle entry : largest) {
        Value item = entry;
        if (int64_t(rt::len(kept)) < cap) {
            kept.append(item);
            continue;
        }
        other[0] += item[2].cast<int64_t>();
        other[1] += item[3].cast<int64_t>();
    }
    Bins bins;
    py::list shown = sorted(kept, py::arg("key") = itemgetter(1));
    for (py::handle entry : shown) {
        Value item = entry;
        bins.labels.append(item[4]);
        bins.counts[0].push_back(item[2].cast<int64_t>());
        bins.counts[1].push_back(item[3].cast<int64_t>());
    }
    auto lumped = [&](const char* label, const std::array<int64_t, 2>& c) {
        bins.labels.append(py::str(label));
        for (size_t p = 0; p < 2; ++p) bins.counts[p].push_back(c[p]);
    };
    if (rt::len(largest) > rt::len(kept)) lumped(kOtherLabel, other);
    if (fresh[1] > 0) lumped(kNewLabel, fresh);
    return bins;
}

// Whether a text feature's values are nearly all distinct in both periods.
bool id_like(const Feature& f, const Counts& counts, int64_t cap) {
    if (f.continuous() || spark::kind_of(f.common_type) != spark::TypeKind::string) return false;
    std::array<int64_t, 2> distinct = {0, 0};
    for (const auto& [label, e, n] : counts.categories) {
        distinct[0] += e > 0;
        distinct[1] += n > 0;
    }
    for (size_t p = 0; p < 2; ++p)
        if (distinct[p] <= cap || double(distinct[p]) < kIdLikeShare * double(counts.present[p])) return false;
    return true;
}

// A sum as NumPy adds an array of doubles (pairwise, eight partial sums per
// block), so that figures built from sums equal NumPy's to the last bit.
double numpy_sum(const double* a, size_t n) {
    if (n < 8) {
        double total = 0.0;
        for (size_t i = 0; i < n; ++i) total += a[i];
        return total;
    }
    if (n <= 128) {
        double r[8];
        for (size_t j = 0; j < 8; ++j) r[j] = a[j];
        size_t i = 8;
        for (; i < n - n % 8; i += 8)
            for (size_t j = 0; j < 8; ++j) r[j] += a[i + j];
        double total = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) total += a[i];
        return total;
    }
    size_t half = n / 2;
    half -= half % 8;
    return numpy_sum(a, half) + numpy_sum(a + half, n - half);
}

double numpy_sum(const std::vector<double>& a) { return numpy_sum(a.data(), a.size()); }

// The Jensen-Shannon distance (base 2) of two share vectors, each normalised to
// sum to 1 first, in SciPy's steps; None where a vector sums to 0.
Value js_distance(const std::vector<double>& e, const std::vector<double>& n) {
    double se = numpy_sum(e), sn = numpy_sum(n);
    if (!(se > 0.0) || !(sn > 0.0) || e.size() != n.size()) return Value();
    // SciPy's rel_entr for 0 <= x and 0 < y (m is above 0 wherever p or q is)
    auto rel_entr = [](double x, double y) {
        if (x == 0.0) return 0.0;
        double ratio = x / y;
        if (0.5 < ratio && ratio < 2.0) return x * std::log1p((x - y) / y);  // close: more accurate
        if (std::numeric_limits<double>::min() < ratio && std::isfinite(ratio)) return x * std::log(ratio);
        return x * (std::log(x) - std::log(y));
    };
    std::vector<double> left, right;
    for (size_t j = 0; j < e.size(); ++j) {
        double p = e[j] / se, q = n[j] / sn, m = (p + q) / 2.0;
        left.push_back(rel_entr(p, m));
        right.push_back(rel_entr(q, m));
    }
    double js = (numpy_sum(left) + numpy_sum(right)) / std::log(2.0);
    return Value(std::sqrt(js / 2.0));
}

struct Test {
    Value statistic, p_value;
};

// Pearson's chi-square test of homogeneity on the 2 x K table of rows per bin,
// bins empty in both periods left out, in SciPy's steps: expected counts from the
// integer margins, the terms summed as NumPy sums them.
Test chi_square(const std::array<std::vector<int64_t>, 2>& counts) {
    std::array<std::vector<int64_t>, 2> table;
    for (size_t j = 0; j < counts[0].size() && j < counts[1].size(); ++j) {
        if (counts[0][j] == 0 && counts[1][j] == 0) continue;
        for (size_t p = 0; p < 2; ++p) table[p].push_back(counts[p][j]);
    }
    size_t k = table[0].size();
    if (k < 2) return {Value(0.0), Value(1.0)};  // no degree of freedom
    std::array<__int128, 2> totals = {0, 0};
    for (size_t p = 0; p < 2; ++p)
        for (int64_t c : table[p]) totals[p] += c;
    double all = double(totals[0] + totals[1]);
    std::vector<double> terms;
    for (size_t p = 0; p < 2; ++p)
        for (size_t j = 0; j < k; ++j) {
            double expected = double(totals[p] * (__int128(table[0][j]) + table[1][j])) / all;
            double off = double(table[p][j]) - expected;
            terms.push_back(off * off / expected);
        }
    double stat = numpy_sum(terms);
    Value p = rt::import("scipy.special").attr("chdtrc")(double(k - 1), stat);
    return {Value(stat), p};
}

py::str figure(double x) { return rt::format(py::float_(x), ".3g"); }

// The verdict and why: an effect at least a threshold, confirmed by the test where
// there is one.
std::pair<bool, Value> verdict(const Verdict& t, double psi, const Value& js, const Value& p) {
    std::vector<py::str> large, small;
    auto measure = [&](const char* name, double value, double threshold) {
        if (value >= threshold)
            large.push_back(rt::cat({name, " ", figure(value), " >= ", figure(threshold)}));
        else
            small.push_back(rt::cat({name, " ", figure(value), " < ", figure(threshold)}));
    };
    measure("psi", psi, t.psi);
    if (!js.is_none()) measure("js_distance", js.cast<double>(), t.js_distance);
    auto both = [](const std::vector<py::str>& parts) {
        return parts.size() == 1 ? rt::cat({parts[0]}) : rt::cat({parts[0], " and ", parts[1]});
    };
    if (large.empty()) return {false, both(small)};
    if (p.is_none()) return {true, both(large)};
    double pv = p.cast<double>();
    if (pv < t.p_value) return {true, rt::cat({both(large), " and p_value ", figure(pv), " < ", figure(t.p_value)})};
    return {false, rt::cat({both(large), " but p_value ", figure(pv), " >= ", figure(t.p_value)})};
}

// Why a feature's figures are as they are, else None.
Value note_of(const Inputs& in, const Feature& f, const Counts& counts) {
    std::vector<py::str> notes;
    const char* only = f.continuous() ? " (only nulls and NaN)" : " (only nulls)";
    if (counts.present[0] == 0 && counts.present[1] == 0)
        notes.push_back(rt::cat({"no values in either period", only}));
    else
        for (size_t p = 0; p < 2; ++p)
            if (counts.present[p] == 0) notes.push_back(rt::cat({"no values in the ", in.names[p], only}));
    if (id_like(f, counts, in.max_categories))
        notes.push_back(rt::cat({"id-like: nearly every value is distinct in both periods"}));
    if (notes.empty()) return Value();
    py::str joined = notes[0];
    for (size_t k = 1; k < notes.size(); ++k) joined = rt::cat({joined, "; ", notes[k]});
    return joined;
}

// The figures of one feature's row; the KS p-value is added once for all features.
struct Figures {
    Bins bins;
    std::array<std::vector<double>, 2> shares;
    double psi = 0.0;
    Value js, test_name, ks;
    Test test;
    std::optional<size_t> ks_case;  // which KS test gives the p-value
};

Figures figures_of(const Inputs& in, const FirstPass& first, const Counts& counts, size_t i,
                   std::vector<KsCase>& ks_cases) {
    const Feature& f = in.features[i];
    Figures out;
    out.bins = f.continuous() ? continuous_bins(counts) : categorical_bins(counts, in.max_categories, first.rows);
    std::array<std::vector<int64_t>, 2> with_missing = out.bins.counts;
    for (size_t p = 0; p < 2; ++p) {
        with_missing[p].push_back(counts.missing[p]);
        double rows = double(first.rows[p]);
        for (int64_t c : with_missing[p]) out.shares[p].push_back(double(c) / rows);
    }
    out.psi = population_stability_index(out.shares[0], out.shares[1]);
    out.js = js_distance(out.shares[0], out.shares[1]);
    const std::optional<double> gap = counts.ks;
    if (!f.continuous()) {
        out.test_name = py::str("chi2");
        out.test = chi_square(with_missing);
    } else if (gap && counts.present[0] > 0 && counts.present[1] > 0) {
        out.test_name = py::str("ks");
        double stat = ch::reported_statistic(*gap, counts.present[0], counts.present[1]);
        out.ks = Value(stat);
        out.ks_case = ks_cases.size();
        ks_cases.push_back({stat, counts.present[0], counts.present[1]});
    }
    return out;
}

}  // namespace

Value drift_table(const Inputs& in, const FirstPass& first, const std::vector<Counts>& counts) {
    std::vector<Figures> figures;
    std::vector<KsCase> ks_cases;
    for (size_t i = 0; i < in.features.size(); ++i) figures.push_back(figures_of(in, first, counts.at(i), i, ks_cases));
    std::vector<Value> ks_p = ks_p_values(ks_cases);
    std::vector<py::list> columns(kColumns.size());
    auto put = [&](size_t column, const Value& value) { columns[column].append(value); };
    for (size_t i = 0; i < in.features.size(); ++i) {
        const Feature& f = in.features[i];
        const Counts& found = counts[i];
        Figures& row = figures[i];
        if (row.ks_case) row.test.p_value = ks_p.at(*row.ks_case);
        auto [drifted, reason] = verdict(in.verdict, row.psi, row.js, row.test.p_value);
        put(0, f.name);
        put(1, f.is_target ? "target" : "feature");
        put(2, f.continuous() ? "continuous" : "categorical");
        put(3, first.rows[0]);
        put(4, first.rows[1]);
        put(5, found.missing[0]);
        put(6, found.missing[1]);
        put(7, row.bins.labels);
        put(8, as_list(row.shares[0]));
        put(9, as_list(row.shares[1]));
        put(10, Value(row.psi));
        put(11, row.js);
        put(12, row.test_name);
        put(13, row.ks);
        put(14, f.continuous() ? Value() : row.test.statistic);
        put(15, row.test.p_value);
        put(16, py::bool_(drifted));
        put(17, reason);
        put(18, note_of(in, f, found));
    }
    py::dict data;
    for (size_t c = 0; c < kColumns.size(); ++c) data[py::str(kColumns[c])] = spark::result_column(columns[c]);
    return rt::import("pandas").attr("DataFrame")(data);
}

}  // namespace emberkit::drift
