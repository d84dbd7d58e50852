// The table of dataset_drift: shares per bin (missing values as one more bin),
// the population stability index and the KS test, one row per feature.
#include "emberkit/calculation_handlers/ks_ranges.h"
#include "emberkit/drift/drift.h"
#include "emberkit/spark.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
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

// A two-sample KS test to give a p-value for: the statistic and the sizes.
struct KsCase {
    double stat = 0.0;
    int64_t n1 = 0, n2 = 0;
};

// The cores of this machine, one where Python cannot tell.
size_t cores() {
    Value count = rt::import("os").attr("cpu_count")();
    return count.is_none() ? 1 : size_t(std::max<int64_t>(count.cast<int64_t>(), 1));
}

// `fn` over the lists `args` side by side, as map() would give it, in a pool of at
// most one thread per core.
py::list mapped_in_threads(const Value& fn, const std::vector<py::list>& args, size_t calls) {
    size_t workers = std::clamp<size_t>(calls, 1, cores());
    Value pool = rt::import("concurrent.futures").attr("ThreadPoolExecutor")(py::arg("max_workers") = workers);
    py::list call;
    call.append(fn);
    for (const py::list& arg : args) call.append(arg);
    py::list results;
    try {
        results = py::list(pool.attr("map")(*py::tuple(call)));
    } catch (...) {
        pool.attr("shutdown")();
        throw;
    }
    pool.attr("shutdown")();
    if (rt::len(results) != py::ssize_t(calls)) rt::raise(PyExc_RuntimeError, "results missing from a thread pool");
    return results;
}

// The effective size of Smirnov's asymptotic distribution, which ks_2samp falls
// back on: m n / (m + n), rounded half to even as NumPy's round.
double effective_size(const KsCase& c) {
    double m = double(std::max(c.n1, c.n2)), n = double(std::min(c.n1, c.n2));
    return std::nearbyint(m * n / (m + n));
}

// Smirnov's asymptotic distribution at the statistic x, of effective size n.
Value asymptotic_ks_p_value(double x, double n) {
    Value p = rt::import("scipy.stats").attr("kstwo").attr("sf")(x, n);
    return Value(std::clamp(p.cast<double>(), 0.0, 1.0));
}

// Where SciPy's kstwo.sf(x, n) is 2 smirnov(n, x), clipped to [0, 1]: past its
// special cases of small n and of x near 0 or 1, a large statistic (x at least
// 1/2, or n x^2 from 2.2 below 370, in its own steps). That is most of a drift's
// features at scale, at tens of milliseconds each.
bool twice_smirnov(double n, double x) {
    double t = n * x;
    if (!(n > 140 && x > 0.0 && x < 1.0 && t > 1.0 && t < n - 1)) return false;
    double nxsquared = t * x;
    return x >= 0.5 || (nxsquared >= 2.2 && nxsquared < 370.0);
}

// smirnov(n, x) of every case, in chunks side by side in threads. NumPy runs a
// ufunc's loop without the interpreter lock only past 500 elements, so each chunk
// is padded to that with (1, 1), a case SciPy answers at once; the values are those
// of one call per case.
std::vector<double> smirnov_side_by_side(const std::vector<double>& n, const std::vector<double>& x) {
    constexpr size_t kUnlocked = 501;
    size_t chunks = std::min(cores(), n.size());  // at least one: n is not empty
    py::list ns, xs;
    std::vector<std::pair<size_t, size_t>> spans;
    for (size_t k = 0, from = 0; k < chunks; ++k) {
        size_t to = from + (n.size() - from) / (chunks - k);
        size_t width = std::max(to - from, kUnlocked);
        auto chunk_n = py::array_t<double>(py::ssize_t(width));
        auto chunk_x = py::array_t<double>(py::ssize_t(width));
        double *cn = chunk_n.mutable_data(), *cx = chunk_x.mutable_data();
        for (size_t e = 0; e < width; ++e) {
            cn[e] = from + e < to ? n[from + e] : 1.0;
            cx[e] = from + e < to ? x[from + e] : 1.0;
        }
        ns.append(chunk_n);
        xs.append(chunk_x);
        spans.emplace_back(from, to);
        from = to;
    }
    py::list results = mapped_in_threads(rt::import("scipy.special").attr("smirnov"), {ns, xs}, chunks);
    std::vector<double> found(n.size());
    for (size_t k = 0; k < spans.size(); ++k) {
        auto values = results[k].cast<py::array_t<double, py::array::forcecast>>();
        if (size_t(values.size()) < spans[k].second - spans[k].first)
            rt::raise(PyExc_RuntimeError, "smirnov values missing");
        for (size_t e = spans[k].first; e < spans[k].second; ++e) found[e] = values.data()[e - spans[k].first];
    }
    return found;
}

