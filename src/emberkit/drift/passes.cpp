// The Spark passes of dataset_drift, six jobs at most whatever the number of
// features:
// 1. one grouping (two jobs) of long rows: rows, extremes (on long tables, of
//    some rows), balanced cuts of every continuous feature from a sample, and the
//    histograms of the features whose breakpoints were given;
// 2. one grouping (two jobs) of all features' values, unpivoted into long rows,
//    by (feature, value range) and (feature, category): the KS gaps at the ends
//    of the ranges, the ranges that hold the deciles, the categories;
// 3. where needed, one visit (two jobs) value by value of the ranges that can
//    hold a larger KS gap or a decile that (2) could not name.
#include "emberkit/calculation_handlers/ks_ranges.h"
#include "emberkit/calculation_handlers/sql_text.h"
#include "emberkit/drift/frames.h"
#include "emberkit/drift/visits.h"
#include "emberkit/spark.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace emberkit::drift {
namespace {

// (feature, value range) groups of the second pass, over all features: it bounds
// both each task's hash table and the rows that come back to the driver (through
// Arrow). Fine ranges leave little to visit: a range holding a smaller share of
// the rows than the KS gap's sampling noise can seldom hold the largest gap.
constexpr int64_t kGroupBudget = 131072;

// Beyond this many rows in a period the budget grows as the square root of the
// rows, up to kMostGroups, which bounds what the driver reads. Where the periods
// do not differ, the KS gap wanders by about 1 / sqrt(rows), and every range whose
// share of the rows could lift the gap at its start to the largest is visited:
// about rows / ranges^2 of the values. Ranges in step with sqrt(rows) keep that
// share from growing with the rows.
constexpr double kRowsPerBudget = 1048576.0;
constexpr int64_t kMostGroups = 1048576;

// Ranges per continuous feature (the most grows with the budget); the base most
// also bounds the span of whole numbers that get a range each.
constexpr int64_t kFewestRanges = 64, kMostRanges = 65536;

// The budget is at least this many ranges per continuous feature for each square
// root of a period's rows: about rows / ranges^2 of the values (here 1/16) are then
// visited however many features share the budget. A fixed budget cut each feature
// coarser as features were added: at 1,000 features the visit took a third of a call.
constexpr double kRangesPerRootRow = 4.0;

// Where the values lie is for balance only: percentiles of about one row in 64, at
// Spark's accuracy 1000.
constexpr const char* kPickSql = "rand(17) < 0.015625D";
constexpr const char* kSpreadSql = "array(0.1D, 0.25D, 0.5D, 0.75D, 0.9D), 1000";

// The first pass reads the extremes of the order keys, and whether they are whole
// numbers, off the sample and the first rows of each task (the low 33 bits of
// monotonically_increasing_id count a task's rows): every row of a table of up to
// 4,096 rows per task, whose ranges then hold one value each where they can. On
// longer tables the ranges are laid out from those rows, the values beyond fall
// into the end ranges, and the grouping takes the extremes exactly. Aggregating
// every value cost the first pass as much as half the grouping.
constexpr const char* kReadSql = "(monotonically_increasing_id() & 8589934591L) < 4096L";

// On longer tables, whole numbers get ranges this far beyond the extremes read,
// in spans of those: values beyond them are few and share the end ranges.
constexpr double kFewestBeyond = 64.0;

// Integers up to this size, and their doubles, are the same numbers.
constexpr double kExactIntegers = 9007199254740992.0;  // 2^53

// Whether the order key of a value of this type tells values apart and equals the
// number a histogram edge compares with; `extreme` is the largest |key|.
bool exact_key_type(py::handle data_type, double extreme) {
    switch (spark::kind_of(data_type)) {
    case spark::TypeKind::int8:
    case spark::TypeKind::int16:
    case spark::TypeKind::int32:
    case spark::TypeKind::float32:
    case spark::TypeKind::float64:
    case spark::TypeKind::boolean:
    case spark::TypeKind::date:
        return true;
    case spark::TypeKind::int64:
        return extreme <= kExactIntegers;
    case spark::TypeKind::timestamp:
        // Microseconds to seconds stays one-to-one while a microsecond is more
        // than a double's step.
        return extreme < kExactIntegers / 2;
    default:
        return false;
    }
}

bool exact_key(const Feature& f, double kmin, double kmax) {
    double extreme = std::max(std::fabs(kmin), std::fabs(kmax));
    return exact_key_type(f.types[0], extreme) && exact_key_type(f.types[1], extreme) &&
           exact_key_type(f.common_type, extreme);
}

// Whether the histogram's extremes need the binned values themselves: a decimal's
// double in Spark is not always the nearest one, as Python's float() is.
bool extremes_of_values(const Feature& f) {
    for (const Value& type : {f.types[0], f.types[1], f.common_type})
        if (spark::kind_of(type) == spark::TypeKind::decimal) return true;
    return false;
}

// The centre and scale of the value ranges: the sample's median and half its
// interquartile range, or of its inner 80% where half the values are equal, or
// the extremes; any positive scale keeps the ranges in order.
void set_spread(Summary& sum, py::handle found) {
    std::vector<double> q;
    if (!found.is_none())
        for (py::handle x : found) q.push_back(x.is_none() ? NAN : spark::double_from(x, "percentile"));
    auto usable = [](double x) { return std::isfinite(x) && x > 0; };
    sum.centre = q.size() == 5 && std::isfinite(q[2]) ? q[2] : (sum.kmin + sum.kmax) / 2;
    if (!std::isfinite(sum.centre)) sum.centre = 0.0;
    double widths[] = {q.size() == 5 ? (q[3] - q[1]) / 2 : NAN, q.size() == 5 ? (q[4] - q[0]) / 2 : NAN,
                       (sum.kmax - sum.kmin) / 2, 1.0};
    for (double w : widths)
        if (usable(w)) {
            sum.scale = w;
            break;
        }
}

std::vector<double> given_edges(const Feature& f) {
    std::vector<double> edges;
    if (f.breakpoints)
        for (py::handle e : *f.breakpoints) edges.push_back(spark::double_from(e, "breakpoint"));
    return edges;
}

// Given edges with values repeated (bins of one value each) as the finer, distinct
// edges the histogram buckets by: a repeated v adds the next double after it, so
// that [v, next) holds v alone (and one more after a repeated last edge, whose
// bucket holds no bin). `bin_of` names the given bin of each fine bucket, -1 none.
struct FineEdges {
    std::vector<double> edges;
    std::vector<int64_t> bin_of;
};

FineEdges fine_edges(const std::vector<double>& given) {
    size_t m = given.size() - 1;
    std::set<double> fine(given.begin(), given.end());
    auto above = [](double x) { return std::nextafter(x, HUGE_VAL); };
    for (size_t j = 0; j < m; ++j)
        if (given[j] == given[j + 1]) fine.insert(above(given[j]));
    if (given[m - 1] == given[m]) fine.insert(above(above(given[m])));
    FineEdges out{{fine.begin(), fine.end()}, {}};
    for (size_t k = 0; k + 1 < out.edges.size(); ++k) {
        double start = out.edges[k];
        int64_t bin = -1;
        for (size_t j = 0; j < m && bin < 0; ++j)
            if (given[j] == given[j + 1] && given[j] == start) bin = int64_t(j);
        if (bin < 0 && start < given[m]) {
            auto after = std::upper_bound(given.begin(), given.end(), start);
            bin = int64_t(after - given.begin()) - 1;
        }
        out.bin_of.push_back(bin);
    }
    return out;
}

std::vector<int64_t> given_bins(const std::vector<int64_t>& fine, const FineEdges& edges, size_t bins) {
    std::vector<int64_t> counts(bins, 0);
    for (size_t k = 0; k < fine.size() && k < edges.bin_of.size(); ++k)
        if (edges.bin_of[k] >= 0) counts.at(size_t(edges.bin_of[k])) += fine[k];
    return counts;
}

}  // namespace

