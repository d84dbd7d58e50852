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

// SQL text true where any one of `names` (quoted) is null. One flat greatest() over
// the null tests: an OR of many terms ends up nested once per column, and planning
// or serialising that tree overflows the JVM's stack on wide tables.
std::string any_null_sql(const std::vector<std::string>& names) {
    if (names.size() == 1) return "(" + names[0] + " IS NULL)";
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i] + " IS NULL";
    return "greatest(" + text + ")";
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

std::vector<std::string> quoted_names(py::handle names) {
    std::vector<std::string> quoted;
    for (py::handle name : names) quoted.push_back(spark::quoted(name));
    return quoted;
}

// `names` quoted for a query that spark.sql formats.
std::vector<std::string> query_names(py::handle names) {
    std::vector<std::string> quoted;
    for (py::handle name : names) quoted.push_back(escape_braces(spark::quoted(name)));
    return quoted;
}

// A name for an internal column of `df`, quoted: no column of `df` has it.
std::string quoted_unused(py::handle df, const std::string& base) { return spark::quote_name(unused_name(df, base)); }

// Whether Spark's hash of a value of this type is equal wherever grouping finds two
// values equal. Floats qualify (the hash folds -0.0 into 0.0 and every NaN into one),
// strings only in the binary collation: others group 'a' with 'A' or ignore trailing
// spaces, which the hash does not.
bool hashes_as_grouped(py::handle data_type) {
    switch (spark::kind_of(data_type)) {
    case spark::TypeKind::string:
        return py::str(py::getattr(data_type, "collation", py::str("UTF8_BINARY"))).cast<std::string>() ==
               "UTF8_BINARY";
    case spark::TypeKind::array:
        return hashes_as_grouped(data_type.attr("elementType"));
    case spark::TypeKind::map:
        return hashes_as_grouped(data_type.attr("keyType")) && hashes_as_grouped(data_type.attr("valueType"));
    case spark::TypeKind::structure: {
        py::list fields = rt::to_list(data_type.attr("fields"));
        for (py::handle field : fields)
            if (!hashes_as_grouped(field.attr("dataType"))) return false;
        return true;
    }
    default:
        return true;
    }
}

// The names of `subset` (quoted) whose values the hash may narrow by. A name that is
// no column stays in, so that Spark reports it as it would anywhere else.
std::vector<std::string> hashable_names(py::handle df, py::handle subset) {
    py::set unhashable;
    py::object schema = df.attr("schema");
    py::list fields = rt::to_list(schema.attr("fields"));
    for (py::handle field : fields)
        if (!hashes_as_grouped(field.attr("dataType"))) unhashable.add(field.attr("name"));
    py::list hashable;
    for (py::handle name : subset)
        if (!rt::contains(unhashable, name)) hashable.append(name);
    return query_names(hashable);
}

// The rows of `df` whose `subset` values equal another row's under Spark's grouping
// equality (null never matches, NaN matches NaN, -0.0 matches 0.0), the rows of a
// group adjacent, in one SQL text: one shuffle, of the rows by a 64-bit hash of their
// subset values. Grouping by the hash alone narrows the rows to candidates cheaply
// whatever the width (a window partitioned by thousands of columns sorts and compares
// every row by all of them); the candidates are then grouped by the hash and every
// subset value, within the hash's partitions, so that a collision never joins two
// different rows. A row with a null gets no hash and count() skips it, so no filter
// over every column is needed: such a filter becomes a constraint that planning
// copies once per projected column.
Value duplicated_rows(const Value& df, py::handle subset) {
    std::vector<std::string> subset_columns = query_names(subset);
    std::vector<std::string> hashed = hashable_names(df, subset);
    std::string hash = quoted_unused(df, "duplicate_hash");
    std::string in_hash = quoted_unused(df, "rows_with_hash");
    std::string in_group = quoted_unused(df, "rows_in_group");
    std::string hash_value = hashed.empty() ? "0L" : "xxhash64(" + spark::joined(hashed) + ")";
    std::string exact_group = hash + ", " + spark::joined(subset_columns);
    std::string hashed_rows = "SELECT *, CASE WHEN " + any_null_sql(subset_columns) + " THEN NULL ELSE " + hash_value +
                              " END AS " + hash + " FROM {rows}";
    std::string candidates =
        "SELECT *, count(" + hash + ") OVER (PARTITION BY " + hash + ") AS " + in_hash + " FROM (" + hashed_rows + ")";
    std::string groups = "SELECT *, count(1) OVER (PARTITION BY " + exact_group + ") AS " + in_group + " FROM (" +
                         candidates + ") WHERE " + in_hash + " > 1";
    std::string query = "SELECT * FROM (" + groups + ") WHERE " + in_group + " > 1 SORT BY " + exact_group;
    return df.attr("sparkSession").attr("sql")(query, py::arg("rows") = df);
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
    Value rows = duplicated_rows(self.attr("all_features"), subset);
    Value d = with_record_key(c.module, spark::select_sql(rows, quoted_names(all_feature_names)), key_names,
                              "duplicate_record_id");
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