// The exact two-sided p-value of periods of n values each at the statistic d, as
// ks_2samp's search computes it, one multiplication after another in the same
// order: the share of paths outside the lines x - y = +/-h, by its Horner-like
// sum. SciPy runs that loop in Python, holding the interpreter lock, a
// millisecond or two per feature at 10,000 values. None where the search gives up.
std::optional<double> exact_equal_sizes_p_value(int64_t n, double d) {
    double lcm = double(n);
    int64_t h = int64_t(std::nearbyint(d * lcm));
    if (h == 0) return 1.0;
    if (h < 0 || h > n) return std::nullopt;
    double outside = 0.0;
    for (auto k = int64_t(std::floor(double(n) / double(h))); k >= 0; --k) {
        double term = 1.0;
        for (int64_t j = 0; j < h; ++j) term = double(n - k * h - j) * term / double(n + k * h + j + 1);
        outside = term * (1.0 - outside);
    }
    double p = 2 * outside;
    if (!(0.0 <= p && p <= 1.0)) return std::nullopt;
    return p;
}

// The p-values ks_2samp gives by default: exact while both samples have at most
// 10,000 values, else Smirnov's asymptotic distribution; they depend on the
// statistic and the sizes only. An exact p-value costs up to a tenth of a second
// at 10,000 values a period. For periods of equal sizes it is computed here; for
// others SciPy's search runs outside the interpreter lock, and the features'
// searches run side by side in threads, which gives the same numbers in a
// fraction of the time on a wide table.
std::vector<Value> ks_p_values(const std::vector<KsCase>& cases) {
    std::vector<Value> found(cases.size());
    Value stats = rt::import("scipy.stats._stats_py");
    bool searched = py::hasattr(stats, "_attempt_exact_2kssamp");
    std::vector<size_t> exact;
    py::list n1s, n2s, gcds, statistics, sides;
    for (size_t c = 0; c < cases.size(); ++c) {
        const KsCase& k = cases[c];
        if (std::max(k.n1, k.n2) > 10000 || !searched) continue;
        if (k.n1 == k.n2) {
            if (std::optional<double> p = exact_equal_sizes_p_value(k.n1, k.stat); p) found[c] = Value(*p);
            continue;
        }
        exact.push_back(c);
        n1s.append(k.n1);
        n2s.append(k.n2);
        gcds.append(std::gcd(k.n1, k.n2));
        statistics.append(k.stat);
        sides.append("two-sided");
    }
    if (!exact.empty()) {
        Value search = stats.attr("_attempt_exact_2kssamp");
        py::list results = mapped_in_threads(search, {n1s, n2s, gcds, statistics, sides}, exact.size());
        for (size_t e = 0; e < exact.size(); ++e) {
            py::tuple result = results[e];
            if (rt::truthy(result[0])) found[exact[e]] = Value(std::clamp(result[2].cast<double>(), 0.0, 1.0));
        }
    }
    std::vector<size_t> smirnov;
    std::vector<double> sizes, statistics_of;
    for (size_t c = 0; c < cases.size(); ++c) {
        if (!found[c].is_none()) continue;
        double n = effective_size(cases[c]);
        if (twice_smirnov(n, cases[c].stat)) {
            smirnov.push_back(c);
            sizes.push_back(n);
            statistics_of.push_back(cases[c].stat);
        } else {
            found[c] = asymptotic_ks_p_value(cases[c].stat, n);
        }
    }
    if (!smirnov.empty()) {
        std::vector<double> one_sided = smirnov_side_by_side(sizes, statistics_of);
        for (size_t e = 0; e < smirnov.size(); ++e) found[smirnov[e]] = Value(std::clamp(2 * one_sided[e], 0.0, 1.0));
    }
    return found;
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