namespace {

// The slots d<j> of the values whose extremes the first pass takes (a decimal is
// binned as itself): one per type of the periods' union, which is the type the
// values are unpivoted in, and each feature's slot.
struct ValueSlots {
    std::vector<Value> types;
    std::vector<std::optional<size_t>> of;  // per feature
};

ValueSlots value_slots(const Inputs& in) {
    ValueSlots slots{{}, std::vector<std::optional<size_t>>(in.features.size())};
    auto needs_slot = [](const Feature& f) { return f.continuous() && extremes_of_values(f); };
    for (size_t i = 0; i < in.features.size(); ++i) {
        const Feature& f = in.features[i];
        if (!needs_slot(f)) continue;
        const Value& type = f.common_type;
        size_t j = 0;
        while (j < slots.types.size() && !rt::truthy(rt::eq(slots.types[j], type))) ++j;
        if (j == slots.types.size()) slots.types.push_back(type);
        slots.of[i] = j;
    }
    return slots;
}

// The first pass's long rows (s, p, e, f, b, k, d<j>): see first_pass_groups.
Value first_pass_long_rows(const Inputs& in, const Periods& framed, const std::vector<std::optional<Binning>>& given,
                           const ValueSlots& slots, bool keys_alone) {
    size_t n = in.features.size();
    const std::vector<std::string> kept = {"s", "p", "e"};
    const std::string no_bucket = "CAST(NULL AS INT)", no_key = "CAST(NULL AS DOUBLE)";
    if (keys_alone) {
        std::vector<size_t> continuous;
        for (size_t i = 0; i < n; ++i)
            if (in.features[i].continuous()) continuous.push_back(i);
        return select_sql(keys_unpivoted(framed, kept, n, continuous, "e"),
                          {"s", "p", "e", "f", no_bucket + " AS b", "k"});
    }
    auto tuple = [&](size_t f, const std::string& bucket, const std::string& key, std::optional<size_t> i) {
        std::vector<std::string> t = {std::to_string(f), bucket, key};
        for (size_t j = 0; j < slots.types.size(); ++j)
            t.push_back(i && slots.of[*i] == j ? slot_name("x", *i) : slot_name("dz", j));
        return t;
    };
    std::vector<std::vector<std::string>> tuples = {tuple(n, no_bucket, no_key, std::nullopt)};
    for (size_t i = 0; i < n; ++i)
        if (in.features[i].continuous()) tuples.push_back(tuple(i, no_bucket, slot_name("k", i), i));
    for (size_t i = 0; i < n; ++i)
        if (given[i])
            tuples.push_back(tuple(n + 1 + i, "CAST(" + slot_name("b", i) + " AS INT)", no_key, std::nullopt));
    std::vector<std::string> names = {"f", "b", "k"};
    for (size_t j = 0; j < slots.types.size(); ++j) names.push_back(slot_name("d", j));
    return unpivoted(with_nulls(framed, slots.types, "dz"), kept, names, tuples);
}

// The first pass's groups, from one grouping of long rows: every row of `framed`
// unpivoted into one long row per tuple (f, b, k, d<j>) beside its s, p and e, and
// grouped by (f, b), so that neither the plan nor its generated code grows with
// the aggregates. For n features, f < n is feature f's order key k (m where it
// is finite) and, in the slot d<j> of its type, its binned value where the
// extremes need it;
// f == n stands for the row itself (the rows of each period); f == n + 1 + i
// holds feature i's histogram bucket b, for edges given. With `keys_alone` (no
// values, no buckets), the order keys only of the rows read for extremes (e).
Value first_pass_groups(const Inputs& in, const Periods& framed, const std::vector<std::optional<Binning>>& given,
                        const ValueSlots& slots, bool keys_alone) {
    // What counts, in one expression for all features: a value neither null nor
    // NaN, and its order key where that is finite too.
    std::vector<std::string> counted = {
        "s", "p", "e", "f", "b", "CASE WHEN abs(k) < " + ch::double_sql(HUGE_VAL) + " THEN k END AS m"};
    std::vector<std::string> aggregates = {
        "count_if(s = 0) AS c0", "count_if(s = 1) AS c1", "min(m) AS kmin", "max(m) AS kmax",
        // The sample is picked in the projection, where it is compiled.
        std::string("percentile_approx(m, ") + kSpreadSql + ") FILTER (WHERE p) AS spread",
        "count_if(m % 1D != 0D) AS fractions", "count_if(NOT e) AS unread"};
    for (size_t j = 0; j < slots.types.size(); ++j) {
        std::string d = slot_name("d", j);
        counted.push_back(as("CASE WHEN " + present_key_sql() + " THEN " + d + " END", d));
        aggregates.push_back("min(" + d + ") AS " + slot_name("low", j));
        aggregates.push_back("max(" + d + ") AS " + slot_name("high", j));
    }
    Value long_rows = first_pass_long_rows(in, framed, given, slots, keys_alone);
    return spark::grouped_sql(select_sql(long_rows, counted), {"f", "b"}, aggregates);
}

// At most the first pass's groups in any task: the rows, each feature, and each
// bucket of given edges (with the two that mark values outside them).
int64_t first_pass_group_count(const std::vector<std::optional<Binning>>& given, const std::vector<FineEdges>& fine) {
    int64_t count = 1 + int64_t(given.size());
    for (size_t i = 0; i < given.size(); ++i)
        if (given[i]) count += int64_t(fine.at(i).edges.size()) + 1;
    return count;
}

// The first pass's groups, with every group in one task's hash table: past Spark's
// default of 128 groups, percentile_approx has the aggregation sort every row it has
// not yet read, which cost a microsecond per value at 420 features. The groups'
// sketches hold the sample only.
py::list collected(const Inputs& in, const Value& grouped, int64_t groups) {
    return spark::with_conf_at_least(in.frames[0].attr("sparkSession"),
                                     "spark.sql.objectHashAggregate.sortBased.fallbackThreshold", groups,
                                     [&] { return Value(grouped.attr("collect")()); });
}

// The fields of a frame's rows by name.
class Fields {
public:
    explicit Fields(const Value& frame) {
        py::list names = frame.attr("columns");
        for (size_t k = 0; k < names.size(); ++k) at_[names[k].cast<std::string>()] = k;
    }
    py::object operator()(const py::tuple& row, const std::string& name) const {
        auto found = at_.find(name);
        if (found == at_.end() || found->second >= row.size())
            rt::raise(PyExc_RuntimeError, rt::cat({"no field named ", name, " in a group of the first pass"}));
        return row[found->second];
    }

private:
    std::map<std::string, size_t> at_;
};

// Whole numbers read from some rows: their ranges reach beyond the extremes read,
// where the values of the other rows may lie, within the span that gets a range
// per number.
void widen(Summary& sum) {
    double span = sum.kmax - sum.kmin;
    double room = (double(kMostRanges) - 1.0 - span) / 2.0;
    double beyond = std::floor(std::min(std::max(span, kFewestBeyond), room));
    if (!(beyond > 0)) return;
    sum.kmin -= beyond;
    sum.kmax += beyond;
}

}  // namespace

