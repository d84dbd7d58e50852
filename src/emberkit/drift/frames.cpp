// The frames of both periods under internal names, the histogram buckets of given
// edges and the unpivot the passes share.
#include "emberkit/drift/frames.h"
#include "emberkit/calculation_handlers/sql_text.h"
#include "emberkit/spark.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>

namespace emberkit::drift {

Value unpivoted(const Periods& periods, const std::vector<std::string>& kept, const std::vector<std::string>& names,
                const std::vector<std::vector<std::string>>& tuples) {
    std::vector<std::string> listed;
    for (size_t t = 0; t < tuples.size(); ++t) {
        if (tuples[t].size() != names.size()) rt::raise(PyExc_RuntimeError, "an unpivot tuple of the wrong width");
        listed.push_back(joined(tuples[t]));
    }
    std::vector<std::string> selected = kept;
    selected.push_back("stack(" + std::to_string(tuples.size()) + ", " + joined(listed) + ") AS (" + joined(names) +
                       ")");
    return select_sql(periods[0], selected).attr("union")(select_sql(periods[1], selected));
}

Value keys_unpivoted(const Periods& periods, const std::vector<std::string>& kept, size_t row_index,
                     const std::vector<size_t>& features, const std::string& condition) {
    std::vector<std::string> keys = {"CAST(NULL AS DOUBLE)"}, index = {std::to_string(row_index)};
    for (size_t i : features) {
        keys.push_back(slot_name("k", i));
        index.push_back(std::to_string(i));
    }
    std::vector<std::string> exploded = kept, named = kept;
    exploded.push_back("posexplode(IF(" + condition + ", array(" + joined(keys) + "), array(" + keys[0] +
                       "))) AS (at, k)");
    named.push_back("element_at(array(" + joined(index) + "), at + 1) AS f");
    named.push_back("k");
    auto period = [&](size_t p) { return select_sql(select_sql(periods[p], exploded), named); };
    return period(0).attr("union")(period(1));
}

namespace {

// The feature's column in the type of the union. The two periods' types differ
// only for numbers, whose type names are plain SQL.
std::string in_common_type(const Feature& f, size_t period) {
    std::string x = spark::quote_name(f.name.cast<std::string>());
    if (rt::truthy(rt::eq(f.types[period], f.common_type)) || !spark::is_numeric(f.common_type)) return x;
    return "CAST(" + x + " AS " + py::str(f.common_type.attr("simpleString")()).cast<std::string>() + ")";
}

// What a continuous feature is binned by: the number itself, a boolean as 0 or 1,
// a date as days since 1970-01-01, a timestamp as seconds since 1970-01-01 UTC.
std::string binned_sql(const std::string& x, py::handle data_type) {
    switch (spark::kind_of(data_type)) {
    case spark::TypeKind::boolean:
        return "CAST(" + x + " AS INT)";
    case spark::TypeKind::date:
        return "unix_date(" + x + ")";
    case spark::TypeKind::timestamp:
        return "unix_micros(" + x + ") / " + ch::double_sql(1e6);
    default:
        return x;
    }
}

// The Spark type of binned_sql for a column of `data_type`.
Value binned_type(py::handle data_type) {
    Value types = rt::import("pyspark.sql.types");
    switch (spark::kind_of(data_type)) {
    case spark::TypeKind::boolean:
    case spark::TypeKind::date:
        return types.attr("IntegerType")();
    case spark::TypeKind::timestamp:
        return types.attr("DoubleType")();
    default:
        return data_type;
    }
}

py::list floats(const std::vector<double>& values) {
    py::list list;
    for (double v : values) list.append(py::float_(v));
    return list;
}

}  // namespace

double edge_from_key(const Feature& f, double key) {
    return spark::kind_of(f.common_type) == spark::TypeKind::timestamp ? key / 1e6 : key;
}

namespace {

// Each period in half as many tasks as there are cores, so the union runs in one
// task per core for every pass: tasks over small partitions cost more in
// scheduling than in rows, and each task of the grouping sends on about as many
// groups as there are ranges, however few rows it read. The caller's frame is
// coalesced before our projection, so only the columns read cross the boundary
// out of Spark's generated code. Two at least: a union of single partitions is
// one partition, and would run every pass in one task. Spark Connect sessions
// decide that themselves.
Value in_few_tasks(const Value& frame) {
    Value session = frame.attr("sparkSession");
    if (!py::hasattr(session, "_jsc")) return frame;
    int64_t cores = session.attr("sparkContext").attr("defaultParallelism").cast<int64_t>();
    return frame.attr("coalesce")(std::max<int64_t>(2, cores / 2));
}

// One period under internal names: s (0 expected, 1 new), x<i> each feature's value
// in the type of the union, and for each continuous feature h<i>, the binned value
// in the period's own type (what the histogram's buckets are decided on), and k<i>,
// the order key: a double, monotone in the value.
Value period_frame(const Inputs& in, size_t period, const ColumnsRead& read) {
    std::vector<std::string> texts = {as(std::to_string(period), "s")};
    for (size_t i = 0; i < in.features.size(); ++i) {
        const Feature& f = in.features[i];
        std::string x = in_common_type(f, period);
        if (read(i, 'x')) texts.push_back(as(x, slot_name("x", i)));
        if (!f.continuous()) continue;
        if (read(i, 'h'))
            texts.push_back(
                as(binned_sql(spark::quote_name(f.name.cast<std::string>()), f.types[period]), slot_name("h", i)));
        if (!read(i, 'k')) continue;
        std::optional<std::string> key = ch::order_key(f.common_type, x);
        if (!key) rt::raise(PyExc_RuntimeError, rt::cat({"no order key for the type of ", rt::repr(f.name)}));
        texts.push_back(as(*key, slot_name("k", i)));
    }
    return select_sql(in_few_tasks(in.frames[period]), texts);
}

}  // namespace

Periods both_periods(const Inputs& in, const ColumnsRead& read) {
    return {period_frame(in, 0, read), period_frame(in, 1, read)};
}

namespace {

// The signed logarithm of the key's distance from the centre, in units of the
// scale: even widths of it give a bulk far from zero as many ranges as long tails.
double stretched(const Summary& sum, double key) {
    double z = (key - sum.centre) / sum.scale;
    return std::copysign(std::log1p(std::fabs(z)), z);
}

// How a continuous feature's ranges are cut: see range_sql.
enum class Cut { none = 0, whole = 1, stretch = 2 };

std::string json_double(double v) {
    if (!std::isfinite(v)) rt::raise(PyExc_RuntimeError, "a range parameter that is not finite");
    return py::repr(py::float_(v)).cast<std::string>();
}

// One feature's visited ranges as a bitmap: range r is bit r % 64 of word r / 64,
// words up to the last visited range. The visit tests each value's range in
// constant time; a list of ranges was searched value by value, thousands of
// ranges per feature at tens of millions of rows.
std::vector<std::string> visited_words(const std::vector<int64_t>& ranges, int64_t count) {
    std::vector<uint64_t> words;
    for (int64_t r : ranges) {
        if (r < 0 || r >= count) rt::raise(PyExc_RuntimeError, "a visited range out of bounds");
        size_t word = size_t(r) / 64;
        if (word >= words.size()) words.resize(word + 1, 0);
        words[word] |= uint64_t(1) << (uint64_t(r) % 64);
    }
    std::vector<std::string> texts;
    for (uint64_t word : words) texts.push_back(std::to_string(int64_t(word)));
    return texts;
}

}  // namespace

// Even widths of the stretch, or one range per whole number. Every step is monotone
// in the key, which is all the ranges need to be: the KS gaps at their ends and the
// ranks inside them are only right for ranges in the order of the values.
std::string range_table_sql(const Inputs& in, const FirstPass& first, const std::vector<RangeLayout>& layout,
                            const std::vector<std::vector<int64_t>>* visited) {
    std::string rows;
    for (size_t i = 0; i < in.features.size(); ++i) {
        const RangeLayout& cut = layout.at(i);
        Cut how = Cut::none;
        double kmin = 0.0, centre = 0.0, scale = 1.0, low = 0.0, factor = 0.0;
        if (in.features[i].continuous()) {
            const Summary& sum = first.features.at(i);
            double from = stretched(sum, sum.kmin), span = stretched(sum, sum.kmax) - from;
            if (sum.whole && double(cut.ranges) > sum.kmax - sum.kmin) {
                how = Cut::whole;
                kmin = sum.kmin;
            } else if (std::isfinite(from) && std::isfinite(span) && span > 0) {
                how = Cut::stretch;
                centre = sum.centre;
                scale = sum.scale;
                low = from;
                factor = double(cut.ranges) / span;
            }
        }
        rows += std::string(i ? ",{" : "{") + "\"o\":" + std::to_string(cut.offset) +
                ",\"n\":" + std::to_string(cut.ranges) + ",\"m\":" + std::to_string(int(how)) +
                ",\"km\":" + json_double(kmin) + ",\"c\":" + json_double(centre) + ",\"sc\":" + json_double(scale) +
                ",\"lo\":" + json_double(low) + ",\"fa\":" + json_double(factor) +
                ",\"la\":" + json_double(double(cut.ranges - 1));
        if (visited) rows += ",\"w\":[" + joined(visited_words(visited->at(i), cut.ranges), ",") + "]";
        rows += "}";
    }
    return "from_json('[" + rows + "]', 'array<struct<o:bigint,n:bigint,m:int,km:double,c:double,sc:double," +
           "lo:double,fa:double,la:double" + (visited ? ",w:array<bigint>" : "") + ">>')";
}

std::string range_sql() {
    auto clamped = [](const std::string& x) { return "CAST(floor(least(greatest(" + x + ", 0D), q.la)) AS BIGINT)"; };
    std::string z = "((k - q.c) / q.sc)", t = "signum(" + z + ") * log1p(abs(" + z + "))";
    return "CASE q.m WHEN 1 THEN " + clamped("k - q.km") + " WHEN 2 THEN " + clamped("(" + t + " - q.lo) * q.fa") +
           " ELSE 0L END";
}

std::string present_key_sql() { return "(k IS NOT NULL AND NOT isnan(k))"; }

std::string visited_range_sql() {
    std::string r = "(" + range_sql() + ")";
    return "shiftright(coalesce(try_element_at(q.w, CAST(shiftright(" + r + ", 6) AS INT) + 1), 0L), CAST(" + r +
           " & 63L AS INT)) & 1L = 1L";
}

// element_at, not table[f]: Spark copies an index into a literal into every use
// of q as a cheap expression, and every plan it prints then holds the table a dozen
// times over, megabytes at a thousand features. A filter over q would still be
// pushed below the projection with q written out at every use; a generator's
// output stops it there.
Value with_range_entry(const Value& rows, const std::string& table, Filtered filtered) {
    std::string entry = "element_at(" + table + ", f + 1)";
    if (filtered == Filtered::yes) entry = "explode(array(" + entry + "))";
    return select_sql(rows, {"*", entry + " AS q"});
}

Binning binning_for(const Feature& f, size_t i, const std::vector<double>& edges) {
    Binning b{ch::check_edges(floats(edges)), {}, {}};
    // Values are compared with the edges, however evenly spaced: dividing by the
    // step puts a value on an edge one bin low, and fails on decimals.
    b.edges.even = false;
    for (size_t p = 0; p < 2; ++p) {
        std::optional<ch::Domain> d =
            ch::domain_of_type(binned_type(f.types[p]), spark::F("col")(slot_name("h", i)), f.name);
        if (!d) rt::raise(rt::type_error(), rt::cat({"feature ", rt::repr(f.name), " cannot be binned"}));
        // Thresholds depend on the type only: one search serves both periods of one type.
        bool same_type = p == 1 && rt::truthy(rt::eq(f.types[0], f.types[1]));
        b.thresholds.push_back(same_type ? b.thresholds[0] : ch::thresholds_for(*d, b.edges));
        b.domains.push_back(*d);
    }
    return b;
}

Periods with_buckets(const Periods& periods, const std::vector<std::optional<Binning>>& binning,
                     const std::vector<std::pair<std::string, std::string>>& extra) {
    Periods selected;
    for (size_t p = 0; p < 2; ++p) {
        std::vector<std::string> texts = {"*"};
        for (const auto& [expr, name] : extra) texts.push_back(as(expr, name));
        py::list columns;
        for (size_t i = 0; i < binning.size(); ++i) {
            const std::optional<Binning>& bins = binning[i];
            if (!bins) continue;
            // Each period's own type decides its buckets.
            std::string b = slot_name("b", i);
            std::optional<std::string> bucket =
                ch::bucket_sql(bins->domains[p], bins->thresholds[p], slot_name("h", i));
            if (bucket)
                texts.push_back(as(*bucket, b));
            else  // decimal thresholds have no exact SQL text: Column objects, added in one select
                columns.append(ch::bucket_column(bins->domains[p], bins->thresholds[p]).attr("alias")(b));
        }
        selected[p] = select_sql(periods[p], texts);
        if (rt::len(columns) > 0) selected[p] = selected[p].attr("select")("*", *columns);
    }
    return selected;
}

void read_buckets(const std::vector<BucketRows>& counted, const std::vector<std::optional<Binning>>& binning,
                  std::vector<std::array<std::vector<int64_t>, 2>>& buckets) {
    for (size_t i = 0; i < binning.size(); ++i) {
        const std::optional<Binning>& bins = binning[i];
        if (!bins) continue;
        const BucketRows& rows = counted.at(i);
        auto rows_in = [&](int64_t bucket, size_t p) {
            auto found = rows.find(bucket);
            return found == rows.end() ? int64_t(0) : found->second[p];
        };
        std::array<std::vector<int64_t>, 2>& feature = buckets.at(i);
        for (size_t p = 0; p < 2; ++p) {
            std::vector<int64_t>& counts = feature[p];
            counts.clear();
            for (int64_t j = 0; j + 1 < bins->edges.n; ++j) counts.push_back(rows_in(j, p));
            if (rows_in(-1, p) > 0 || rows_in(bins->edges.n - 1, p) > 0)
                ch::raise_failure(bins->domains[p], bins->edges, bins->thresholds[p]);
        }
    }
}

template <typename T>
std::vector<T> arrow_column(const Value& table, const std::string& name) {
    py::array_t<T, py::array::forcecast> values = table.attr("column")(name).attr("to_numpy")();
    const T* data = values.data();
    return std::vector<T>(data, data + values.size());
}

template std::vector<int64_t> arrow_column(const Value&, const std::string&);
template std::vector<double> arrow_column(const Value&, const std::string&);

}  // namespace emberkit::drift
