// Integrity checks: rows that break an ordering, duplicate rows and missing ids, each
// reported with a key that names the record.
#include "emberkit/datasets/base_spark_dataset/methods.h"
#include "emberkit/spark.h"

#include <string>
#include <vector>

namespace emberkit::base_spark_dataset {

namespace {

// A name as plain text inside a format_string format: % would start a directive.
std::string escape_format(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        escaped += c;
        if (c == '%') escaped += '%';
    }
    return escaped;
}

// A name no column of `df` has, made of `base` and leading underscores.
std::string unused_name(py::handle df, const std::string& base) {
    py::set taken = rt::to_set(df.attr("columns"));
    std::string name = base;
    while (rt::contains(taken, py::str(name))) name = "_" + name;
    return name;
}

// `df` with the record key in column `key`: "name=value" for each key column, joined
// by "|", built in Spark; null without key columns. Values are cast to text first, so
// that dates and timestamps read as such rather than as Spark's internal day and
// microsecond counts. The format holds the caller's names, so it reaches Spark as a
// typed literal in a column of its own, never inside SQL text; the key itself is one
// expression of SQL text, one call to the JVM however many key columns there are.
Value with_record_key(const Module& mod, const Value& df, py::handle key_names, const char* key) {
    py::list names = rt::to_list(key_names);
    if (names.empty()) return df.attr("withColumn")(key, spark::lit(Value()).attr("cast")(mod["StringType"]()));
    std::string format;
    std::vector<std::string> values;
    for (py::handle name : names) {
        if (!format.empty()) format += "|";
        format += escape_format(py::str(name).cast<std::string>()) + "=%s";
        values.push_back("CAST(" + spark::quoted(name) + " AS STRING)");
    }
    std::string format_column = unused_name(df, "key_format");
    std::string text = "format_string(" + spark::quote_name(format_column) + ", " + spark::joined(values) + ")";
    return df.attr("withColumn")(format_column, spark::lit(format))
        .attr("withColumn")(key, spark::F("expr")(text))
        .attr("drop")(format_column);
}

py::list sorted_without(py::handle names, py::handle excluded) {
    return rt::builtin("sorted")(rt::to_list(set_of(names) - set_of(excluded)));
}

void check_ids(py::handle ids, py::handle id_feature_names, py::list* include_columns) {
    for (py::handle aid : ids) {
        if (!in(aid, id_feature_names)) rt::raise(rt::value_error(), rt::cat({aid, " is not a valid id feature."}));
        if (include_columns) include_columns->append(aid);
    }
}

// The ids to report rows by: those given, or every id feature.
Value ids_or_all(const Value& self, const Value& ids) {
    return ids.is_none() ? Value(self.attr("id_feature_names")) : ids;
}

object offending_rows(py::handle d) { return d.attr("toPandas")().attr("iterrows")(); }

}  // namespace

object check_column_ordering_violations(const Call& c) {
    const Value& self = c["self"];
    const Value& gt_feature = c["gt_feature"];
    const Value& lt_feature = c["lt_feature"];
    for (const Value& feature : {gt_feature, lt_feature})
        if (!in(feature, self.attr("all_feature_names")) && feature != self.attr("target_name"))
            rt::raise(rt::value_error(), rt::cat({"Feature or target ", feature, " does not exist."}));
    py::list include_columns;
    include_columns.append("order_violation_id");
    include_columns.append(lt_feature);
    include_columns.append(gt_feature);
    Value ids = ids_or_all(self, c["ids"]);
    check_ids(ids, self.attr("id_feature_names"), &include_columns);
    Value key_names =
        ids ? ids : Value(sorted_without(self.attr("all_feature_names"), py::make_tuple(lt_feature, gt_feature)));
    Value violations = self.attr("_all_data").attr("where")(spark::column(lt_feature) > spark::column(gt_feature));
    Value d = with_record_key(c.module, violations, key_names, "order_violation_id")
                  .attr("select")(spark::columns(include_columns));
    return offending_rows(d);
}