FirstPass first_pass(const Inputs& in) {
    size_t n = in.features.size();
    std::vector<std::optional<Binning>> given(n);
    std::vector<FineEdges> fine(n);
    for (size_t i = 0; i < n; ++i) {
        const Feature& f = in.features[i];
        std::vector<double> edges = given_edges(f);
        if (!f.continuous() || edges.size() < 2) continue;
        fine[i] = fine_edges(edges);
        given[i] = binning_for(f, i, fine[i].edges);
    }
    Periods periods = both_periods(in, [&](size_t i, char column) {
        const Feature& f = in.features[i];
        return f.continuous() &&
               (column == 'k' || (column == 'x' && extremes_of_values(f)) || (column == 'h' && given[i].has_value()));
    });
    ValueSlots slots = value_slots(in);
    // Extremes of values and buckets of given edges need every row.
    bool keys_alone =
        slots.types.empty() && std::none_of(given.begin(), given.end(), [](const auto& g) { return g.has_value(); });
    std::string read = keys_alone ? std::string("p OR ") + kReadSql : "true";
    Periods framed = with_buckets(periods, given, {{kPickSql, "p"}, {read, "e"}});
    Value grouped = first_pass_groups(in, framed, given, slots, keys_alone);
    Fields field(grouped);
    py::list groups = collected(in, grouped, first_pass_group_count(given, fine));

    FirstPass first;
    std::vector<py::tuple> values(n);  // empty where a feature has no group
    std::vector<BucketRows> counted(n);
    for (py::handle item : groups) {
        py::tuple row = py::reinterpret_borrow<py::tuple>(item);
        size_t f = spark::index_from(field(row, "f"), 2 * n + 1, "group of the first pass");
        std::array<int64_t, 2> rows = {spark::count_from(field(row, "c0"), "rows of a period"),
                                       spark::count_from(field(row, "c1"), "rows of a period")};
        if (f == n) {
            first.rows = rows;
            first.every_row_read = spark::count_from(field(row, "unread"), "rows not read") == 0;
        } else if (f < n) {
            values[f] = row;
        } else {
            py::object bucket = field(row, "b");
            if (!bucket.is_none()) counted[f - n - 1][spark::int_from(bucket, "bucket")] = rows;
        }
    }
    for (size_t p = 0; p < 2; ++p)
        if (first.rows[p] == 0) rt::raise(rt::value_error(), rt::cat({"the ", in.names[p], " has no rows"}));
    for (size_t i = 0; i < n; ++i) {
        const Feature& f = in.features[i];
        Summary sum;
        if (f.continuous()) {
            const py::tuple& row = values[i];
            if (row.empty()) rt::raise(PyExc_RuntimeError, "a feature without its group in the first pass");
            if (std::optional<size_t> slot = slots.of[i]; slot) {
                sum.low = field(row, slot_name("low", *slot));
                sum.high = field(row, slot_name("high", *slot));
            }
            py::object kmin = field(row, "kmin"), kmax = field(row, "kmax");
            if (!kmin.is_none()) sum.kmin = spark::double_from(kmin, "smallest order key");
            if (!kmax.is_none()) sum.kmax = spark::double_from(kmax, "largest order key");
            set_spread(sum, field(row, "spread"));
            sum.whole = spark::count_from(field(row, "fractions"), "keys that are no whole number") == 0;
            sum.exact_key = exact_key(f, sum.kmin, sum.kmax);
            if (f.breakpoints) sum.edges = given_edges(f);
            if (!first.every_row_read && sum.whole) widen(sum);
        }
        first.features.push_back(sum);
    }
    std::vector<std::array<std::vector<int64_t>, 2>> buckets(n);
    read_buckets(counted, given, buckets);
    for (size_t i = 0; i < n; ++i) {
        Summary& sum = first.features[i];
        if (!given[i]) continue;
        for (size_t p = 0; p < 2; ++p) sum.buckets[p] = given_bins(buckets[i][p], fine[i], sum.edges.size() - 1);
    }
    return first;
}

