// The Spark passes of dataset_drift, the same three whatever the number of
// features: one aggregation for sizes, missing values, extremes and cuts; one
// unpivot of all features into long rows, grouped once for the counts per value
// range, histogram bin and category; one visit of the candidate ranges of all
// features value by value for the exact KS statistic.
#include "emberkit/calculation_handlers/ks_ranges.h"
#include "emberkit/calculation_handlers/sql_text.h"
#include "emberkit/calculation_handlers/thresholds.h"
#include "emberkit/drift/drift.h"
#include "emberkit/spark.h"

#include <algorithm>
#include <limits>
#include <set>

namespace emberkit::drift {
namespace {

namespace ch = calculation_handlers;

// The value ranges of all features come back to the driver, one row each: their
// number is held near this whatever the number of features.
constexpr int64_t kRangeRowBudget = 200000;

// Accuracy of the deciles of the expected period, Spark's default.
constexpr int kDecileAccuracy = 10000;
// The coarse cuts are for balance only, from a sixteenth of the rows.
constexpr int kCutAccuracy = 1000;

std::string slot_name(const char* prefix, size_t i) { return prefix + std::to_string(i); }

// An internal column (x3, k3, ...): our own identifiers, plain letters and digits.
Value col(const std::string& name) { return spark::F("col")(name); }
using spark::lit;
Value null_of(const char* type) { return lit(Value()).attr("cast")(type); }

// Projections and aggregations are written as SQL text and handed to Spark in one
// call: built from Column objects they cost a round trip to the JVM per operation,
// which for many features outweighs the passes themselves. Only our own column
// names, the caller's names through spark::quote_name and doubles written by
// double_sql ever go into the text.
std::string as(const std::string& expr, const std::string& name) { return expr + " AS " + name; }

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
    return text;
}

Value select_sql(const Value& frame, const std::vector<std::string>& texts) {
    py::list list;
    for (const std::string& text : texts) list.append(py::str(text));
    return frame.attr("selectExpr")(*list);
}

// A value of the feature: neither null nor, for floating-point types, NaN. A
// categorical NaN is a category like any other value.
std::string present_sql(const Feature& f, const std::string& x) {
    std::string keep = x + " IS NOT NULL";
    if (f.continuous() && spark::is_float(f.common_type)) keep += " AND NOT isnan(" + x + ")";
    return "(" + keep + ")";
}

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
    std::string type = spark::type_name(data_type);
    if (type == "BooleanType") return "CAST(" + x + " AS INT)";
    if (type == "DateType") return "unix_date(" + x + ")";
    if (type == "TimestampType") return "unix_micros(" + x + ") / " + ch::double_sql(1e6);
    return x;
}

// The Spark type of binned_sql for a column of `data_type`.
Value binned_type(py::handle data_type) {
    std::string type = spark::type_name(data_type);
    Value types = rt::import("pyspark.sql.types");
    if (type == "BooleanType" || type == "DateType") return types.attr("IntegerType")();
    if (type == "TimestampType") return types.attr("DoubleType")();
    return data_type;
}

// One period under internal names: s (0 expected, 1 new), x<i> each feature's value
// in the type of the union, and h<i> the binned value of each continuous feature in
// the period's own type, which is what the histogram's buckets are decided on.
Value period_frame(const Inputs& in, size_t period) {
    std::vector<std::string> texts = {as(std::to_string(period), "s")};
    for (size_t i = 0; i < in.features.size(); ++i) {
        const Feature& f = in.features[i];
        texts.push_back(as(in_common_type(f, period), slot_name("x", i)));
        if (f.continuous())
            texts.push_back(
                as(binned_sql(spark::quote_name(f.name.cast<std::string>()), f.types[period]), slot_name("h", i)));
    }
    return select_sql(in.frames[period], texts);
}

// `frame` with the `extra` columns and the order key k<i> of every continuous feature.
Value with_order_keys(const Inputs& in, const Value& frame, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> texts = {"*"};
    texts.insert(texts.end(), extra.begin(), extra.end());
    for (size_t i = 0; i < in.features.size(); ++i) {
        const Feature& f = in.features[i];
        if (!f.continuous()) continue;
        std::optional<std::string> key = ch::order_key(f.common_type, slot_name("x", i));
        if (!key) rt::raise(PyExc_RuntimeError, rt::cat({"no order key for the type of ", rt::repr(f.name)}));
        texts.push_back(as(*key, slot_name("k", i)));
    }
    return select_sql(frame, texts);
}