namespace {

// SQL text true where every one of `names` (quoted) holds a value. One flat
// greatest() over the null tests: an AND of many terms, whether chained Column
// objects or parsed text, ends up nested once per column after optimisation, and
// planning or serialising that tree overflows the JVM's stack on wide tables.
std::string all_present_sql(const std::vector<std::string>& names) {
    if (names.size() == 1) return "(" + names[0] + " IS NOT NULL)";
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i] + " IS NULL";
    return "(NOT greatest(" + text + "))";
}

// `text` as plain text of a query that spark.sql formats: braces doubled.
std::string escape_braces(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        escaped += c;
        if (c == '{' || c == '}') escaped += c;
    }
    return escaped;
}

// df.sortWithinPartitions(*columns), with the columns as SQL text, in one call. The
// query is formatted to reach `df`, so braces in names are escaped.
Value sorted_within_partitions(const Value& df, const std::vector<std::string>& columns) {
    return df.attr("sparkSession")
        .attr("sql")("SELECT * FROM {rows} SORT BY " + escape_braces(spark::joined(columns)), py::arg("rows") = df);
}

std::vector<std::string> quoted_names(py::handle names) {
    std::vector<std::string> quoted;
    for (py::handle name : names) quoted.push_back(spark::quoted(name));
    return quoted;
}

}  // namespace

object check_duplicate_row_violations(const Call& c) {
    const Value& self = c["self"];
    Value ids = ids_or_all(self, c["ids"]);
    check_ids(ids, self.attr("id_feature_names"), nullptr);
    Value all_feature_names = self.attr("all_feature_names");
    Value subset = c.is_none("duplicate_features_subset") ? Value(rt::to_tuple(set_of(all_feature_names) - set_of(ids)))
                                                          : Value(rt::to_tuple(set_of(c["duplicate_features_subset"])));
    if (rt::len(subset) == 0) rt::raise(rt::value_error(), "No features to compare for duplicate rows.");
    Value key_names = ids ? ids : Value(sorted_without(all_feature_names, subset));
    std::vector<std::string> subset_columns = quoted_names(subset);

    // A group of rows equal on the subset, counted by a window partitioned on it: one
    // shuffle, where a join with the grouped counts would need two. A null in the subset
    // never matches (as in an inner join on those columns), so such rows are no group.
    std::string group_size = "count(1) OVER (PARTITION BY " + spark::joined(subset_columns) + ")";
    Value all_features = self.attr("all_features");
    // The flag gets a name no feature has, so that it cannot replace one.
    std::string flag = "is_duplicate";
    while (in(py::str(flag), all_features.attr("columns"))) flag = "_" + flag;
    std::string quoted_flag = spark::quote_name(flag);
    Value flagged = spark::select_sql(all_features.attr("where")(all_present_sql(subset_columns)),
                                      {"*", spark::as("CAST(" + group_size + " > 1 AS INT)", quoted_flag)})
                        .attr("where")(quoted_flag + " > 0");
    // The partitioning sorts each partition by the subset, so the rows of a group come
    // out adjacent; the explicit sort states that and costs nothing more.
    Value d = with_record_key(
        c.module, spark::select_sql(sorted_within_partitions(flagged, subset_columns), quoted_names(all_feature_names)),
        key_names, "duplicate_record_id");
    return offending_rows(d);
}

object check_missing_ids(const Call& c) {
    const Value& self = c["self"];
    const Value& id_feature = c["id_feature"];
    Value primary_ids = c["primary_ids"];
    if (primary_ids.is_none())
        primary_ids = rt::to_list(set_of(self.attr("id_feature_names")) - set_of(py::make_tuple(id_feature)));
    Value key_names =
        primary_ids ? primary_ids : Value(sorted_without(self.attr("all_feature_names"), py::make_tuple(id_feature)));
    Value d =
        with_record_key(c.module, self.attr("all_features").attr("filter")(spark::column(id_feature).attr("isNull")()),
                        key_names, "missing_record_id");
    return offending_rows(d);
}

}  // namespace emberkit::base_spark_dataset