namespace {

// A value range of one feature from the second pass: its index, rows of each
// period and the extremes of the order key.
struct RangeRow {
    int64_t r = 0, t1 = 0, t2 = 0;
    double kmin = 0.0, kmax = 0.0;
};

// What the grouping found, per feature: its value ranges (continuous), its
// categories (label, expected rows, new rows), its rows with and without values,
// and the extremes of its binned values (continuous, from the ranges or the first
// pass; None without values).
struct Grouping {
    // In the order of the ranges: a sorted vector, as hundreds of thousands of map
    // nodes cost the driver a quarter of a second.
    std::vector<std::vector<RangeRow>> ranges;
    std::vector<std::vector<std::tuple<Value, int64_t, int64_t>>> categories;
    std::vector<Presence> presence;
    std::vector<std::array<Value, 2>> extremes;
    std::vector<std::optional<std::array<double, 2>>> key_extremes;  // continuous, but decimals
};

// Feature i's tuple in the unpivot: its index and, for a continuous feature, its
// order key; for a categorical one, its value in the column of its type (u<j>)
// and the null z<j> in the columns of other types.
std::vector<std::string> long_tuple(const Inputs& in, size_t i) {
    const Feature& f = in.features[i];
    std::vector<std::string> tuple = {std::to_string(i)};
    if (f.continuous()) {
        tuple.push_back(slot_name("k", i));
        return tuple;
    }
    for (size_t j = 0; j < in.categorical_slots.size(); ++j)
        tuple.push_back(f.value_slot == j ? slot_name("x", i) : slot_name("z", j));
    return tuple;
}

// The groups of the second pass, one entry per group: its key, the rows of each
// period, the extremes of the order key (NaN where it has none) and, for a
// categorical feature, its label.
struct Groups {
    std::vector<int64_t> key;
    std::array<std::vector<int64_t>, 2> rows;
    std::vector<double> kmin, kmax;
    std::function<Value(size_t group, size_t slot)> label;
};

// Labels that Arrow gives back as a Row would: other types (timestamps, binary,
// nested values) are read from Rows.
bool arrow_labels(const Inputs& in) {
    for (const Value& type : in.categorical_slots) {
        spark::TypeKind kind = spark::kind_of(type);
        bool plain = spark::is_integral(kind) || kind == spark::TypeKind::boolean || kind == spark::TypeKind::string ||
                     kind == spark::TypeKind::float32 || kind == spark::TypeKind::float64 ||
                     kind == spark::TypeKind::date;
        if (!plain) return false;
    }
    return true;
}

// Read through Arrow: a Python object per group costs more than the group itself
// once there are tens of thousands of ranges.
Groups arrow_groups(const Value& grouped) {
    Value table = grouped.attr("toArrow")();
    Groups g;
    g.key = arrow_column<int64_t>(table, "key");
    g.rows = {arrow_column<int64_t>(table, "c1"), arrow_column<int64_t>(table, "c2")};
    g.kmin = arrow_column<double>(table, "kmin");
    g.kmax = arrow_column<double>(table, "kmax");
    for (size_t n : {g.rows[0].size(), g.rows[1].size(), g.kmin.size(), g.kmax.size()})
        if (n != g.key.size()) rt::raise(PyExc_RuntimeError, "columns of the grouping of different lengths");
    g.label = [table](size_t group, size_t slot) -> Value {
        return table.attr("column")(slot_name("u", slot))[py::int_(group)].attr("as_py")();
    };
    return g;
}

Groups row_groups(const Value& grouped) {
    py::list rows = grouped.attr("collect")();
    Groups g;
    for (py::handle item : rows) {
        // A Row is a tuple: read its fields as one, not through Row.__getitem__.
        py::tuple row = py::reinterpret_borrow<py::tuple>(item);
        size_t n = py::len(row);
        if (n < 5) rt::raise(PyExc_RuntimeError, "a group row too short");
        g.key.push_back(spark::int_from(row[0], "range key"));
        g.rows[0].push_back(spark::count_from(row[n - 4], "expected rows of a group"));
        g.rows[1].push_back(spark::count_from(row[n - 3], "new rows of a group"));
        g.kmin.push_back(row[n - 2].is_none() ? NAN : spark::double_from(row[n - 2], "smallest key of a range"));
        g.kmax.push_back(row[n - 1].is_none() ? NAN : spark::double_from(row[n - 1], "largest key of a range"));
    }
    g.label = [rows](size_t group, size_t slot) -> Value {
        return py::reinterpret_borrow<py::tuple>(rows[group])[1 + slot];
    };
    return g;
}

// The long rows of all features, s, key, k and u<j>: those of the continuous
// features unpivoted apart from those of the categorical ones, so that each
// carries only what its kind needs (an order key, or a value in the column of
// its type). The union of both is grouped once: one shuffle, as many jobs as one
// kind alone. Each long row's key (the feature's first range plus the value's
// range; one past its last range stands for missing values) is one expression
// over the row and its entry of `table`, whatever the number of features.
Value long_rows(const Inputs& in, const std::string& table) {
    std::array<std::vector<std::vector<std::string>>, 2> tuples;
    for (size_t i = 0; i < in.features.size(); ++i)
        tuples[in.features[i].continuous() ? 0 : 1].push_back(long_tuple(in, i));
    std::vector<std::string> values;
    for (size_t j = 0; j < in.categorical_slots.size(); ++j) values.push_back(slot_name("u", j));
    std::vector<Value> parts;
    if (!tuples[0].empty()) {
        Periods periods = both_periods(in, [&](size_t i, char c) { return in.features[i].continuous() && c == 'k'; });
        Value rows = with_range_entry(unpivoted(periods, {"s"}, {"f", "k"}, tuples[0]), table);
        std::string key = "q.o + CASE WHEN " + present_key_sql() + " THEN " + range_sql() + " ELSE q.n END";
        parts.push_back(with_nulls(select_sql(rows, {"s", as(key, "key"), "k"}), in.categorical_slots, "u"));
    }
    if (!tuples[1].empty()) {
        std::vector<std::string> names = {"f"}, present;
        names.insert(names.end(), values.begin(), values.end());
        for (const std::string& u : values) present.push_back(u + " IS NOT NULL");
        Periods periods = both_periods(in, [&](size_t i, char c) { return !in.features[i].continuous() && c == 'x'; });
        Periods projected = with_nulls(periods, in.categorical_slots, "z");
        Value rows = with_range_entry(unpivoted(projected, {"s"}, names, tuples[1]), table);
        std::vector<std::string> selected = {
            "s", as("q.o + CASE WHEN " + joined(present, " OR ") + " THEN 0L ELSE q.n END", "key"),
            "CAST(NULL AS DOUBLE) AS k"};
        selected.insert(selected.end(), values.begin(), values.end());
        parts.push_back(select_sql(rows, selected));
    }
    if (parts.empty()) rt::raise(PyExc_RuntimeError, "a grouping without features");
    return parts.size() == 1 ? parts[0] : parts[0].attr("union")(parts[1]);
}

Groups range_pass_groups(const Inputs& in, const std::string& table) {
    std::vector<std::string> keys = {"key"};
    for (size_t j = 0; j < in.categorical_slots.size(); ++j) keys.push_back(slot_name("u", j));
    Value grouped =
        spark::grouped_sql(long_rows(in, table), keys,
                           {"count_if(s = 0) AS c1", "count_if(s = 1) AS c2", "min(k) AS kmin", "max(k) AS kmax"});
    return arrow_labels(in) ? arrow_groups(grouped) : row_groups(grouped);
}

// The values of feature i in each period, and the extremes of its values: from
// the first pass where they need the values themselves, else from the ranges.
void count_present(const Inputs& in, const FirstPass& first, size_t i, Grouping& grouping) {
    const Feature& f = in.features[i];
    const Summary& sum = first.features[i];
    Presence& rows = grouping.presence[i];
    for (size_t p = 0; p < 2; ++p) {
        rows.present[p] = first.rows[p] - rows.missing[p];
        if (rows.present[p] < 0) rt::raise(PyExc_RuntimeError, "more missing values than rows");
    }
    std::array<Value, 2>& extremes = grouping.extremes[i];
    const std::vector<RangeRow>& ranges = grouping.ranges[i];
    if (!f.continuous()) return;
    if (extremes_of_values(f)) {
        extremes = {sum.low, sum.high};
        return;
    }
    if (ranges.empty()) return;
    double low = ranges.front().kmin, high = ranges.front().kmax;
    for (const RangeRow& row : ranges) {
        low = std::min(low, row.kmin);
        high = std::max(high, row.kmax);
    }
    grouping.key_extremes[i] = {low, high};
    extremes = {py::float_(edge_from_key(f, low)), py::float_(edge_from_key(f, high))};
}

// The feature whose ranges hold `key`.
size_t feature_of_key(const std::vector<RangeLayout>& layout, int64_t key) {
    auto after = std::upper_bound(layout.begin(), layout.end(), key,
                                  [](int64_t k, const RangeLayout& cut) { return k < cut.offset; });
    if (after == layout.begin()) rt::raise(PyExc_RuntimeError, "a range key before the first feature");
    size_t i = size_t(after - layout.begin()) - 1;
    if (key - layout[i].offset > layout[i].ranges) rt::raise(PyExc_RuntimeError, "a range key out of bounds");
    return i;
}

// One feature's ranges sorted by index, each once.
void in_order(std::vector<RangeRow>& ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const RangeRow& a, const RangeRow& b) { return a.r < b.r; });
    for (size_t k = 1; k < ranges.size(); ++k)
        if (ranges[k].r == ranges[k - 1].r) rt::raise(PyExc_RuntimeError, "a value range in two groups");
}