py::list floats(const std::vector<double>& values) {
    py::list list;
    for (double v : values) list.append(py::float_(v));
    return list;
}

// Typed null columns, one per slot, shared by every feature.
py::list typed_nulls(const std::vector<Value>& slots, const char* prefix) {
    py::list nulls;
    for (size_t j = 0; j < slots.size(); ++j)
        nulls.append(lit(Value()).attr("cast")(slots[j]).attr("alias")(prefix + std::to_string(j)));
    return nulls;
}

// The default edges: the extremes over both periods around the expected period's
// deciles, those kept that lie strictly inside the extremes, sorted and distinct.
std::vector<double> default_edges(const Value& low, const Value& high, const Value& deciles) {
    if (low.is_none() || high.is_none()) return {};
    std::set<double> edges = {spark::double_from(rt::builtin("float")(low), "smallest value"),
                              spark::double_from(rt::builtin("float")(high), "largest value")};
    if (!deciles.is_none())
        for (py::handle d : deciles) {
            Value x = d;
            if (!x.is_none() && low < x && x < high)
                edges.insert(spark::double_from(rt::builtin("float")(x), "decile"));
        }
    return {edges.begin(), edges.end()};
}

// Reads the single row of an aggregation field by field, in the order the fields
// were asked for.
struct RowReader {
    Value row;
    size_t next = 0;
    Value take() { return row[next++]; }
};

// The aggregates of one continuous feature in the first pass, in the order they are read.
void first_pass_aggregates(const Feature& f, size_t i, const std::string& decile_sql, std::vector<std::string>& aggs) {
    std::string keep = present_sql(f, slot_name("x", i)), h = slot_name("h", i), k = slot_name("k", i);
    auto where = [](const std::string& condition, const std::string& value) {
        return "CASE WHEN " + condition + " THEN " + value + " END";
    };
    aggs.push_back("min(" + where(keep, h) + ")");
    aggs.push_back("max(" + where(keep, h) + ")");
    if (!f.breakpoints && !decile_sql.empty())
        aggs.push_back("percentile_approx(" + where("s = 0 AND " + keep, h) + ", " + decile_sql + ", " +
                       std::to_string(kDecileAccuracy) + ")");
    aggs.push_back("min(" + where(keep, k) + ")");
    aggs.push_back("max(" + where(keep, k) + ")");
    aggs.push_back("percentile_approx(" + where("pick AND " + keep, k) + ", " +
                   ch::double_array_sql(ch::coarse_probabilities()) + ", " + std::to_string(kCutAccuracy) + ")");
}

}  // namespace

FirstPass first_pass(const Inputs& in) {
    Value both = period_frame(in, 0).attr("union")(period_frame(in, 1));
    both = with_order_keys(in, both, {"rand(17) < 0.0625D AS pick"});

    std::vector<double> deciles;
    for (int64_t i = 1; i < in.bins; ++i) deciles.push_back(double(i) / double(in.bins));
    std::string decile_sql = deciles.empty() ? "" : ch::double_array_sql(deciles);
    std::vector<std::string> aggs = {"count_if(s = 0)", "count_if(s = 1)"};
    for (size_t i = 0; i < in.features.size(); ++i) {
        const Feature& f = in.features[i];
        std::string keep = present_sql(f, slot_name("x", i));
        aggs.push_back("count_if(s = 0 AND NOT " + keep + ")");
        aggs.push_back("count_if(s = 1 AND NOT " + keep + ")");
        if (f.continuous()) first_pass_aggregates(f, i, decile_sql, aggs);
    }
    RowReader row{Value(select_sql(both, aggs).attr("collect")())[0]};

    FirstPass first;
    for (size_t p = 0; p < 2; ++p) first.rows[p] = spark::count_from(row.take(), "rows of a period");
    for (size_t p = 0; p < 2; ++p)
        if (first.rows[p] == 0) rt::raise(rt::value_error(), rt::cat({"the ", in.names[p], " has no rows"}));
    for (const Feature& f : in.features) {
        Summary sum;
        for (size_t p = 0; p < 2; ++p) {
            sum.missing[p] = spark::count_from(row.take(), "missing values of a feature");
            sum.present[p] = first.rows[p] - sum.missing[p];
            if (sum.present[p] < 0) rt::raise(PyExc_RuntimeError, "more missing values than rows");
        }
        if (f.continuous()) {
            Value low = row.take(), high = row.take();
            Value deciles_found = (!f.breakpoints && !deciles.empty()) ? row.take() : Value();
            if (f.breakpoints) {
                for (py::handle e : *f.breakpoints) sum.edges.push_back(spark::double_from(e, "breakpoint"));
            } else {
                sum.edges = default_edges(low, high, deciles_found);
            }
            Value kmin = row.take(), kmax = row.take();
            sum.cuts = row.take();
            if (!kmin.is_none()) sum.kmin = spark::double_from(kmin, "smallest order key");
            if (!kmax.is_none()) sum.kmax = spark::double_from(kmax, "largest order key");
        }
        for (size_t p = 0; p < 2; ++p)
            if (sum.present[p] == 0)
                rt::raise(rt::value_error(),
                          rt::cat({"feature ", rt::repr(f.name), " has no values in the ", in.names[p],
                                   f.continuous() ? " (only nulls and NaN)" : " (only nulls)"}));
        first.features.push_back(sum);
    }
    return first;
}

