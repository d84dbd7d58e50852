// The third pass of dataset_drift: the chosen value ranges of all features visited
// value by value, for the largest KS gap inside each and the values at wanted
// ranks of the expected period.
#include "emberkit/calculation_handlers/ks_ranges.h"
#include "emberkit/drift/sql.h"
#include "emberkit/spark.h"

#include <map>
#include <set>

namespace emberkit::drift {
namespace {

// The values of visited ranges: feature f, range r, period s, order key k, and the
// value in the typed column of its type (v<j>); other slots hold a bare NULL.
std::string member_struct(const Inputs& in, const FirstPass& first, size_t i, const std::set<int64_t>& ranges) {
    const Feature& f = in.features[i];
    std::string r = slot_name("r", i), among;
    // Every range visited (both periods alike, say) needs no test. Otherwise one IN
    // list: a test per interval would repeat the range's expression, which Spark
    // inlines into every reference.
    if (int64_t(ranges.size()) < first.features.at(i).ranges) {
        for (int64_t range : ranges) among += (among.empty() ? "" : ", ") + std::to_string(range) + "L";
        among = " AND " + r + " IN (" + among + ")";
    }
    std::vector<std::string> fields = {as(std::to_string(i), "f"), as(r, "r"), as("s", "s"),
                                       as(slot_name("k", i), "k")};
    for (size_t j = 0; j < in.continuous_slots.size(); ++j)
        fields.push_back(as(f.value_slot == j ? slot_name("x", i) : "NULL", slot_name("v", j)));
    return "CASE WHEN " + present_sql(f, slot_name("x", i)) + among + " THEN struct(" + joined(fields) + ") END";
}

// One marker row per visited range, carrying the rows of each period before it,
// the sizes of both periods and the wanted ranks, as JSON in one string literal:
// a table of any size in one plan node, which costs no job (broadcasting a frame
// made on the driver would). Only numbers of ours are in it.
std::string markers_json(const std::vector<Visit>& visits, const FirstPass& first) {
    std::string text = "[";
    for (size_t i = 0; i < visits.size(); ++i) {
        const Visit& v = visits[i];
        const Summary& sum = first.features.at(size_t(v.feature));
        std::string ranks;
        for (int64_t q : v.ranks) ranks += (ranks.empty() ? "" : ",") + std::to_string(q);
        text += (i ? ",{" : "{") + std::string("\"f\":") + std::to_string(v.feature) +
                ",\"r\":" + std::to_string(v.range) + ",\"o1\":" + std::to_string(v.before1) +
                ",\"o2\":" + std::to_string(v.before2) + ",\"n1\":" + std::to_string(sum.present[0]) +
                ",\"n2\":" + std::to_string(sum.present[1]) + ",\"t\":[" + ranks + "]}";
    }
    return text + "]";
}

std::vector<std::string> value_columns(const Inputs& in) {
    std::vector<std::string> names;
    for (size_t j = 0; j < in.continuous_slots.size(); ++j) names.push_back(slot_name("v", j));
    return names;
}

Value members_and_markers(const Inputs& in, const FirstPass& first, const Value& ranged,
                          const std::vector<Visit>& visits) {
    std::map<size_t, std::set<int64_t>> visited;
    for (const Visit& v : visits) visited[size_t(v.feature)].insert(v.range);
    std::vector<std::string> structs;
    for (const auto& [i, feature_ranges] : visited) structs.push_back(member_struct(in, first, i, feature_ranges));
    std::vector<std::string> slots = value_columns(in);
    std::vector<std::string> columns = {"f", "r", "s", "k"};
    columns.insert(columns.end(), slots.begin(), slots.end());
    std::vector<std::string> member_columns = columns,
                             marker_columns = {"f", "r", "2 AS s", "CAST(NULL AS DOUBLE) AS k"};
    for (const char* name : {"o1", "o2", "n1", "n2"}) member_columns.push_back(as("CAST(NULL AS BIGINT)", name));
    member_columns.push_back(as("CAST(NULL AS ARRAY<BIGINT>)", "t"));
    for (size_t j = 0; j < in.continuous_slots.size(); ++j) {
        std::string type = py::str(in.continuous_slots[j].attr("simpleString")()).cast<std::string>();
        marker_columns.push_back(as("CAST(NULL AS " + type + ")", slot_name("v", j)));
    }
    for (const char* name : {"o1", "o2", "n1", "n2", "t"}) marker_columns.push_back(name);

    Value members = select_sql(ranged, {"inline(array(" + joined(structs) + "))"}).attr("where")("f IS NOT NULL");
    members = select_sql(members, member_columns);
    const char* schema = "'array<struct<f:int,r:bigint,o1:bigint,o2:bigint,n1:bigint,n2:bigint,t:array<bigint>>>'";
    Value markers = select_sql(in.frames[0].attr("sparkSession").attr("range")(1),
                               {"inline(from_json('" + markers_json(visits, first) + "', " + schema + "))"});
    return members.attr("union")(select_sql(markers, marker_columns));
}

// The visited ranges through Arrow: numbers as arrays, and Python values only for
// the few values at wanted ranks.
std::vector<Visited> read_visited(const Inputs& in, const Value& table) {
    std::vector<int64_t> features = arrow_column<int64_t>(table, "f"), ranges = arrow_column<int64_t>(table, "r"),
                         wanted = arrow_column<int64_t>(table, "wanted");
    std::vector<double> gaps = arrow_column<double>(table, "d");
    for (size_t n : {ranges.size(), wanted.size(), gaps.size()})
        if (n != features.size()) rt::raise(PyExc_RuntimeError, "columns of the visit of different lengths");
    Value at_column = table.attr("column")("at");
    size_t n = in.features.size(), values = in.continuous_slots.size();
    std::vector<Visited> list;
    for (size_t g = 0; g < features.size(); ++g) {
        Visited v;
        v.feature = spark::index_from(py::int_(features[g]), n, "feature of a visited range");
        v.range = ranges[g];
        v.gap = gaps[g];
        if (!(v.gap >= 0.0)) rt::raise(PyExc_RuntimeError, "a visited range without a gap");
        size_t slot = in.features[v.feature].value_slot;
        if (slot >= values) rt::raise(PyExc_RuntimeError, "a visited feature without a value column");
        if (wanted[g] > 0) {
            py::list found = at_column[py::int_(g)].attr("as_py")();
            for (py::handle item : found) {
                py::dict at = py::reinterpret_borrow<py::dict>(item);
                ValueAt value;
                value.key = spark::double_from(at["k"], "order key of a value");
                value.value = py::reinterpret_borrow<py::object>(at[py::str(slot_name("v", slot))]);
                value.below = {spark::count_from(at["b1"], "expected rows below a value"),
                               spark::count_from(at["b2"], "new rows below a value")};
                v.values.push_back(value);
            }
        }
        list.push_back(std::move(v));
    }
    return list;
}

// Every distinct value of the visited ranges with its gap d, and where its rows
// below reach a wanted rank, the value and those rows (at).
Value gaps_and_values(const Inputs& in, const FirstPass& first, const Value& ranged, const std::vector<Visit>& visits) {
    std::vector<std::string> slots = value_columns(in);
    std::string order = joined(slots);
    // One window: the marker's values are all null and sort first, so what it
    // carries reaches every row of its range through the running frame.
    std::string running =
        "OVER (PARTITION BY f, r ORDER BY " + order + " ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)";
    Value rows = members_and_markers(in, first, ranged, visits).attr("repartition")("f", "r");
    // Counts per value. The wanted ranks are a key rather than an aggregate: only
    // fixed-width aggregates keep the grouping a hash aggregation.
    py::list keys, aggs;
    for (const char* key : {"f", "r", "t"}) keys.append(py::str(key));
    for (const std::string& slot : slots) keys.append(py::str(slot));
    Value expr = spark::F("expr");
    for (const char* agg : {"count_if(s = 0) AS c1", "count_if(s = 1) AS c2", "max(k) AS k", "max(o1) AS o1",
                            "max(o2) AS o2", "max(n1) AS n1", "max(n2) AS n2"})
        aggs.append(expr(agg));
    std::vector<std::string> cumulative = {"f", "r", "k", "c1", "c2"};
    cumulative.insert(cumulative.end(), slots.begin(), slots.end());
    for (const std::string& text :
         {"sum(c1) " + running + " + max(o1) " + running + " AS cum1",
          "sum(c2) " + running + " + max(o2) " + running + " AS cum2", "CAST(max(n1) " + running + " AS DOUBLE) AS n1",
          "CAST(max(n2) " + running + " AS DOUBLE) AS n2", "max(t) " + running + " AS t"})
        cumulative.push_back(text);
    std::string at = "struct(k AS k, ";
    for (const std::string& slot : slots) at += as(slot, slot) + ", ";
    at += "cum1 - c1 AS b1, cum2 - c2 AS b2)";
    return select_sql(
        select_sql(rows.attr("groupBy")(*keys).attr("agg")(*aggs), cumulative),
        {"f", "r", "abs(CAST(cum1 AS DOUBLE) / n1 - CAST(cum2 AS DOUBLE) / n2) AS d",
         "CASE WHEN size(t) > 0 AND exists(t, q -> cum1 - c1 < q AND q <= cum1) THEN " + at + " END AS at"});
}

}  // namespace

std::vector<Visited> visit_ranges(const Inputs& in, const FirstPass& first, const Value& ranged,
                                  const std::vector<Visit>& visits) {
    Value marked = gaps_and_values(in, first, ranged, visits);
    Value expr = spark::F("expr");
    // Per range, the largest gap and the values at wanted ranks. The rows are
    // already clustered by range, so this aggregation shuffles nothing.
    py::list range_keys;
    for (const char* key : {"f", "r"}) range_keys.append(py::str(key));
    Value found =
        select_sql(marked.attr("groupBy")(*range_keys).attr("agg")(expr("max(d) AS d"), expr("collect_list(at) AS at")),
                   {"CAST(f AS BIGINT) AS f", "r", "d", "at", "CAST(size(at) AS BIGINT) AS wanted"});
    return read_visited(in, found.attr("toArrow")());
}

}  // namespace emberkit::drift