Grouping range_pass(const Inputs& in, const FirstPass& first, const std::vector<RangeLayout>& layout,
                    const std::string& table) {
    size_t n = in.features.size();
    Grouping grouping;
    grouping.ranges.resize(n);
    grouping.categories.resize(n);
    grouping.presence.resize(n);
    grouping.extremes.resize(n);
    grouping.key_extremes.resize(n);
    Groups groups = range_pass_groups(in, table);
    std::vector<size_t> feature_of(groups.key.size());
    std::vector<size_t> ranges_of(n, 0);
    for (size_t g = 0; g < groups.key.size(); ++g) {
        feature_of[g] = feature_of_key(layout, groups.key[g]);
        ranges_of[feature_of[g]] += 1;
    }
    for (size_t i = 0; i < n; ++i) grouping.ranges[i].reserve(ranges_of[i]);
    for (size_t g = 0; g < groups.key.size(); ++g) {
        size_t i = feature_of[g];
        int64_t r = groups.key[g] - layout[i].offset;
        std::array<int64_t, 2> c = {groups.rows[0][g], groups.rows[1][g]};
        for (int64_t count : c)
            if (count < 0) rt::raise(PyExc_RuntimeError, "a negative count of rows");
        const Feature& f = in.features[i];
        if (r == layout[i].ranges) {
            grouping.presence[i].missing = c;
            continue;
        }
        if (!f.continuous()) {
            grouping.categories[i].emplace_back(groups.label(g, f.value_slot), c[0], c[1]);
            continue;
        }
        if (std::isnan(groups.kmin[g]) || std::isnan(groups.kmax[g]))
            rt::raise(PyExc_RuntimeError, "a value range without order keys");
        grouping.ranges[i].push_back({r, c[0], c[1], groups.kmin[g], groups.kmax[g]});
    }
    for (std::vector<RangeRow>& ranges : grouping.ranges) in_order(ranges);
    for (size_t i = 0; i < n; ++i) count_present(in, first, i, grouping);
    return grouping;
}