namespace {

// The histogram of one continuous feature: its edges, and in each period the
// domain and thresholds that decide each value's bucket exactly as the histogram
// handler does.
struct Binning {
    ch::Edges edges;
    std::vector<ch::Domain> domains;
    std::vector<ch::Thresholds> thresholds;
};

// One period with the histogram bucket b<i> of every feature. A bucket whose
// thresholds have no exact SQL text (decimals) stays a Column object; those are
// added in one select.
Value with_buckets(const Inputs& in, const Value& frame, const std::vector<std::optional<Binning>>& binning,
                   size_t period) {
    std::vector<std::string> texts = {"*"};
    py::list columns;
    for (size_t i = 0; i < in.features.size(); ++i) {
        std::string b = slot_name("b", i);
        const std::optional<Binning>& bins = binning[i];
        if (!bins) {
            texts.push_back(as("CAST(NULL AS INT)", b));
            continue;
        }
        const ch::Domain& domain = bins->domains[period];
        const ch::Thresholds& thresholds = bins->thresholds[period];
        if (std::optional<std::string> bucket = ch::bucket_sql(domain, thresholds, slot_name("h", i)))
            texts.push_back(as(*bucket, b));
        else
            columns.append(ch::bucket_column(domain, thresholds).attr("alias")(b));
    }
    Value selected = select_sql(frame, texts);
    return rt::len(columns) == 0 ? selected : Value(selected.attr("select")("*", *columns));
}

// The coarse part c<i> first, so that the range r<i> of each value looks it up once.
Value with_ranges(const Inputs& in, const FirstPass& first, const Value& frame, int fine) {
    std::vector<std::string> coarse = {"*"}, ranges = {"*"};
    for (size_t i = 0; i < in.features.size(); ++i) {
        if (!in.features[i].continuous()) continue;
        const Summary& sum = first.features[i];
        ch::RangeBounds bounds = ch::range_bounds(sum.kmin, sum.kmax, sum.cuts);
        std::string k = slot_name("k", i), c = slot_name("c", i);
        coarse.push_back(as(ch::coarse_sql(bounds.cuts, k), c));
        ranges.push_back(as(ch::range_sql(bounds.lo, bounds.width, fine, k, c), slot_name("r", i)));
    }
    return select_sql(select_sql(frame, coarse), ranges);
}

// Feature i as one struct of the unpivot. The value goes into the slot of its type;
// the other slots hold a bare NULL, which array() widens to the slot's type.
std::string feature_struct(const Feature& f, size_t i, const Inputs& in) {
    std::string x = slot_name("x", i);
    std::vector<std::string> fields = {as(std::to_string(i), "f"),
                                       as(f.continuous() ? slot_name("r", i) : "CAST(NULL AS BIGINT)", "r"),
                                       as(slot_name("b", i), "b"), as(present_sql(f, x), "keep")};
    for (size_t j = 0; j < in.continuous_slots.size(); ++j)
        fields.push_back(as(f.continuous() && f.value_slot == j ? x : "NULL", slot_name("v", j)));
    for (size_t j = 0; j < in.categorical_slots.size(); ++j)
        fields.push_back(as(!f.continuous() && f.value_slot == j ? x : "NULL", slot_name("u", j)));
    return "struct(" + joined(fields) + ")";
}

// The long rows: one per present value of every feature, with the feature's index
// f, the period s, the value range r and histogram bucket b of a continuous value,
// and the value itself in the typed column of its type (v<j> continuous, u<j>
// categorical).
Value long_rows(const Inputs& in, const FirstPass& first, const std::array<Value, 2>& period_frames,
                const std::vector<std::optional<Binning>>& binning, int fine) {
    Value both =
        with_buckets(in, period_frames[0], binning, 0).attr("union")(with_buckets(in, period_frames[1], binning, 1));
    both = with_ranges(in, first, with_order_keys(in, both), fine);
    std::vector<std::string> structs;
    for (size_t i = 0; i < in.features.size(); ++i) structs.push_back(feature_struct(in.features[i], i, in));
    return select_sql(both, {"s", "inline(array(" + joined(structs) + "))"}).attr("where")("keep").attr("drop")("keep");
}

py::list slot_columns(const char* prefix, size_t n) {
    py::list names;
    for (size_t j = 0; j < n; ++j) names.append(py::str(slot_name(prefix, j)));
    return names;
}

// A candidate range with the rows of both samples before it, and the feature's
// values in each sample.
struct CandidateRow {
    int64_t feature, range, before1, before2, n1, n2;
};

// The candidates as JSON text, handed to Spark as one string literal: a frame of
// any size in one plan node (a literal per number would grow the plan with them).
std::string candidates_json(const std::vector<CandidateRow>& rows) {
    std::string text = "[";
    for (size_t i = 0; i < rows.size(); ++i) {
        const CandidateRow& c = rows[i];
        text += (i ? ",{" : "{") + std::string("\"f\":") + std::to_string(c.feature) +
                ",\"r\":" + std::to_string(c.range) + ",\"o1\":" + std::to_string(c.before1) +
                ",\"o2\":" + std::to_string(c.before2) + ",\"n1\":" + std::to_string(c.n1) +
                ",\"n2\":" + std::to_string(c.n2) + "}";
    }
    return text + "]";
}

// One byte per (feature, range), 1 for a candidate: a binary literal whose byte
// at f * ranges_per_feature + r says in O(1) whether a long row is visited.
Value candidate_flags(const std::vector<CandidateRow>& rows, size_t features, int64_t ranges_per_feature) {
    if (features > size_t(std::numeric_limits<int32_t>::max() / ranges_per_feature))
        rt::raise(rt::value_error(), "too many features for one drift calculation");
    std::string flags(features * size_t(ranges_per_feature), '\0');
    for (const CandidateRow& c : rows) {
        if (c.range < 0 || c.range >= ranges_per_feature || c.feature < 0 || size_t(c.feature) >= features)
            rt::raise(PyExc_RuntimeError, "candidate value range out of bounds");
        flags[size_t(c.feature) * size_t(ranges_per_feature) + size_t(c.range)] = '\1';
    }
    return lit(py::bytes(flags));
}

// Largest gap inside each candidate range of every feature, value by value. The
// rows of candidate ranges (looked up in a byte per range) meet one marker row per
// candidate that carries its offsets and sample sizes; together they are clustered
// once by (feature, range), counted per value, summed in a window partitioned by
// (feature, range), and the largest gap per range comes back. The count per value,
// the windows and the maximum all keep that clustering. No join: joining a
// driver-made frame costs a Spark job of its own to broadcast it.
py::list gaps_within(const Inputs& in, const Value& long_frame, const std::vector<CandidateRow>& rows,
                     int64_t ranges_per_feature) {
    Value count_if = spark::F("count_if"), sum = spark::F("sum"), F_max = spark::F("max");
    Value s = col("s");
    py::list values = slot_columns("v", in.continuous_slots.size());
    py::list null_values = typed_nulls(in.continuous_slots, "v");

    Value slot = Value(col("f").attr("cast")("long")) * lit(ranges_per_feature) + col("r") + 1;
    Value flag = spark::F("substr")(candidate_flags(rows, in.features.size(), ranges_per_feature),
                                    slot.attr("cast")("int"), lit(1));
    Value members = long_frame.attr("where")(Value(col("r").attr("isNotNull")()) & (flag == lit(py::bytes("\1", 1))))
                        .attr("select")(col("f"), col("r"), s, *values, null_of("long").attr("alias")("o1"),
                                        null_of("long").attr("alias")("o2"), null_of("double").attr("alias")("n1"),
                                        null_of("double").attr("alias")("n2"));
    const char* schema = "array<struct<f:int,r:bigint,o1:bigint,o2:bigint,n1:bigint,n2:bigint>>";
    Value table = spark::F("from_json")(lit(candidates_json(rows)), schema);
    Value markers = in.frames[0].attr("sparkSession").attr("range")(1).attr("select")(spark::F("inline")(table));
    markers = markers.attr("select")(col("f"), col("r"), lit(2).attr("alias")("s"), *null_values, col("o1"), col("o2"),
                                     col("n1").attr("cast")("double").attr("alias")("n1"),
                                     col("n2").attr("cast")("double").attr("alias")("n2"));

    Value Window = rt::import("pyspark.sql.window").attr("Window");
    Value range = Window.attr("partitionBy")("f", "r");
    // The marker's values are all null and sort first; it adds no rows.
    Value running = range.attr("orderBy")(*values).attr("rowsBetween")(Window.attr("unboundedPreceding"),
                                                                       Window.attr("currentRow"));
    auto of_range = [&](const char* name) { return Value(F_max(name)).attr("over")(range); };
    Value cum1 = Value(sum("c1").attr("over")(running)) + of_range("o1");
    Value cum2 = Value(sum("c2").attr("over")(running)) + of_range("o2");
    Value gap = cum1.attr("cast")("double") / of_range("n1") - cum2.attr("cast")("double") / of_range("n2");
    py::list keys = py::list(py::make_tuple("f", "r"));
    for (py::handle v : values) keys.append(v);
    return members.attr("unionByName")(markers)
        .attr("repartition")("f", "r")
        .attr("groupBy")(*keys)
        .attr("agg")(count_if(s == 0).attr("alias")("c1"), count_if(s == 1).attr("alias")("c2"),
                     F_max("o1").attr("alias")("o1"), F_max("o2").attr("alias")("o2"), F_max("n1").attr("alias")("n1"),
                     F_max("n2").attr("alias")("n2"))
        .attr("select")("f", "r", spark::F("abs")(gap).attr("alias")("d"))
        .attr("groupBy")("f", "r")
        .attr("agg")(F_max("d"))
        .attr("collect")();
}

}  // namespace

