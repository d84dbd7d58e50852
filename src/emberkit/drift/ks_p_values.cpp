// The p-values of the two-sample KS test, as SciPy's ks_2samp gives them by
// default: exact while both samples have at most 10,000 values, else Smirnov's
// asymptotic distribution. They depend on the statistic and the sizes only.
#include "emberkit/drift/drift.h"
#include "runtime/parallel.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <numeric>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace emberkit::drift {
namespace {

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

// The exact two-sided p-value of periods of m != n values at the statistic d, as
// ks_2samp's search computes it: the share of lattice paths from (0, 0) to
// (m, n) that leave the band |x n - y m| < h gcd(m, n), by Hodges' inside method
// in the form that counts 1 - p, one column x at a time. Each column holds a
// window of rows y (low .. low + length); above a column's window a path has
// left the band, which counts 1.
//
// A column's value at y needs the column before at y and its own value at y - 1,
// one division after another. Run one column at a time, each step waits for the
// division before it: SciPy's compiled search takes up to 60 ms at 10,000 values.
// Here kColumnsAtOnce columns advance together, each two rows behind the one
// before, so that their divisions overlap; every value takes the same operations
// in the same order as one column at a time, hence the same doubles.
constexpr int64_t kColumnsAtOnce = 8;

struct Window {
    int64_t low = 0, length = 0;
};

// A column being filled: from the values of the column before (`from_length` of
// them, above that 1), at its own value so far.
struct Column {
    const double* from = nullptr;
    double* to = nullptr;
    int64_t x = 0, low = 0, shift = 0, length = 0, from_length = 0;
    double value = 0.0;
};

inline void fill(Column& c, int64_t row) {
    int64_t at = row + c.shift;
    double before = at < c.from_length ? c.from[at] : 1.0;
    int64_t y = row + c.low;
    c.value = (before * double(c.x) + c.value * double(y)) / double(c.x + y);
    c.to[row] = c.value;
}

// Each column's window (column 0's: rows 0 .. first_high), or 1.0 where a window
// closes (every path leaves the band), or nothing where a window would move by
// more than one row from the column before or outgrow the buffers, which SciPy's
// windows never do.
std::variant<std::vector<Window>, double, std::monostate> windows(int64_t m, int64_t n, int64_t h, int64_t mg,
                                                                  int64_t ng, int64_t first_high, int64_t size) {
    std::vector<Window> found(size_t(m) + 1);
    found[0] = {0, first_high};
    for (int64_t x = 1; x <= m; ++x) {
        int64_t low = std::max(int64_t(std::floor(double(ng * x - h) / double(mg))) + 1, int64_t(0));
        low = std::min(low, n);
        int64_t high = std::min(int64_t(std::ceil(double(ng * x + h) / double(mg))), n + 1);
        if (high <= low) return 1.0;
        int64_t shift = low - found[size_t(x) - 1].low;
        if (shift < 0 || shift > 1 || high - low > size) return std::monostate{};
        found[size_t(x)] = {low, high - low};
    }
    return found;
}

// Columns first .. first + count - 1 of the search, side by side.
void fill_columns(const std::vector<Window>& window, int64_t first, int64_t count,
                  std::array<std::vector<double>, 2>& buffers) {
    std::array<Column, kColumnsAtOnce> columns;
    int64_t rows = 0, all_from = 2 * (count - 1), all_to = INT64_MAX;
    for (int64_t k = 0; k < count; ++k) {
        int64_t x = first + k;
        const Window &own = window[size_t(x)], &before = window[size_t(x) - 1];
        columns[size_t(k)] = {buffers[size_t(x - 1) & 1].data(),
                              buffers[size_t(x) & 1].data(),
                              x,
                              own.low,
                              own.low - before.low,
                              own.length,
                              before.length,
                              own.low == 0 ? 0.0 : 1.0};
        rows = std::max(rows, own.length + 2 * k);
        all_to = std::min(all_to, own.length + 2 * k);
    }
    auto where_filled = [&](int64_t step) {
        for (int64_t k = 0; k < count; ++k) {
            int64_t row = step - 2 * k;
            if (row >= 0 && row < columns[size_t(k)].length) fill(columns[size_t(k)], row);
        }
    };
    int64_t step = 0;
    if (count == kColumnsAtOnce && all_from < all_to) {
        for (; step < all_from; ++step) where_filled(step);
        for (; step < all_to; ++step)  // every column has a row at this step
            for (int64_t k = 0; k < kColumnsAtOnce; ++k) fill(columns[size_t(k)], step - 2 * k);
    }
    for (; step < rows; ++step) where_filled(step);
}

// The p-value, or nothing where SciPy's search gives up (a p-value outside [0, 1])
// or its windows would not fit the buffers.
std::optional<double> exact_unequal_sizes_p_value(int64_t n1, int64_t n2, double d) {
    if (n1 <= 0 || n2 <= 0) return std::nullopt;
    int64_t g = std::gcd(n1, n2);
    int64_t lcm = (n1 / g) * n2;
    int64_t h = int64_t(std::nearbyint(d * double(lcm)));
    if (h == 0) return 1.0;
    int64_t m = std::max(n1, n2), n = std::min(n1, n2);
    int64_t mg = m / g, ng = n / g;
    int64_t first_high = std::min(int64_t(std::ceil(double(h) / double(mg))), n + 1);
    int64_t size = std::min(2 * first_high + 2, n + 1);
    auto laid_out = windows(m, n, h, mg, ng, first_high, size);
    if (const double* closed = std::get_if<double>(&laid_out)) return *closed;
    const auto* window = std::get_if<std::vector<Window>>(&laid_out);
    if (!window) return std::nullopt;
    std::array<std::vector<double>, 2> buffers{std::vector<double>(size_t(size), 1.0),
                                               std::vector<double>(size_t(size), 1.0)};
    std::fill(buffers[0].begin(), buffers[0].begin() + std::min(first_high, size), 0.0);
    for (int64_t first = 1; first <= m; first += kColumnsAtOnce)
        fill_columns(*window, first, std::min(kColumnsAtOnce, m - first + 1), buffers);
    int64_t last_length = window->at(size_t(m)).length;
    double p = buffers[size_t(m) & 1][size_t(last_length) - 1];
    if (!(0.0 <= p && p <= 1.0)) return std::nullopt;
    return p;
}

}  // namespace

// For periods of equal sizes the exact search is SciPy's loop in Python, holding the
// interpreter lock; for others its compiled search. Both run here natively, the
// features side by side on every core; a search that gives up leaves the case to
// the asymptotic distribution, as ks_2samp does.
std::vector<Value> ks_p_values(const std::vector<KsCase>& cases) {
    std::vector<std::optional<double>> exact(cases.size());
    rt::side_by_side(cases.size(), cores(), [&](size_t c) {
        const KsCase& k = cases[c];
        if (std::max(k.n1, k.n2) > 10000) return;
        exact[c] =
            k.n1 == k.n2 ? exact_equal_sizes_p_value(k.n1, k.stat) : exact_unequal_sizes_p_value(k.n1, k.n2, k.stat);
    });
    std::vector<Value> found(cases.size());
    std::vector<size_t> smirnov;
    std::vector<double> sizes, statistics_of;
    for (size_t c = 0; c < cases.size(); ++c) {
        if (const std::optional<double>& p = exact[c]; p) {
            found[c] = Value(*p);
            continue;
        }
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

}  // namespace emberkit::drift