// The ranks, from 1, of the expected period's values at the bins' inner edges:
// the smallest value with at least the share j / bins of values at or below it.
std::vector<int64_t> decile_ranks(int64_t present, int64_t bins) {
    std::vector<int64_t> ranks;
    for (int64_t j = 1; j < bins; ++j) {
        __int128 scaled = __int128(j) * present;
        ranks.push_back(int64_t((scaled + bins - 1) / bins));
    }
    return ranks;
}

// A value found: the edge it makes, the rows of each period below it and, where
// `counted`, at it; `decile` where it is the expected period's value at a bin's
// inner edge.
struct Point {
    double edge = 0.0;
    std::array<int64_t, 2> below{}, at{};
    bool counted = false, decile = false;
};

// What the third pass must visit and what the second already tells.
struct Plan {
    std::map<std::pair<int64_t, int64_t>, Visit> visits;
    std::vector<std::vector<Point>> points;
    std::vector<std::optional<double>> ks;
    // Distinct values per feature where every value is found (one-value ranges,
    // and ranges whose values the visit lists); none where there may be more
    // than `bins`.
    std::vector<std::optional<int64_t>> distinct;
};

Visit& visit_of(Plan& plan, size_t i, int64_t r, int64_t before1, int64_t before2) {
    Visit& v = plan.visits[{int64_t(i), r}];
    v.feature = int64_t(i);
    v.range = r;
    v.before1 = before1;
    v.before2 = before2;
    return v;
}

// Whether rows c of each period hold at least 1 / bins of its values: such a
// value gets a bin of its own.
bool is_atom(const std::array<int64_t, 2>& c, const std::array<int64_t, 2>& present, int64_t bins) {
    for (size_t p = 0; p < 2; ++p)
        if (present[p] > 0 && __int128(c[p]) * bins >= present[p]) return true;
    return false;
}

void plan_feature(const Inputs& in, const FirstPass& first, const Grouping& grouping, size_t i, Plan& plan) {
    const Summary& sum = first.features[i];
    const Presence& rows = grouping.presence[i];
    const std::array<int64_t, 2>& present = rows.present;
    const std::vector<RangeRow>& rows_of = grouping.ranges[i];
    std::vector<ch::Range> ranges;
    for (const RangeRow& row : rows_of)
        ranges.push_back({row.r, row.t1, row.t2, sum.exact_key && row.kmin == row.kmax});
    if (present[0] > 0 && present[1] > 0) {
        ch::EndGaps gaps = ch::end_gaps(ranges, present[0], present[1]);
        plan.ks[i] = gaps.best;
        for (const ch::Candidate& c : gaps.candidates) visit_of(plan, i, c.range, c.before1, c.before2);
    }
    if (in.features[i].breakpoints) return;
    // At most `bins` values: every range then has its values listed.
    int64_t fewest = 0;
    for (const RangeRow& row : rows_of) fewest += row.kmin == row.kmax ? 1 : 2;
    bool few = fewest <= in.bins;
    std::optional<int64_t>& distinct = plan.distinct[i];
    if (few) distinct = 0;
    std::vector<int64_t> wanted = present[0] > 0 ? decile_ranks(present[0], in.bins) : std::vector<int64_t>{};
    size_t next = 0;
    int64_t run1 = 0, run2 = 0;
    for (size_t k = 0; k < rows_of.size(); ++k) {
        const RangeRow& row = rows_of[k];
        std::array<int64_t, 2> c = {row.t1, row.t2};
        bool decile = false;
        for (; next < wanted.size() && wanted[next] <= run1 + row.t1; ++next) decile = true;
        if (ranges[k].one_value) {
            if (distinct) *distinct += 1;
            if (few || decile || is_atom(c, present, in.bins))
                plan.points[i].push_back({edge_from_key(in.features[i], row.kmin), {run1, run2}, c, true, decile});
        } else if (few || decile || is_atom(c, present, in.bins)) {
            // A range that holds a decile, a value with a bin of its own, or one of few values.
            Visit& v = visit_of(plan, i, row.r, run1, run2);
            v.deciles = v.deciles || decile;
            v.listed = v.listed || few;
        }
        run1 += row.t1;  // bounded by the checked counts of the first pass
        run2 += row.t2;
    }
}