std::vector<Counts> count_passes(const Inputs& in, const FirstPass& first) {
    size_t n = in.features.size();
    std::vector<std::optional<Binning>> binning(n);
    size_t continuous = 0;
    for (size_t i = 0; i < n; ++i) {
        const Feature& f = in.features[i];
        if (!f.continuous()) continue;
        ++continuous;
        const Summary& summary = first.features[i];
        const std::vector<double>& edges = summary.edges;
        if (edges.size() < 2) continue;
        Binning b{ch::check_edges(floats(edges)), {}, {}};
        for (size_t p = 0; p < 2; ++p) {
            std::optional<ch::Domain> d = ch::domain_of_type(binned_type(f.types[p]), col(slot_name("h", i)), f.name);
            if (!d) rt::raise(rt::type_error(), rt::cat({"feature ", rt::repr(f.name), " cannot be binned"}));
            // Thresholds depend on the type only: one search serves both periods of one type.
            bool same_type = p == 1 && rt::truthy(rt::eq(f.types[0], f.types[1]));
            b.thresholds.push_back(same_type ? b.thresholds[0] : ch::thresholds_for(*d, b.edges));
            b.domains.push_back(*d);
        }
        binning[i] = std::move(b);
    }
    int64_t fine = kRangeRowBudget / (int64_t(ch::kCoarse) * int64_t(std::max<size_t>(continuous, 1)));
    fine = std::clamp<int64_t>(fine, 1, ch::kFine);

    std::array<Value, 2> periods = {period_frame(in, 0), period_frame(in, 1)};
    Value long_frame = long_rows(in, first, periods, binning, int(fine));
    py::list keys = py::list(py::make_tuple("f", "r", "b"));
    size_t first_value = 3;
    for (py::handle u : slot_columns("u", in.categorical_slots.size())) keys.append(u);
    std::vector<std::string> one_value;
    for (size_t j = 0; j < in.continuous_slots.size(); ++j) {
        std::string v = slot_name("v", j);
        one_value.push_back("min(" + v + ") = max(" + v + ")");
    }
    if (one_value.empty()) one_value.push_back("false");
    Value expr = spark::F("expr");
    py::list rows =
        long_frame.attr("groupBy")(*keys)
            .attr("agg")(expr("count_if(s = 0)"), expr("count_if(s = 1)"), expr("coalesce(" + joined(one_value) + ")"))
            .attr("collect")();

    std::vector<Counts> counts(n);
    std::vector<std::map<int64_t, ch::Range>> ranges(n);
    std::vector<std::set<int64_t>> range_seen(n);
    std::vector<std::array<int64_t, 2>> failed(n, {0, 0});
    for (size_t i = 0; i < n; ++i) {
        const std::optional<Binning>& bins = binning[i];
        if (!bins) continue;
        Counts& feature = counts[i];
        for (auto& b : feature.buckets) b.assign(size_t(bins->edges.n - 1), 0);
    }
    size_t count_at = first_value + in.categorical_slots.size();
    for (py::handle row : rows) {
        size_t i = spark::index_from(row[py::int_(0)], n, "feature of a counted row");
        const Feature& f = in.features[i];
        std::array<int64_t, 2> c = {spark::count_from(row[py::int_(count_at)], "expected rows of a group"),
                                    spark::count_from(row[py::int_(count_at + 1)], "new rows of a group")};
        if (!f.continuous()) {
            Value label = row[py::int_(first_value + f.value_slot)];
            counts[i].categories.emplace_back(label, c[0], c[1]);
            continue;
        }
        int64_t r = spark::int_from(row[py::int_(1)], "value range");
        std::map<int64_t, ch::Range>& feature_ranges = ranges[i];
        ch::Range& range = feature_ranges[r];
        // A range split over two buckets holds two values at least.
        range.one_value = range_seen[i].insert(r).second && rt::truthy(row[py::int_(count_at + 2)]);
        spark::add_count(range.t1, c[0], "expected rows of a range");
        spark::add_count(range.t2, c[1], "new rows of a range");
        rt::object b = row[py::int_(2)];
        const std::optional<Binning>& bins = binning[i];
        if (b.is_none() || !bins) continue;  // outside the edges: in no bin
        int64_t bucket = spark::int_from(b, "histogram bucket");
        for (size_t p = 0; p < 2; ++p) {
            // -1 and n - 1 mark values the bucket assignment fails on.
            if (bucket == -1 || bucket == bins->edges.n - 1)
                spark::add_count(failed[i][p], c[p], "failed rows");
            else
                spark::add_count(counts[i].buckets[p][spark::index_from(b, counts[i].buckets[p].size(), "bucket")],
                                 c[p], "rows of a bucket");
        }
    }
    for (size_t i = 0; i < n; ++i) {
        const std::optional<Binning>& bins = binning[i];
        if (!bins) continue;  // only binned features count failed rows
        for (size_t p = 0; p < 2; ++p)
            if (failed[i][p] > 0) ch::raise_failure(bins->domains[p], bins->edges, bins->thresholds[p]);
    }

    std::vector<CandidateRow> candidates;
    for (size_t i = 0; i < n; ++i) {
        if (!in.features[i].continuous()) continue;
        const Summary& sum = first.features[i];
        ch::EndGaps gaps = ch::end_gaps(ranges[i], sum.present[0], sum.present[1]);
        counts[i].ks = gaps.best;
        for (const ch::Candidate& c : gaps.candidates)
            candidates.push_back({int64_t(i), c.range, c.before1, c.before2, sum.present[0], sum.present[1]});
    }
    if (!candidates.empty())
        for (py::handle row : gaps_within(in, long_frame, candidates, int64_t(ch::kCoarse) * fine)) {
            size_t i = spark::index_from(row[py::int_(0)], n, "feature of a candidate range");
            Counts& feature = counts[i];
            if (!feature.ks) rt::raise(PyExc_RuntimeError, "a candidate range of a categorical feature");
            double gap = spark::double_from(row[py::int_(2)], "largest gap in a range");
            feature.ks = std::max(*feature.ks, gap);
        }
    return counts;
}

}  // namespace emberkit::drift
