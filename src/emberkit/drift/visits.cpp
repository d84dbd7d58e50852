// The third pass of dataset_drift: the chosen value ranges of all features visited
// value by value, for the largest KS gap inside each and the values at wanted
// ranks of the expected period.
#include "emberkit/drift/visits.h"
#include "emberkit/drift/frames.h"
#include "emberkit/spark.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <set>

namespace emberkit::drift {
namespace {

// A visited range as one key: the feature in the high 32 bits, the range below.
// One long sorts and hashes faster than two columns.
int64_t range_key(int64_t feature, int64_t range) { return (feature << 32) + range; }

// One marker row per visited range, carrying the rows of each period before it,
// the sizes of both periods (at least 1: a period without values has no gap to
// divide) and what is asked for (w: 1 its values at wanted ranks, 2 all its
// values), as JSON in one string literal: a table of any size in one plan node, which
// costs no job (broadcasting a frame made on the driver would). Only numbers of
// ours are in it.
std::string markers_json(const std::vector<Visit>& visits, const std::vector<Presence>& presence) {
    std::string text = "[";
    for (size_t i = 0; i < visits.size(); ++i) {
        const Visit& v = visits[i];
        const Presence& rows = presence.at(size_t(v.feature));
        const std::array<int64_t, 2>& present = rows.present;
        text += (i ? ",{" : "{") + std::string("\"fr\":") + std::to_string(range_key(v.feature, v.range)) +
                ",\"o1\":" + std::to_string(v.before1) + ",\"o2\":" + std::to_string(v.before2) +
                ",\"n1\":" + std::to_string(std::max<int64_t>(present[0], 1)) +
                ",\"n2\":" + std::to_string(std::max<int64_t>(present[1], 1)) +
                ",\"w\":" + std::to_string((v.deciles ? 1 : 0) + (v.listed ? 2 : 0)) + "}";
    }
    return text + "]";
}

// Whether the visit carries the values themselves: only where an order key may
// not tell values apart (decimals, longs and instants beyond a double's
// precision). Otherwise the order key is the value a histogram edge takes.
bool carries_values(const FirstPass& first, const std::vector<Visit>& visits) {
    for (const Visit& v : visits)
        if (!first.features.at(size_t(v.feature)).exact_key) return true;
    return false;
}

std::vector<std::string> value_columns(const Inputs& in, bool carried) {
    std::vector<std::string> names;
    if (carried)
        for (size_t j = 0; j < in.continuous_slots.size(); ++j) names.push_back(slot_name("v", j));
    return names;
}

const char* const kMarkerColumns[] = {"o1", "o2", "n1", "n2", "w"};

// The values of the visited ranges, then null marker columns: every value of a
// visited feature unpivoted with its order key k (and, where values are carried,
// its value in the column of its type, v<j>, and the null y<j> in the others),
// placed in its range by the grouping's own table, and kept where that range is
// one of its feature's visited ranges (the bits q.w): thousands of range keys
// written out in an IN list cost a tenth of a second to parse and analyse.
Value members(const Inputs& in, const std::string& table, const std::vector<Visit>& visits, bool carried) {
    std::set<size_t> features;
    for (const Visit& v : visits) features.insert(size_t(v.feature));
    std::vector<std::string> slots = value_columns(in, carried), names = {"f", "k"};
    names.insert(names.end(), slots.begin(), slots.end());
    std::vector<std::vector<std::string>> tuples;
    for (size_t i : features) {
        std::vector<std::string> tuple = {std::to_string(i), slot_name("k", i)};
        if (carried)
            for (size_t j = 0; j < in.continuous_slots.size(); ++j)
                tuple.push_back(in.features.at(i).value_slot == j ? slot_name("x", i) : slot_name("y", j));
        tuples.push_back(tuple);
    }
    Periods periods = both_periods(
        in, [&](size_t i, char c) { return features.count(i) > 0 && (c == 'k' || (carried && c == 'x')); });
    Periods projected = carried ? with_nulls(periods, in.continuous_slots, "y") : periods;
    Value rows = with_range_entry(unpivoted(projected, {"s"}, names, tuples), table, Filtered::yes)
                     .attr("where")(present_key_sql() + " AND " + visited_range_sql());
    std::vector<std::string> selected = {as("shiftleft(CAST(f AS BIGINT), 32) + " + range_sql(), "fr"), "s", "k"};
    for (const char* name : kMarkerColumns) selected.push_back(as("CAST(NULL AS BIGINT)", name));
    selected.insert(selected.end(), slots.begin(), slots.end());
    return select_sql(rows, selected);
}

// The markers, in the columns of the members: period 2, a null order key (so that
// a marker sorts first in its range, and is no value) and null values.
Value markers(const Inputs& in, const std::vector<Presence>& presence, const std::vector<Visit>& visits, bool carried) {
    const char* schema = "'array<struct<fr:bigint,o1:bigint,o2:bigint,n1:bigint,n2:bigint,w:bigint>>'";
    // One partition: range(1) alone spreads its row over as many (empty) tasks as cores.
    Value rows = select_sql(in.frames[0].attr("sparkSession").attr("range")(0, 1, 1, 1),
                            {"inline(from_json('" + markers_json(visits, presence) + "', " + schema + "))"});
    std::vector<std::string> selected = {"fr", "2 AS s", "CAST(NULL AS DOUBLE) AS k"};
    for (const char* name : kMarkerColumns) selected.push_back(name);
    Value marked = select_sql(rows, selected);
    return carried ? with_nulls(marked, in.continuous_slots, "v") : marked;
}

// The numbers of the visit's rows that describe a value found, as arrays.
struct FoundColumns {
    std::vector<double> key;
    std::array<std::vector<int64_t>, 2> below, at;