// The edge a value makes: the binned value, as a float. An exact order key is that
// number, and then the visit does not carry the value.
double value_edge(const Feature& f, const Summary& sum, const ValueAt& at) {
    if (sum.exact_key || !spark::is_numeric(f.common_type)) return edge_from_key(f, at.key);
    return spark::double_from(rt::builtin("float")(at.value), "decile");
}

void read_visits(const Inputs& in, const FirstPass& first, const std::vector<Visited>& visited, Plan& plan) {
    for (const Visited& v : visited) {
        size_t i = v.feature;
        if (!in.features[i].continuous()) rt::raise(PyExc_RuntimeError, "a visited range of a categorical feature");
        std::optional<double>& ks = plan.ks[i];
        std::optional<int64_t>& distinct = plan.distinct[i];
        if (ks) ks = std::max(*ks, v.gap);
        if (distinct) *distinct += v.distinct;
        for (const ValueAt& at : v.values)
            plan.points[i].push_back(
                {value_edge(in.features[i], first.features[i], at), at.below, at.at, true, at.decile});
    }
}

// The values found, one per edge in ascending order. Values whose floats are equal
// (decimals, integers beyond 2^53) are one.
std::vector<Point> merged(std::vector<Point> points) {
    std::sort(points.begin(), points.end(), [](const Point& a, const Point& b) {
        return a.edge < b.edge || (a.edge == b.edge && a.below[0] + a.below[1] < b.below[0] + b.below[1]);
    });
    std::vector<Point> one;
    for (const Point& p : points) {
        if (one.empty() || one.back().edge != p.edge) {
            one.push_back(p);
            continue;
        }
        Point& last = one.back();
        bool same_value = last.below == p.below;
        for (size_t s = 0; s < 2; ++s)
            if (!same_value) last.at[s] = p.below[s] + p.at[s] - last.below[s];
        last.decile = last.decile || p.decile;
    }
    return one;
}

// A bin's rows of each period from the rows below its ends.
int64_t bin_rows(int64_t from, int64_t to) {
    if (to < from) rt::raise(PyExc_RuntimeError, "edges out of order");
    return to - from;
}

// At most `bins` values: the values, the largest repeated, one bin each.
void one_bin_per_value(const std::vector<Point>& values, Counts& counts) {
    for (const Point& v : values) {
        if (!v.counted) rt::raise(PyExc_RuntimeError, "a value without its rows");
        counts.edges.push_back(v.edge);
        for (size_t p = 0; p < 2; ++p) counts.buckets[p].push_back(v.at[p]);
    }
    if (!values.empty()) counts.edges.push_back(values.back().edge);
}

// The extremes over both periods around the expected period's deciles strictly
// inside them, and every value holding 1 / bins of a period's values as a bin of
// its own (its edge repeated). The rows per bin follow from the rows below each
// edge: a value with a bin of its own is in no other bin, the last bin is closed.
// `extremes`: the smallest and largest value over both periods.
void edges_around_deciles(const Inputs& in, const std::vector<Point>& found, const std::array<Value, 2>& extremes,
                          Counts& counts) {
    double low = spark::double_from(rt::builtin("float")(extremes[0]), "smallest value");
    double high = spark::double_from(rt::builtin("float")(extremes[1]), "largest value");
    const std::array<int64_t, 2>& present = counts.present;
    struct Edge {
        double at;
        const Point* point = nullptr;  // the value at the edge, where it was found
        bool own = false;              // a bin of its own
    };
    std::vector<Edge> edges = {{low}};
    for (const Point& p : found) {
        bool own = p.counted && is_atom(p.at, present, in.bins);
        bool inside = low < p.edge && p.edge < high;
        if (p.edge == low || p.edge == high) {
            if (own) edges.push_back({p.edge, &p, true});
        } else if (inside && (own || p.decile)) {
            edges.push_back({p.edge, &p, own});
        }
    }
    if (high != low) edges.push_back({high});
    // The ends found as values come right after the bare ends; keep those.
    std::vector<Edge> kept;
    for (const Edge& e : edges) {
        if (!kept.empty() && kept.back().at == e.at && !kept.back().point)
            kept.back() = e;
        else if (kept.empty() || kept.back().at != e.at)
            kept.push_back(e);
    }
    std::sort(kept.begin(), kept.end(), [](const Edge& a, const Edge& b) { return a.at < b.at; });
    auto below = [](const Edge& e, size_t p) { return e.point ? e.point->below[p] : int64_t(0); };
    for (size_t k = 0; k < kept.size(); ++k) {
        const Edge& e = kept[k];
        counts.edges.push_back(e.at);
        if (e.own) {
            counts.edges.push_back(e.at);
            for (size_t p = 0; p < 2; ++p) counts.buckets[p].push_back(e.point->at[p]);
        }
        if (k + 1 == kept.size()) break;
        const Edge& to = kept[k + 1];
        bool closed = k + 2 == kept.size() && !to.own;
        for (size_t p = 0; p < 2; ++p) {
            int64_t from = below(e, p) + (e.own ? e.point->at[p] : 0);
            counts.buckets[p].push_back(bin_rows(from, closed ? present[p] : below(to, p)));
        }
    }
    if (kept.size() == 1 && !kept[0].own) {  // one value, not found as such
        counts.edges.push_back(low);
        for (size_t p = 0; p < 2; ++p) counts.buckets[p].push_back(present[p]);
    }
}

