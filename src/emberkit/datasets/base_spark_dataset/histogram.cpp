// The histogram of one feature: counts per value, or per bucket of a numeric feature.
#include "emberkit/datasets/base_spark_dataset/methods.h"
#include "emberkit/spark.h"

namespace emberkit::base_spark_dataset {

namespace {

// Runs `body` with `df` cached, and releases it whatever happens.
template <typename Body>
Value with_cached(py::handle df, Body body) {
    Value cached = df.attr("cache")();
    try {
        Value result = body(cached);
        cached.attr("unpersist")();
        return result;
    } catch (...) {
        cached.attr("unpersist")();
        throw;
    }
}

// One row per value with its count, most frequent first.
Value categorical_histogram(py::handle feature_df, py::handle feature_name) {
    // Positional names: a feature called "count" must not clash with the counts.
    Value binned_data = feature_df.attr("groupBy")(spark::column(feature_name))
                            .attr("count")()
                            .attr("toDF")("value", "count")
                            .attr("toPandas")()
                            .attr("sort_values")("count", py::arg("ascending") = false, py::arg("kind") = "stable");
    py::list values;
    py::list counts;
    Value pairs = binned_data.attr("iterrows")();
    for (py::handle pair : pairs) {
        Value row = Value(pair)[1];
        values.append(rt::str(row["value"]));
        counts.append(row["count"]);
    }
    return py::make_tuple(values, counts);
}

// The labels of the bins: their middles for a feature that encodes categories in a
// few integers, their left edges otherwise.
py::list bin_labels(const Value& edges, bool is_encoded) {
    Value round = rt::builtin("round");
    py::list labels;
    if (!is_encoded) {
        for (py::handle x : edges) labels.append(rt::str(round(x, 2)));
        return labels;
    }
    py::ssize_t n = rt::len(edges);
    for (py::ssize_t i = 0; i + 1 < n; ++i) {
        Value edge = edges[i];
        if (i == 0) {
            labels.append(rt::str(round(edge)));
        } else {
            Value width = edges[i + 1] - edge;
            labels.append(rt::str(round(edge + width / 2)));
        }
    }
    return labels;
}

Value numeric_histogram(const Module& mod, py::handle feature_df, py::handle feature_name, const Value& bins) {
    py::list unique_values;
    Value rows = feature_df.attr("distinct")().attr("limit")(101).attr("collect")();
    for (py::handle row : rows) unique_values.append(row[py::int_(0)]);
    // An empty column would ask for 0 bins, whose own error would hide the real cause.
    if (rt::len(unique_values) == 0)
        rt::raise(rt::type_error(), rt::cat({"column ", rt::repr(feature_name),
                                             " has no values to bucket (no rows, or only nulls and NaN), so it "
                                             "has no minimum and maximum"}));
    bool is_encoded = rt::len(unique_values) <= 100;
    if (is_encoded)
        for (py::handle x : unique_values)
            if (Value(x) != rt::builtin("int")(x)) {
                is_encoded = false;
                break;
            }
    Value bin_count = is_encoded ? Value(rt::len(unique_values)) : bins;
    Value histogram_data = mod["computeNumericHistogram"](feature_df, feature_name, bin_count);
    py::list result;
    result.append(bin_labels(histogram_data[0], is_encoded));
    result.append(histogram_data[1]);
    return result;
}

}  // namespace

object histogram(const Call& c) {
    const Value& feature_name = c["feature_name"];
    Value data = c["self"].attr("_all_data");
    Value columns = data.attr("columns");
    if (!in(feature_name, columns))
        rt::raise(rt::value_error(),
                  rt::cat({"No feature, protected feature or target ", feature_name, " in dataset."}));
    Value fields = data.attr("schema").attr("fields");
    Value data_type = fields[columns.attr("index")(feature_name)].attr("dataType");
    // na.drop() parses the name (a dot would mean a struct field): the same test, by column.
    Value feature_df =
        select_one(data, feature_name).attr("where")(spark::present(spark::column(feature_name), data_type));
    if (!spark::is_numeric(data_type)) return categorical_histogram(feature_df, feature_name);
    // Three passes (distinct values, extremes, buckets) read the one column from the cache.
    return with_cached(feature_df,
                       [&](py::handle cached) { return numeric_histogram(c.module, cached, feature_name, c["bins"]); });
}

}  // namespace emberkit::base_spark_dataset