    explicit FoundColumns(const Value& table)
        : key(arrow_column<double>(table, "k")), below{arrow_column<int64_t>(table, "b1"),
                                                       arrow_column<int64_t>(table, "b2")},
          at{arrow_column<int64_t>(table, "c1"), arrow_column<int64_t>(table, "c2")} {}
};

// The value of row g of the visit, at a wanted rank, in value column `slot` if
// the values were carried: only that one is read as a Python object.
ValueAt value_at(const Value& table, const FoundColumns& found, size_t g, std::optional<size_t> slot) {
    ValueAt value;
    value.key = found.key[g];
    if (std::isnan(value.key)) rt::raise(PyExc_RuntimeError, "a value found without its order key");
    if (slot) value.value = table.attr("column")(slot_name("v", *slot))[py::int_(g)].attr("as_py")();
    for (size_t p = 0; p < 2; ++p) {
        value.below[p] = found.below[p][g];
        value.at[p] = found.at[p][g];
        if (value.below[p] < 0 || value.at[p] < 0) rt::raise(PyExc_RuntimeError, "a negative count of rows");
    }
    return value;
}

// The visited ranges through Arrow: one row per range and index j (a decile's
// index, -1 - the value's place in its range for another value found, -1 for the
// rest), numbers as arrays, and Python values only for the few values found.
std::vector<Visited> read_visited(const Inputs& in, const std::vector<Visit>& visits, bool carried,
                                  const Value& table) {
    std::vector<int64_t> features = arrow_column<int64_t>(table, "f"), ranges = arrow_column<int64_t>(table, "r"),
                         deciles = arrow_column<int64_t>(table, "j");
    std::vector<int64_t> places = arrow_column<int64_t>(table, "np");
    std::vector<double> gaps = arrow_column<double>(table, "d");
    FoundColumns values_found(table);
    for (size_t n : {ranges.size(), deciles.size(), gaps.size(), places.size(), values_found.key.size(),
                     values_found.below[0].size(), values_found.below[1].size(), values_found.at[0].size(),
                     values_found.at[1].size()})
        if (n != features.size()) rt::raise(PyExc_RuntimeError, "columns of the visit of different lengths");
    std::map<std::pair<int64_t, int64_t>, Visited> found;
    for (const Visit& v : visits) {
        Visited& range = found[{v.feature, v.range}];
        range.feature = spark::index_from(py::int_(v.feature), in.features.size(), "feature of a visited range");
        range.range = v.range;
        range.gap = -1.0;  // until a row of the range comes back
    }
    size_t values = in.continuous_slots.size();
    for (size_t g = 0; g < features.size(); ++g) {
        auto at = found.find({features[g], ranges[g]});
        if (at == found.end()) rt::raise(PyExc_RuntimeError, "a visited range that was not asked for");
        Visited& v = at->second;
        if (!(gaps[g] >= 0.0)) rt::raise(PyExc_RuntimeError, "a visited range without a gap");
        v.gap = std::max(v.gap, gaps[g]);
        v.distinct = std::max(v.distinct, places[g]);
        if (deciles[g] == -1) continue;
        size_t slot = in.features[v.feature].value_slot;
        if (carried && slot >= values) rt::raise(PyExc_RuntimeError, "a visited feature without a value column");
        v.values.push_back(value_at(table, values_found, g, carried ? std::optional<size_t>(slot) : std::nullopt));
        v.values.back().decile = deciles[g] >= 0;
    }
    std::vector<Visited> list;
    for (const Visit& v : visits) {
        Visited& range = found[{v.feature, v.range}];
        if (range.gap < 0.0) rt::raise(PyExc_RuntimeError, "a visited range that did not come back");
        bool decile_found = false;
        for (const ValueAt& at : range.values) decile_found = decile_found || at.decile;
        if (v.deciles && !decile_found)
            rt::raise(PyExc_RuntimeError, "a visited range without its values at wanted ranks");
        list.push_back(std::move(range));
    }
    return list;
}

// The decile index whose rank the value reaches: with cum rows at or below it
// and c at it, the ranks ceil(j * n / bins) for 1 <= j < bins in (cum - c, cum]
// are those of j in (floor((cum - c) * bins / n), floor(cum * bins / n)]. The
// largest such j; else -1 - its place in the range for a value holding 1 / bins
// of a period's values or one of a listed range's first bins + 1 values (enough
// to tell that a feature has more than bins); else -1. The product stays within
// a long unless n * bins does not.
std::string decile_index_sql(const Inputs& in, const std::vector<Presence>& presence) {
    int64_t largest = 1;
    for (const Presence& rows : presence) largest = std::max(largest, rows.present[0]);
    bool fits = largest <= (int64_t(1) << 62) / std::max<int64_t>(in.bins, 1);
    std::string bins = std::to_string(in.bins) + (fits ? "L" : "BD");
    auto scaled = [&](const std::string& rows) {
        std::string product = fits ? "(" + rows + ") * " + bins : "CAST(" + rows + " AS DECIMAL(38, 0)) * " + bins;
        return "CAST((" + product + ") div n1 AS BIGINT)";
    };
    std::string hi = "least(" + scaled("cum1") + ", " + std::to_string(in.bins - 1) + "L)";
    std::string own = "c1 * " + bins + " >= n1 OR c2 * " + bins + " >= n2";
    std::string listed = "(w & 2) > 0 AND pos <= " + std::to_string(in.bins + 1) + "L";
    return "CASE WHEN (w & 1) > 0 AND " + hi + " > " + scaled("cum1 - c1") + " THEN " + hi + " WHEN pos > 0 AND (" +
           own + " OR " + listed + ") THEN -1L - pos ELSE -1L END";
}

// Every value of the visited ranges with its gap d, its decile index j, its order
// key, the rows of each period below it (b1, b2) and at it (c1, c2), and its place
// among the range's distinct values (pos), one row per row visited.
Value gaps_and_values(const Inputs& in, const std::vector<Presence>& presence, const std::string& table,
                      const std::vector<Visit>& visits, bool carried) {
    std::vector<std::string> slots = value_columns(in, carried), order = {"k"};
    order.insert(order.end(), slots.begin(), slots.end());
    // One sort of the rows as they come: equal values are peers of a range frame, so
    // no aggregation by value comes first. The marker sorts first (its key is null),
    // so what it carries reaches every row of its range through the running frame.
    std::string spec = "PARTITION BY fr ORDER BY " + joined(order);
    std::string running = "OVER (" + spec + " RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)";
    std::string peers = "OVER (" + spec + " RANGE BETWEEN CURRENT ROW AND CURRENT ROW)";
    Value rows = members(in, table, visits, carried)
                     .attr("union")(markers(in, presence, visits, carried))
                     .attr("repartition")("fr");
    std::vector<std::string> cumulative = {"fr"};
    cumulative.insert(cumulative.end(), order.begin(), order.end());
    for (const std::string& text :
         {"count_if(s = 0) " + running + " + max(o1) " + running + " AS cum1",
          "count_if(s = 1) " + running + " + max(o2) " + running + " AS cum2", "count_if(s = 0) " + peers + " AS c1",
          "count_if(s = 1) " + peers + " AS c2", "max(n1) " + running + " AS n1", "max(n2) " + running + " AS n2",
          "max(w) " + running + " AS w",
          // the place of a value in its range, from 1; the marker alone has none
          "dense_rank() OVER (" + spec + ") - 1 AS pos"})
        cumulative.push_back(text);
    std::vector<std::string> found = {"fr",
                                      "k",
                                      "abs(CAST(cum1 AS DOUBLE) / n1 - CAST(cum2 AS DOUBLE) / n2) AS d",
                                      decile_index_sql(in, presence) + " AS j",
                                      "cum1 - c1 AS b1",
                                      "cum2 - c2 AS b2",
                                      "c1",
                                      "c2",
                                      "pos"};
    found.insert(found.end(), slots.begin(), slots.end());
    return select_sql(select_sql(rows, cumulative), found);
}

}  // namespace

std::vector<Visited> visit_ranges(const Inputs& in, const FirstPass& first, const std::vector<Presence>& presence,
                                  const std::string& table, const std::vector<Visit>& visits) {
    bool carried = carries_values(first, visits);
    Value marked = gaps_and_values(in, presence, table, visits, carried);
    // Per range and decile index, the largest gap and the value at the wanted
    // ranks (the same in every row of the value). The rows are already clustered by
    // range, so this aggregation shuffles nothing; its aggregates are fixed-width,
    // so it is a hash aggregation.
    std::vector<std::string> aggregates = {"max(d) AS d",   "max(k) AS k",   "max(b1) AS b1", "max(b2) AS b2",
                                           "max(c1) AS c1", "max(c2) AS c2", "max(pos) AS np"};
    std::vector<std::string> slots = value_columns(in, carried),
                             columns = {"shiftright(fr, 32) AS f",
                                        "fr - shiftleft(shiftright(fr, 32), 32) AS r",
                                        "j",
                                        "d",
                                        "k",
                                        "b1",
                                        "b2",
                                        "c1",
                                        "c2",
                                        "np"};
    for (const std::string& slot : slots) aggregates.push_back("max(" + slot + ") AS " + slot);
    columns.insert(columns.end(), slots.begin(), slots.end());
    Value found = select_sql(grouped_sql(marked, {"fr", "j"}, aggregates), columns);
    return read_visited(in, visits, carried, found.attr("toArrow")());
}

}  // namespace emberkit::drift