// How many times the base budget of groups periods of these rows get.
double budget_growth(const std::array<int64_t, 2>& rows) {
    double most = double(std::max(rows[0], rows[1]));
    double growth = std::sqrt(std::max(most, kRowsPerBudget) / kRowsPerBudget);
    return std::min(growth, double(kMostGroups) / double(kGroupBudget));
}

// The groups of the grouping for `continuous` features over periods of these rows.
int64_t group_budget(const std::array<int64_t, 2>& rows, size_t continuous) {
    double most = double(std::max(rows[0], rows[1]));
    double wide = double(continuous) * kRangesPerRootRow * std::sqrt(most);
    double budget = std::max(double(kGroupBudget) * budget_growth(rows), wide);
    return int64_t(std::min(budget, double(kMostGroups)));
}

// Value ranges per feature within the budget of groups: whole numbers over a span
// that fits get one range each, which leaves nothing to visit value by value; the
// other continuous features share the rest.
std::vector<RangeLayout> lay_out_ranges(const Inputs& in, const FirstPass& first) {
    std::vector<RangeLayout> layout(in.features.size());
    std::vector<size_t> whole, other;
    for (size_t i = 0; i < in.features.size(); ++i) {
        if (!in.features[i].continuous()) continue;
        const Summary& sum = first.features.at(i);
        (sum.whole && sum.kmax - sum.kmin < double(kMostRanges) ? whole : other).push_back(i);
    }
    auto span = [&](size_t i) { return int64_t(first.features[i].kmax - first.features[i].kmin) + 1; };
    std::sort(whole.begin(), whole.end(), [&](size_t a, size_t b) { return span(a) < span(b); });
    double growth = budget_growth(first.rows);
    int64_t left = group_budget(first.rows, whole.size() + other.size());
    for (size_t w = 0; w < whole.size(); ++w) {
        size_t i = whole[w];
        int64_t reserved = kFewestRanges * int64_t(other.size() + whole.size() - w - 1);
        if (span(i) <= left - reserved) {
            layout[i].ranges = span(i);
            left -= span(i);
        } else {
            other.push_back(i);
        }
    }
    int64_t share = other.empty() ? 0 : left / int64_t(other.size());
    int64_t most = int64_t(double(kMostRanges) * growth);
    for (size_t i : other) layout[i].ranges = std::clamp<int64_t>(share, kFewestRanges, most);
    int64_t offset = 0;
    for (RangeLayout& cut : layout) {
        cut.offset = offset;
        offset += cut.ranges + 1;  // and one for missing values
    }
    return layout;
}

// The first pass with each order key judged over the extremes of all values: it
// may have read only some rows, and an integer beyond 2^53 among the others would
// share its key with another.
FirstPass with_exact_keys(const Inputs& in, FirstPass first, const Grouping& grouping) {
    if (first.every_row_read) return first;
    for (size_t i = 0; i < in.features.size(); ++i)
        if (const std::optional<std::array<double, 2>>& keys = grouping.key_extremes[i]; keys)
            first.features[i].exact_key = exact_key(in.features[i], (*keys)[0], (*keys)[1]);
    return first;
}

}  // namespace

std::vector<Counts> count_passes(const Inputs& in, const FirstPass& read) {
    size_t n = in.features.size();
    std::vector<RangeLayout> layout = lay_out_ranges(in, read);
    std::string table = range_table_sql(in, read, layout);
    Grouping grouping = range_pass(in, read, layout, table);
    const FirstPass first = with_exact_keys(in, read, grouping);

    Plan plan;
    plan.points.resize(n);
    plan.ks.resize(n);
    plan.distinct.resize(n);
    for (size_t i = 0; i < n; ++i)
        if (in.features[i].continuous()) plan_feature(in, first, grouping, i, plan);
    if (!plan.visits.empty()) {
        std::vector<Visit> visits;
        std::vector<std::vector<int64_t>> visited(n);
        for (const auto& [at, visit] : plan.visits) {
            visits.push_back(visit);
            visited.at(size_t(visit.feature)).push_back(visit.range);
        }
        std::string visit_table = range_table_sql(in, read, layout, &visited);
        read_visits(in, first, visit_ranges(in, first, grouping.presence, visit_table, visits), plan);
    }

    std::vector<Counts> counts(n);
    for (size_t i = 0; i < n; ++i) {
        const Feature& f = in.features[i];
        Counts& found = counts[i];
        found.missing = grouping.presence[i].missing;
        found.present = grouping.presence[i].present;
        if (!f.continuous()) {
            found.categories = std::move(grouping.categories[i]);
            continue;
        }
        const Summary& sum = first.features[i];
        found.ks = plan.ks[i];
        if (f.breakpoints) {
            found.edges = sum.edges;
            found.buckets = sum.buckets;
            continue;
        }
        const std::array<Value, 2>& extremes = grouping.extremes[i];
        if (extremes[0].is_none() || extremes[1].is_none()) continue;  // no values in either period
        std::vector<Point> points = merged(plan.points[i]);
        const std::optional<int64_t>& distinct = plan.distinct[i];
        if (distinct && *distinct <= in.bins)
            one_bin_per_value(points, found);
        else
            edges_around_deciles(in, points, extremes, found);
    }
    return counts;
}

}  // namespace emberkit::drift
