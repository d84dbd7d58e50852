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

}  // namespace

std::vector<Visited> visit_ranges(const Inputs& in, const FirstPass& first, const Value& ranged,
                                  const std::vector<Visit>& visits) {
    std::vector<std::string> slots = value_columns(in);
    std::string order = joined(slots);
    std::string range = "OVER (PARTITION BY f, r)";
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
    // The marker's values are all null and sort first; it adds no rows.
    std::vector<std::string> cumulative = {"f", "r", "k", "c1", "c2", "row_number() " + running + " AS i"};
    cumulative.insert(cumulative.end(), slots.begin(), slots.end());
    for (const std::string& text :
         {"sum(c1) " + running + " + max(o1) " + range + " AS cum1",
          "sum(c2) " + running + " + max(o2) " + range + " AS cum2", "CAST(max(n1) " + range + " AS DOUBLE) AS n1",
          "CAST(max(n2) " + range + " AS DOUBLE) AS n2", "max(t) " + range + " AS t"})
        cumulative.push_back(text);
    std::string at = "struct(k, " + (slots.empty() ? "" : order + ", ") + "cum1 - c1, cum2 - c2)";
    Value marked =
        select_sql(select_sql(rows.attr("groupBy")(*keys).attr("agg")(*aggs), cumulative),
                   {"f", "r", "i", "abs(CAST(cum1 AS DOUBLE) / n1 - CAST(cum2 AS DOUBLE) / n2) AS d",
                    "CASE WHEN size(t) > 0 AND exists(t, q -> cum1 - c1 < q AND q <= cum1) THEN " + at + " END AS at"});
    // Per range, the first value with the largest gap and the values at wanted
    // ranks: windows over the clustering the running sums already sorted, so no
    // aggregation has to collect a range's rows.
    marked = select_sql(marked, {"*", "max(d) " + range + " AS top"});
    marked = select_sql(marked, {"*", "min(CASE WHEN d = top THEN i END) " + range + " AS first_top"});
    py::list found =
        select_sql(marked.attr("where")("i = first_top OR at IS NOT NULL"), {"f", "r", "d", "at"}).attr("collect")();

    std::map<std::pair<size_t, int64_t>, Visited> visited;
    size_t n = in.features.size(), values = slots.size();
    for (py::handle item : found) {
        py::tuple row = py::reinterpret_borrow<py::tuple>(item);
        size_t feature = spark::index_from(row[0], n, "feature of a visited range");
        int64_t range_id = spark::int_from(row[1], "visited range");
        Visited& v = visited[{feature, range_id}];
        v.feature = feature;
        v.range = range_id;
        v.gap = std::max(v.gap, spark::double_from(row[2], "largest gap in a range"));
        size_t slot = in.features[feature].value_slot;
        if (slot >= values) rt::raise(PyExc_RuntimeError, "a visited feature without a value column");
        if (row[3].is_none()) continue;
        py::tuple at = py::reinterpret_borrow<py::tuple>(row[3]);
        ValueAt value;
        value.key = spark::double_from(at[0], "order key of a value");
        value.value = at[1 + slot];
        for (size_t p = 0; p < 2; ++p) {
            value.below[p] = spark::count_from(at[1 + values + p], "rows below a value");
        }
        v.values.push_back(value);
    }
    std::vector<Visited> list;
    for (auto& [at, v] : visited) list.push_back(std::move(v));
    return list;
}

}  // namespace emberkit::drift
