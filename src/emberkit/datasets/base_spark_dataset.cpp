#include "emberkit/bodies.h"
#include "emberkit/datasets/datasets.h"
#include "emberkit/spark.h"

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace emberkit {
namespace {

using rt::Call;
using rt::FunctionDef;
using rt::Module;
using rt::object;
using rt::param;
using rt::Value;

// df.select(list_of_names): the named columns in list order (none for an empty list).
Value select_names(py::handle df, py::handle names) { return df.attr("select")(spark::columns(names)); }

// df.select(name): one column.
Value select_one(py::handle df, py::handle name) { return df.attr("select")(spark::column(name)); }

bool in(py::handle item, py::handle container) { return rt::contains(container, item); }

// set(x)
Value set_of(py::handle iterable) { return rt::to_set(iterable); }

// ---- construction ---------------------------------------------------------------

void check_roles_are_features(py::handle names, py::handle feature_names, const char* prefix, const char* suffix) {
    for (py::handle name : rt::to_set(names))
        if (!in(name, feature_names)) rt::raise(rt::value_error(), rt::cat({prefix, name, suffix}));
}

Value or_empty(const Value& names) { return names.is_none() ? Value(py::list()) : names; }

// The three splits; those left out become empty frames with the schema of the first
// one given.
std::array<Value, 3> splits_of(const Call& c) {
    std::array<Value, 3> splits = {c["training_data"], c["validation_data"], c["testing_data"]};
    const Value* given = nullptr;
    for (const Value& split : splits) {
        if (!split.is_none()) {
            given = &split;
            break;
        }
    }
    if (!given) rt::raise(rt::value_error(), "Expected training, validation or test data.");
    Value schema = given->attr("schema");

    Value session = c.module["SparkSession"].attr("getActiveSession")();
    if (session.is_none()) rt::raise(rt::exception(), "Unable to get active spark session.");

    // Lazy and job-free: an empty local relation with the schema of the given split.
    for (Value& split : splits)
        if (split.is_none()) split = session.attr("createDataFrame")(py::list(), py::arg("schema") = schema);
    return splits;
}

// The target column: the one named, or the last of the training data; every split has it.
Value target_name_of(const Call& c, const std::array<Value, 3>& splits) {
    Value target_name = c.is_none("target_name") ? Value(splits[0].attr("columns"))[-1] : c["target_name"];
    const std::array<const char*, 3> split_names = {"training", "validation", "test"};
    for (size_t i = 0; i < splits.size(); ++i)
        if (!in(target_name, splits[i].attr("columns")))
            rt::raise(rt::value_error(), rt::cat({target_name, " not in ", split_names[i], " data"}));
    return target_name;
}

// Every feature has one category, and the splits have the same columns.
void check_features(const Value& self) {
    Value specified_features = set_of(self.attr("_categorical_features")) | set_of(self.attr("_continuous_features")) |
                               set_of(self.attr("_id_features")) | set_of(self.attr("_date_features"));
    Value unspecified_features = set_of(self.attr("_feature_names")) - specified_features;
    if (unspecified_features)
        rt::raise(rt::value_error(), rt::cat({"Category of features ", unspecified_features, " not specified."}));

    Value training_columns = self.attr("_training_data").attr("columns");
    Value number_of_columns = rt::len(training_columns);
    if (rt::len(self.attr("_feature_names")) + 1 != rt::len(training_columns))
        rt::raise(rt::value_error(), rt::cat({"Expecting ", number_of_columns, " feature names but you provided ",
                                              Value(rt::len(self.attr("_feature_names"))), "."}));
    Value validation_columns = self.attr("_validation_data").attr("columns");
    if (validation_columns != training_columns)
        rt::raise(rt::value_error(),
                  rt::cat({"Expecting ", number_of_columns, " features in validationdata but you provided ",
                           Value(rt::len(validation_columns)), "."}));
    Value testing_columns = self.attr("_testing_data").attr("columns");
    if (testing_columns != training_columns)
        rt::raise(rt::value_error(),
                  rt::cat({"Expecting ", number_of_columns, " features in testdata but you provided ",
                           Value(rt::len(testing_columns)), "."}));
}

// The union of the splits, its features, and the features that are neither ids nor dates.
void set_combined_data(const Value& self) {
    Value all_data = self.attr("_training_data")
                         .attr("union")(self.attr("_validation_data"))
                         .attr("union")(self.attr("_testing_data"));
    self.attr("_all_data") = all_data;
    // drop() takes the name literally (no dot or backtick parsing).
    self.attr("_all_features") = all_data.attr("drop")(self.attr("_target_name"));

    Value id_list = self.attr("_id_features");
    Value date_feature_names = self.attr("date_feature_names");
    Value target = self.attr("_target_name");
    py::list non_id_date_features;
    for (py::handle x : self.attr("_feature_names"))
        if (!in(x, id_list) && !in(x, date_feature_names) && !(x == target)) non_id_date_features.append(x);
    self.attr("_non_id_date_features") = non_id_date_features;
}

object init(const Call& c) {
    const Value& self = c["self"];
    const Value& feature_names = c["feature_names"];
    if (feature_names.is_none()) rt::raise(rt::value_error(), "No feature names specified.");

    Value categorical_features = or_empty(c["categorical_features"]);
    Value continuous_features = or_empty(c["continuous_features"]);
    Value date_features = or_empty(c["date_features"]);
    Value id_features = or_empty(c["id_features"]);

    self.attr("_history") = or_empty(c["history"]);

    std::array<Value, 3> splits = splits_of(c);
    Value target_name = target_name_of(c, splits);

    check_roles_are_features(categorical_features, feature_names, "Categorical feature \"",
                             "\" not present in features.");
    check_roles_are_features(continuous_features, feature_names, "Continuous feature\" ",
                             "\" not present in features.");
    check_roles_are_features(date_features, feature_names, "Date feature\" ", "\" not present in features.");
    check_roles_are_features(id_features, feature_names, "ID feature\" ", "\" not present in features.");

    py::list features_cat_and_cont = rt::to_list(set_of(categorical_features) & set_of(continuous_features));
    if (!features_cat_and_cont.empty())
        rt::raise(rt::value_error(),
                  rt::cat({"Features ", features_cat_and_cont, " are bothcategorical and continuous."}));

    Value id_or_date = set_of(id_features) | set_of(date_features);
    py::list categorical = rt::to_list(set_of(categorical_features) - id_or_date);
    py::list continuous = rt::to_list(set_of(continuous_features) - id_or_date);

    self.attr("_training_data") = splits[0];
    self.attr("_validation_data") = splits[1];
    self.attr("_testing_data") = splits[2];
    self.attr("_feature_names") = rt::to_list(feature_names);
    self.attr("_categorical_features") = rt::to_list(categorical);
    self.attr("_continuous_features") = rt::to_list(continuous);
    self.attr("_date_features") = rt::to_list(date_features);
    self.attr("_id_features") = rt::to_list(id_features);
    self.attr("_target_categorical") = c["target_categorical"];
    self.attr("_target_name") = target_name;
    Value id = rt::str(c.module["uuid"].attr("uuid4")());
    self.attr("_id") = id;
    self.attr("name") = c.is_none("name") ? id : c["name"];
    self.attr("_overall_checksum") = py::str("");
    self.attr("_checksum") = py::dict();

    check_features(self);
    set_combined_data(self);
    return py::none();
}

// ---- feature categories ---------------------------------------------------------

// Reassigns one of the two plain categories to `value` and gives every other plain
// feature the other category.
void set_category(const Call& c, const char* chosen_field, const char* other_field) {
    const Value& self = c["self"];
    Value new_set = set_of(c["value"]);
    Value restricted = set_of(self.attr("get_restricted_features")());
    Value feature_set = set_of(self.attr("_feature_names"));
    Value all_features_and_target = feature_set | restricted;
    if (!(new_set <= all_features_and_target))
        rt::raise(rt::value_error(), rt::cat({"Feature(s) ", new_set - feature_set, " not in dataset features."}));
    new_set = new_set - set_of(self.attr("get_restricted_features")());
    py::setattr(self, chosen_field, rt::to_list(new_set));
    Value rest = set_of(self.attr("_feature_names")) - new_set - set_of(self.attr("_id_features")) -
                 set_of(self.attr("_date_features"));
    py::setattr(self, other_field, rt::to_list(rest));
    py::list others;
    others.append(self.attr("_id_features"));
    others.append(self.attr("_date_features"));
    c.module["ensure_mutual_exclusion"](self.attr(chosen_field), others);
}

// The entries of _feature_names, in order, outside every list of `excluded`.
object names_excluding(const Value& self, std::vector<Value> excluded) {
    excluded.push_back(self.attr("get_restricted_features")());
    py::list result;
    for (py::handle x : self.attr("_feature_names")) {
        bool keep = true;
        for (const Value& group : excluded) keep = keep && !in(x, group);
        if (keep) result.append(x);
    }
    return rt::to_tuple(result);
}

std::string returns_doc(const std::string& first_line, const std::string& type) {
    return first_line + "\n\n        Returns:\n            " + type + "\n        ";
}

std::string feature_doc(const std::string& first_line, const std::string& data) {
    return first_line +
           "\n\n        Args:\n            name (str): name of the feature\n\n        Returns:\n"
           "            DataFrame: " +
           data + " of the feature\n        ";
}

// ---- profiling and statistics ---------------------------------------------------

Value data_type_of(py::handle df, py::handle name) { return Value(df.attr("schema"))[name].attr("dataType"); }

// True where dropna() would drop the value: null, or NaN in a float or double column.
Value is_missing(py::handle name, py::handle data_type) {
    Value c = spark::column(name);
    Value missing = c.attr("isNull")();
    if (spark::is_float(data_type)) missing = missing | spark::F("isnan")(c);
    return missing;
}

// `observe` adds named aggregates to a frame's plan; the next action's pass over the
// rows fills them in without a shuffle or a job of its own.
struct Observed {
    Value frame;
    Value observation;
};

Observed observe(py::handle df, const py::list& aggregates) {
    Value observation = rt::import("pyspark.sql").attr("Observation")();
    return {df.attr("observe")(observation, *aggregates), observation};
}

// count(lit(1)) named `name`: the number of rows.
Value row_count(const char* name) { return spark::F("count")(spark::F("lit")(1)).attr("alias")(name); }

// A null of the given Spark type.
Value typed_null(py::handle data_type) { return spark::F("lit")(py::none()).attr("cast")(data_type); }

// One row of nulls typed like `df`'s columns, in one partition of its own. Adaptive
// execution drops a plan below a shuffle whose output is empty, and with it the
// metrics observed there; a row that survives every filter keeps the shuffle fed.
Value null_row_like(py::handle df) {
    py::list nulls;
    Value fields = df.attr("schema").attr("fields");
    for (py::handle field : fields) nulls.append(typed_null(field.attr("dataType")).attr("alias")(field.attr("name")));
    return df.attr("sparkSession").attr("range")(1).attr("select")(nulls);
}

// A frame of one constant column: the rows of `df` with none of its data, for actions
// that only need the rows to flow (observed metrics, counts).
Value rows_only(py::handle df) { return df.attr("select")(spark::F("lit")(0).attr("alias")("_")); }

// Runs `df` to the end without collecting anything.
void run(py::handle df) { df.attr("write").attr("format")("noop").attr("mode")("overwrite").attr("save")(); }

// The value of one aggregate over `df`, as Spark's select(...).first() gives it, in one job.
Value single_aggregate(py::handle df, const Value& aggregate) {
    py::list aggregates;
    aggregates.append(aggregate.attr("alias")("value"));
    Observed observed = observe(df, aggregates);
    run(rows_only(observed.frame));
    return Value(observed.observation.attr("get"))["value"];
}

// How the minimum and maximum of a profiled column are reported.
enum class Extremes {
    none,      // NaN
    as_given,  // Spark's min and max
    epoch,     // seconds since the epoch, NaN without values
};

struct ProfileRequest {
    Value name;       // the feature as the profile names it
    Value atype;      // its FeatureType
    Value data_type;  // the Spark type of its column
    bool distinct;    // counts distinct values (every type but Continuous)
    Extremes extremes;
};

ProfileRequest profile_request(const Module& mod, const Value& name, const Value& atype, const Value& data_type) {
    Value feature_type = mod["FeatureType"];
    bool continuous = bool(atype == feature_type.attr("Continuous"));
    Extremes extremes = Extremes::none;
    if (continuous)
        extremes = Extremes::as_given;
    else if (atype == feature_type.attr("Date"))
        extremes = Extremes::epoch;
    return {name, atype, data_type, !continuous, extremes};
}

bool is_datetime_type(py::handle data_type) {
    Value types = rt::import("pyspark.sql.types");
    return rt::isinstance(
        data_type, py::make_tuple(types.attr("DateType"), types.attr("TimestampType"), types.attr("TimestampNTZType")));
}

// Spark's cast of a date (or a timestamp without zone) to a timestamp gives midnight
// of that day in the session time zone; its epoch microseconds are exact integers.
Value epoch_micros(const Value& aggregate) { return spark::F("unix_micros")(aggregate.attr("cast")("timestamp")); }

std::string metric(const char* what, size_t index) { return std::string(what) + "_" + std::to_string(index); }

// The observed aggregates of request `index`: its missing count, and its extremes.
void add_aggregates(const Module& mod, py::list& aggregates, const ProfileRequest& request, const Value& missing,
                    size_t index) {
    aggregates.append(spark::F("count")(spark::F("when")(missing, 1)).attr("alias")(metric("missing", index)));
    if (request.extremes == Extremes::none) return;
    Value c = spark::column(request.name);
    Value lo = mod["spark_min"](c);
    Value hi = mod["spark_max"](c);
    if (request.extremes == Extremes::epoch && is_datetime_type(request.data_type)) {
        lo = epoch_micros(lo);
        hi = epoch_micros(hi);
    }
    aggregates.append(lo.attr("alias")(metric("min", index)));
    aggregates.append(hi.attr("alias")(metric("max", index)));
}

Value nan() { return std::numeric_limits<double>::quiet_NaN(); }

Value epoch_seconds(const Value& value, py::handle data_type) {
    if (value.is_none()) return nan();
    // Exact like datetime.timestamp(): integral microseconds divided once.
    if (is_datetime_type(data_type)) return value / 1000000;
    return value.attr("timestamp")();
}

Value make_profile(const Module& mod, const ProfileRequest& request, const Value& metrics, size_t index,
                   const Value& distinct_count, const Value& num_samples) {
    Value min_val = nan();
    Value max_val = nan();
    Value num_cats = request.distinct ? distinct_count : num_samples;
    if (request.extremes != Extremes::none) {
        min_val = metrics[metric("min", index)];
        max_val = metrics[metric("max", index)];
        if (request.extremes == Extremes::epoch) {
            min_val = epoch_seconds(min_val, request.data_type);
            max_val = epoch_seconds(max_val, request.data_type);
        }
    }
    Value num_missings = metrics[metric("missing", index)];
    Value percentage_mising = num_missings / num_samples;
    return mod["FeatureDataProfile"](py::arg("feature") = request.name, py::arg("type") = request.atype,
                                     py::arg("minimum") = min_val, py::arg("maximum") = max_val,
                                     py::arg("distinct_values") = num_cats, py::arg("missing_values") = num_missings,
                                     py::arg("missing_values_percentage") = percentage_mising);
}

// True where dropna() would drop the row: any column missing. dropna() and
// drop_duplicates() look at every column of the frame.
Value row_missing(py::handle df) {
    std::optional<Value> any;
    Value fields = df.attr("schema").attr("fields");
    for (py::handle field : fields) {
        Value missing = is_missing(field.attr("name"), field.attr("dataType"));
        any = any ? (*any | missing) : missing;
    }
    return any ? *any : spark::F("lit")(false);
}

// One feature: its counts and extremes over `feature_vals`, the number of samples over
// the dataset's rows, in one job (two with the shuffle of a distinct count).
object get_feature_profile(const Call& c) {
    const Value& feature_vals = c["feature_vals"];
    const Value& feature = c["feature"];
    ProfileRequest request = profile_request(c.module, feature, c["atype"], data_type_of(feature_vals, feature));

    Value missing = row_missing(feature_vals);
    py::list aggregates;
    add_aggregates(c.module, aggregates, request, missing, 0);
    Observed values = observe(feature_vals, aggregates);

    py::list sample_count;
    sample_count.append(row_count("rows"));
    Observed samples = observe(c["self"].attr("_all_features"), sample_count);

    Value counted = rows_only(values.frame);
    std::optional<Observed> groups;
    if (request.distinct) {
        py::list group_count;
        group_count.append(row_count("distinct"));
        // The null row is one group more, never equal to a present value.
        Value present = values.frame.attr("where")(~missing);
        groups = observe(present.attr("union")(null_row_like(present)).attr("distinct")(), group_count);
        counted = rows_only(groups->frame);
    }
    run(counted.attr("union")(rows_only(samples.frame)));

    Value num_samples = Value(samples.observation.attr("get"))["rows"];
    Value distinct = groups ? Value(groups->observation.attr("get"))["distinct"] - 1 : Value();
    return make_profile(c.module, request, values.observation.attr("get"), 0, distinct, num_samples);
}

// The grouping slot of a column's values and the values in it. Integers, booleans,
// dates (days) and timestamps (microseconds) are exact as longs and share one slot,
// which keeps the grouping key narrow; every other type keeps its own slot.
std::pair<Value, Value> slot_value(const ProfileRequest& request) {
    Value types = rt::import("pyspark.sql.types");
    Value c = spark::column(request.name);
    Value as_long = types.attr("LongType")();
    const Value& t = request.data_type;
    if (rt::isinstance(t, py::make_tuple(types.attr("ByteType"), types.attr("ShortType"), types.attr("IntegerType"),
                                         types.attr("LongType"), types.attr("BooleanType"))))
        return {as_long, c.attr("cast")("long")};
    if (rt::isinstance(t, types.attr("DateType"))) return {as_long, spark::F("unix_date")(c).attr("cast")("long")};
    if (rt::isinstance(t, types.attr("TimestampType"))) return {as_long, spark::F("unix_micros")(c)};
    return {t, c};
}

// The number of distinct present values of each request that counts them, in one query:
// the columns are unpivoted into (request index, value) rows and grouped twice, which
// scales with the width of the table as well as with its rows. Values sit in typed
// slots, so they are compared by Spark's own equality (as distinct() compares them),
// never through a text form.
std::vector<Value> distinct_counts(py::handle df, const std::vector<ProfileRequest>& requests,
                                   const std::vector<Value>& missing) {
    std::vector<Value> counts(requests.size(), Value(0));
    std::vector<Value> slot_types;
    std::vector<size_t> slot_of(requests.size(), 0);
    std::vector<Value> values(requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
        if (!requests[i].distinct) continue;
        auto [slot_type, value] = slot_value(requests[i]);
        size_t slot = 0;
        while (slot < slot_types.size() && !(slot_types[slot] == slot_type)) ++slot;
        if (slot == slot_types.size()) slot_types.push_back(slot_type);
        slot_of[i] = slot;
        values[i] = value;
    }
    if (slot_types.empty()) return counts;

    py::list entries;
    for (size_t i = 0; i < requests.size(); ++i) {
        if (!requests[i].distinct) continue;
        py::list fields;
        fields.append(spark::F("lit")(py::int_(i)).attr("alias")("k"));
        for (size_t slot = 0; slot < slot_types.size(); ++slot) {
            Value value = slot == slot_of[i] ? values[i] : typed_null(slot_types[slot]);
            fields.append(value.attr("alias")("v" + std::to_string(slot)));
        }
        // A missing value gives a null entry, dropped after the explode.
        entries.append(spark::F("when")(~missing[i], spark::F("struct")(*fields)));
    }
    Value pairs = df.attr("select")(spark::F("explode")(spark::F("array")(*entries)).attr("alias")("p"))
                      .attr("where")(spark::F("col")("p").attr("isNotNull")())
                      .attr("select")("p.*");
    // Index -1: the row that keeps the shuffle fed (see null_row_like).
    Value sentinel = null_row_like(pairs).attr("withColumn")("k", spark::F("lit")(-1));
    Value rows =
        pairs.attr("union")(sentinel).attr("distinct")().attr("groupBy")("k").attr("count")().attr("collect")();
    for (py::handle row : rows) {
        auto index = row[py::int_(0)].cast<long long>();
        if (index >= 0) counts.at(static_cast<size_t>(index)) = row[py::int_(1)];
    }
    return counts;
}

// The FeatureType of a feature, by the category it has in the dataset.
Value feature_type_of(const Value& self, const Value& feature_type, py::handle afeature) {
    if (Value(self.attr("is_categorical_feature")(afeature))) return feature_type.attr("Categorical");
    if (Value(self.attr("is_continuous_feature")(afeature))) return feature_type.attr("Continuous");
    if (Value(self.attr("is_id_feature")(afeature))) return feature_type.attr("ID");
    return feature_type.attr("Date");
}

// The profile of every feature and the target from one pass over the dataset's rows
// (plus the shuffles of the distinct counts), whatever the number of features.
object generate_data_profile(const Call& c) {
    const Value& self = c["self"];
    Value feature_type = c.module["FeatureType"];
    Value dataprofile =
        c.module["DataProfile"](py::arg("name") = self.attr("name"), py::arg("hash") = self.attr("overall_checksum"));
    Value data = self.attr("_all_data");

    std::vector<ProfileRequest> requests;
    Value all_feature_names = self.attr("all_feature_names");
    for (py::handle afeature : all_feature_names)
        requests.push_back(profile_request(c.module, afeature, feature_type_of(self, feature_type, afeature),
                                           data_type_of(data, afeature)));
    Value target_name = self.attr("_target_name");
    Value target_type = Value(self.attr("_target_categorical")) ? Value(feature_type.attr("Categorical"))
                                                                : Value(feature_type.attr("Continuous"));
    requests.push_back(profile_request(c.module, target_name, target_type, data_type_of(data, target_name)));

    py::list aggregates;
    aggregates.append(row_count("rows"));
    std::vector<Value> missing;
    for (size_t i = 0; i < requests.size(); ++i) {
        missing.push_back(is_missing(requests[i].name, requests[i].data_type));
        add_aggregates(c.module, aggregates, requests[i], missing.back(), i);
    }
    Observed observed = observe(data, aggregates);
    bool any_distinct = false;
    for (const ProfileRequest& request : requests) any_distinct = any_distinct || request.distinct;
    std::vector<Value> counts(requests.size(), Value(0));
    if (any_distinct)
        counts = distinct_counts(observed.frame, requests, missing);
    else
        run(rows_only(observed.frame));

    Value metrics = observed.observation.attr("get");
    Value num_samples = metrics["rows"];
    Value add_feature_profile = dataprofile.attr("add_feature_profile");
    for (size_t i = 0; i < requests.size(); ++i)
        add_feature_profile(make_profile(c.module, requests[i], metrics, i, counts[i], num_samples));
    return dataprofile;
}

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
            if (!(Value(x) == rt::builtin("int")(x))) {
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
    Value feature_df = select_one(data, feature_name).attr("where")(~is_missing(feature_name, data_type));
    if (!spark::is_numeric(data_type)) return categorical_histogram(feature_df, feature_name);
    // Three passes (distinct values, extremes, buckets) read the one column from the cache.
    return with_cached(feature_df,
                       [&](py::handle cached) { return numeric_histogram(c.module, cached, feature_name, c["bins"]); });
}

object feature_extreme(const Call& c, const char* aggregate) {
    return single_aggregate(c["self"].attr("_all_data"), c.module[aggregate](spark::column(c["name"])));
}

object feature_combined_std(const Call& c) {
    const Value& self = c["self"];
    const Value& other_dataset = c["other_dataset"];
    const Value& name = c["name"];
    if (Value(other_dataset.attr("data_backend")) != self.attr("data_backend"))
        rt::raise(rt::value_error(), "Incompatible dataset backends");
    Value combined_dist;
    if (name != self.attr("target_name"))
        combined_dist = self.attr("feature")(name).attr("union")(other_dataset.attr("feature")(name));
    else
        combined_dist = self.attr("target").attr("union")(other_dataset.attr("target"));
    return single_aggregate(combined_dist, c.module["spark_std"](spark::column(name)));
}

object get_feature_categories(const Call& c) {
    const Value& self = c["self"];
    const Value& name = c["name"];
    Value x;
    bool is_target = bool(name == self.attr("target_name"));
    if (!is_target && in(name, self.attr("all_feature_names")))
        x = select_one(self.attr("all_features"), name).attr("distinct")().attr("collect")();
    else if (is_target)
        x = select_one(self.attr("target"), name).attr("distinct")().attr("collect")();
    else
        rt::raise(rt::value_error(), rt::cat({"Feature or target ", name, " does not exist."}));
    py::list features;
    bool has_null = false;
    for (py::handle row : x) {
        Value value = row[py::int_(0)];
        if (value.is_none())
            has_null = true;
        else
            features.append(value);
    }
    // Null has no place among the other values in Python's ordering: it comes first,
    // as in Spark's ascending order.
    py::list ordered;
    if (has_null) ordered.append(py::none());
    Value sorted = rt::builtin("sorted")(features);
    for (py::handle value : sorted) ordered.append(value);
    return rt::to_tuple(ordered);
}

// ---- integrity checks -----------------------------------------------------------

// A name as plain text inside a format_string format: % would start a directive.
std::string escape_format(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        escaped += c;
        if (c == '%') escaped += '%';
    }
    return escaped;
}

// The record key: "name=value" for each key column, joined by "|", built in Spark;
// null without key columns. Values are cast to text first, so that dates and
// timestamps read as such rather than as Spark's internal day and microsecond counts.
Value record_key(const Module& mod, py::handle key_names) {
    py::list names = rt::to_list(key_names);
    if (names.empty()) return mod["lit"](py::none()).attr("cast")(mod["StringType"]());
    std::string format;
    py::list values;
    for (py::handle name : names) {
        if (!format.empty()) format += "|";
        format += escape_format(py::str(name).cast<std::string>()) + "=%s";
        values.append(spark::column(name).attr("cast")("string"));
    }
    return mod["format_string"](format, *values);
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
    Value d = self.attr("_all_data")
                  .attr("withColumn")("order_violation_id", record_key(c.module, key_names))
                  .attr("where")(spark::column(lt_feature) > spark::column(gt_feature))
                  .attr("select")(spark::columns(include_columns));
    return offending_rows(d);
}

// Rows with a value in every column of `subset_columns`.
Value all_present(const py::list& subset_columns) {
    std::optional<Value> present;
    for (py::handle column : subset_columns) {
        Value not_null = column.attr("isNotNull")();
        present = present ? (*present & not_null) : not_null;
    }
    return *present;
}

object check_duplicate_row_violations(const Call& c) {
    const Value& self = c["self"];
    Value ids = ids_or_all(self, c["ids"]);
    check_ids(ids, self.attr("id_feature_names"), nullptr);
    Value all_feature_names = self.attr("all_feature_names");
    Value subset = c.is_none("duplicate_features_subset") ? Value(rt::to_tuple(set_of(all_feature_names) - set_of(ids)))
                                                          : Value(rt::to_tuple(set_of(c["duplicate_features_subset"])));
    if (rt::len(subset) == 0) rt::raise(rt::value_error(), "No features to compare for duplicate rows.");
    Value key_names = ids ? ids : Value(sorted_without(all_feature_names, subset));
    py::list duplicate_features_subset_list = rt::to_list(subset);
    py::list subset_columns = spark::columns(duplicate_features_subset_list);

    // A group of rows equal on the subset, counted by a window partitioned on it: one
    // shuffle, where a join with the grouped counts would need two. A null in the subset
    // never matches (as in an inner join on those columns), so such rows are no group.
    Value present = all_present(subset_columns);
    Value group = rt::import("pyspark.sql.window").attr("Window").attr("partitionBy")(*subset_columns);
    Value group_size = spark::F("count")(spark::F("lit")(1)).attr("over")(group);
    // The partitioning sorts each partition by the subset, so the rows of a group come
    // out adjacent; the explicit sort states that and costs nothing more.
    Value all_features = self.attr("all_features");
    // The flag gets a name no feature has, so that it cannot replace one.
    std::string flag = "is_duplicate";
    while (in(py::str(flag), all_features.attr("columns"))) flag = "_" + flag;
    Value d = all_features.attr("where")(present)
                  .attr("withColumn")(flag, (group_size > 1).attr("cast")("int"))
                  .attr("filter")(spark::F("col")(flag) > 0)
                  .attr("sortWithinPartitions")(*subset_columns)
                  .attr("select")(spark::columns(rt::to_list(all_feature_names)))
                  .attr("withColumn")("duplicate_record_id", record_key(c.module, key_names));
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
    Value d = self.attr("all_features")
                  .attr("filter")(spark::column(id_feature).attr("isNull")())
                  .attr("withColumn")("missing_record_id", record_key(c.module, key_names));
    return offending_rows(d);
}

object get_metric_calculation_params(const Call& c) {
    const Value& self = c["self"];
    py::list calculation_features = rt::to_list(self.attr("_non_id_date_features"));
    calculation_features.append(self.attr("target_name"));
    return py::make_tuple(select_names(self.attr("_validation_data"), calculation_features), py::none(),
                          self.attr("target_name"), py::none());
}

}  // namespace

std::vector<rt::Param> dataset_init_params(const rt::Module& m) {
    object str_ = rt::builtin("str");
    object Optional = m["Optional"];
    object optional_frame = Optional[m["DataFrame"]];
    object optional_names = Optional[m["Sequence"][str_]];
    object history_type = m["List"][m["Tuple"][py::make_tuple(str_, str_, rt::builtin("dict"))]];
    return {param("self"),
            param("training_data", optional_frame, py::none()),
            param("validation_data", optional_frame, py::none()),
            param("testing_data", optional_frame, py::none()),
            param("feature_names", optional_names, py::none()),
            param("categorical_features", optional_names, py::none()),
            param("continuous_features", optional_names, py::none()),
            param("date_features", optional_names, py::none()),
            param("id_features", optional_names, py::none()),
            param("history", Optional[history_type], py::none()),
            param("target_name", Optional[str_], py::none()),
            param("name", Optional[str_], py::none()),
            param("target_categorical", rt::builtin("bool"), py::bool_(true))};
}

void base_spark_dataset_body(rt::Module& m) {
    m.import("uuid");
    m.import_from("functools", {"lru_cache"});
    m.import_from("typing", {"Any", "Dict", "Iterator", "List", "Optional", "Sequence", "Tuple"});
    m.import_as("pandas", "pd");
    m.import_from("zentrik.dataprofile", {"DataProfile", "FeatureDataProfile", "FeatureType"});
    m.import_from("zentrik.datasets", {"AbstractDataset", "DataBackend"});
    m.import_from("zentrik.utils", {"ensure_mutual_exclusion"});
    m.import_from("pyspark.sql", {"SparkSession"});
    m.import_from("pyspark.sql.dataframe", {"DataFrame"});
    m.import_from("pyspark.sql.functions", {"col",
                                            "format_string",
                                            "lit",
                                            {"count", "spark_count"},
                                            {"max", "spark_max"},
                                            {"min", "spark_min"},
                                            {"stddev", "spark_std"}});
    m.import_from("pyspark.sql.types", {"ByteType", "DecimalType", "DoubleType", "FloatType", "IntegerType", "LongType",
                                        "ShortType", "StringType"});
    m.import_from("utils", {"computeNumericHistogram"}, 2);

    object DataFrame = m["DataFrame"];
    object Sequence = m["Sequence"];
    object Tuple = m["Tuple"];
    object List = m["List"];
    object str_ = rt::builtin("str");
    object bool_ = rt::builtin("bool");
    object int_ = rt::builtin("int");
    object history_type = List[Tuple[py::make_tuple(str_, str_, rt::builtin("dict"))]];
    object names_tuple = Tuple[py::make_tuple(str_, py::ellipsis())];
    object sequence_of_str = Sequence[str_];

    auto cls = m.class_("BaseSparkDatasetMixin", py::tuple(), "\n    Spark Dataset Mixin\n    ");

    cls.method({
        .name = "__init__",
        .params = dataset_init_params(m),
        .body = init,
        .doc = std::nullopt,
    });

    // A read-only property whose value depends on self alone.
    auto getter = [&](const char* name, object returns, std::function<object(const Value&)> body,
                      std::optional<std::string> doc = std::nullopt) {
        cls.property({
            .name = name,
            .params = {param("self")},
            .body = [body](const Call& c) { return body(c["self"]); },
            .returns = returns,
            .doc = std::move(doc),
        });
    };
    auto field = [](const char* field_name) {
        return [field_name](const Value& self) { return object(self.attr(field_name)); };
    };

    cls.property({
        .name = "data_backend",
        .params = {param("self")},
        .body = [](const Call& c) -> object { return c.module["DataBackend"].attr("SPARK"); },
        .returns = m["DataBackend"],
    });
    getter("overall_checksum", str_, field("_overall_checksum"));
    getter("checksum", m["Dict"][py::make_tuple(str_, str_)], field("_checksum"));
    getter("history", history_type, field("_history"));
    getter("id", str_, field("_id"));
    getter("number_of_features", int_,
           [](const Value& self) { return object(py::int_(rt::len(self.attr("feature_names")))); });
    getter("number_of_id_features", int_,
           [](const Value& self) { return object(py::int_(rt::len(self.attr("_id_features")))); });
    getter("number_of_date_features", int_,
           [](const Value& self) { return object(py::int_(rt::len(self.attr("_date_features")))); });
    auto counter = [](const char* frame) {
        return [frame](const Value& self) { return object(self.attr(frame).attr("count")()); };
    };
    getter("number_of_samples", int_, counter("_all_features"));
    getter("number_of_training_samples", int_, counter("_training_data"));
    getter("number_of_validation_samples", int_, counter("_validation_data"));
    getter("number_of_testing_samples", int_, counter("_testing_data"));

    getter("all_features", DataFrame, [](const Value& self) -> object {
        return select_names(self.attr("_all_features"), rt::to_list(self.attr("all_feature_names")));
    });
    // The projections of each split by role; the lists are those fixed at construction.
    auto projection = [](const char* frame, const char* names) {
        return [frame, names](const Value& self) -> object { return select_names(self.attr(frame), self.attr(names)); };
    };
    auto target_of = [](const char* frame) {
        return [frame](const Value& self) -> object { return select_one(self.attr(frame), self.attr("_target_name")); };
    };
    getter("features", DataFrame, projection("_all_features", "_non_id_date_features"));
    getter("id_features", DataFrame, projection("_all_features", "_id_features"));
    getter("date_features", DataFrame, projection("_all_features", "_date_features"));
    for (auto [suffix, frame] : {std::pair{"training", "_training_data"}, std::pair{"validation", "_validation_data"},
                                 std::pair{"testing", "_testing_data"}}) {
        std::string s = suffix;
        // Names must outlive the builder: property names are copied into FunctionDef.
        cls.property({.name = "features_" + s,
                      .params = {param("self")},
                      .body = [f = projection(frame, "_non_id_date_features")](const Call& c) { return f(c["self"]); },
                      .returns = DataFrame});
        cls.property({.name = "id_features_" + s,
                      .params = {param("self")},
                      .body = [f = projection(frame, "_id_features")](const Call& c) { return f(c["self"]); },
                      .returns = DataFrame});
        cls.property({.name = "date_features_" + s,
                      .params = {param("self")},
                      .body = [f = projection(frame, "_date_features")](const Call& c) { return f(c["self"]); },
                      .returns = DataFrame});
        cls.property({.name = "target_" + s,
                      .params = {param("self")},
                      .body = [f = target_of(frame)](const Call& c) { return f(c["self"]); },
                      .returns = DataFrame});
    }
    getter("target", DataFrame, target_of("_all_data"));

    cls.property(
        {
            .name = "categorical_features",
            .params = {param("self")},
            .body = [](const Call& c) -> object { return rt::to_tuple(c["self"].attr("_categorical_features")); },
            .returns = names_tuple,
            .doc = returns_doc("Return the names of the categorical features stored in the dataset", "Tuple[str, ...]"),
        },
        FunctionDef{
            .name = "categorical_features",
            .params = {param("self"), param("value", sequence_of_str)},
            .body = [](const Call& c) -> object {
                set_category(c, "_categorical_features", "_continuous_features");
                return py::none();
            },
        });
    cls.property(
        {
            .name = "continuous_features",
            .params = {param("self")},
            .body = [](const Call& c) -> object { return rt::to_tuple(c["self"].attr("_continuous_features")); },
            .returns = names_tuple,
            .doc = returns_doc("Returns the names of the continuous features stored in the dataset", "Tuple[str, ...]"),
        },
        FunctionDef{
            .name = "continuous_features",
            .params = {param("self"), param("value", sequence_of_str)},
            .body = [](const Call& c) -> object {
                set_category(c, "_continuous_features", "_categorical_features");
                return py::none();
            },
        });
    getter(
        "all_feature_names", names_tuple, [](const Value& self) { return names_excluding(self, {}); },
        returns_doc("Return the names of the features stored in the dataset", "Tuple[str, ...]"));
    getter(
        "feature_names", names_tuple,
        [](const Value& self) {
            return names_excluding(self, {self.attr("_id_features"), self.attr("_date_features")});
        },
        returns_doc("Return the names of the features stored in the dataset excluding the\n"
                    "        id and date features",
                    "Tuple[str, ...]"));
    getter(
        "id_feature_names", names_tuple,
        [](const Value& self) { return object(rt::to_tuple(self.attr("_id_features"))); },
        returns_doc("Return the names of the features that store ids", "Tuple[str, ...]"));
    getter(
        "date_feature_names", names_tuple,
        [](const Value& self) { return object(rt::to_tuple(self.attr("_date_features"))); },
        returns_doc("Return the names of the features that store dates", "Tuple[str, ...]"));
    getter("target_categorical", bool_, [](const Value& self) { return object(self.attr("is_target_categorical")()); });
    getter("target_name", str_, field("_target_name"));

    // ---- methods ----
    auto feature_method = [&](const char* name, const char* frame, std::string doc) {
        cls.method({
            .name = name,
            .params = {param("self"), param("name", str_)},
            .body = [frame](const Call& c) -> object { return select_one(c["self"].attr(frame), c["name"]); },
            .returns = DataFrame,
            .doc = std::move(doc),
        });
    };
    feature_method("feature", "_all_features",
                   feature_doc("Returns all data in the dataset for the specified feature.", "all data"));
    feature_method("feature_training", "_training_data",
                   feature_doc("Returns training data for the specified feature.", "training data"));
    feature_method("feature_validation", "_validation_data",
                   feature_doc("Returns validation data for the specified feature.", "validation data"));
    feature_method("feature_testing", "_testing_data",
                   feature_doc("Returns testing data for the specified feature.", "testing data"));

    cls.method({
        .name = "is_target_categorical",
        .params = {param("self")},
        .body = [](const Call& c) -> object { return c["self"].attr("_target_categorical"); },
        .returns = bool_,
    });
    auto membership = [&](const char* name, const char* list_field) {
        cls.method({
            .name = name,
            .params = {param("self"), param("afeature", str_)},
            .body = [list_field](const Call& c) -> object {
                return py::bool_(in(c["afeature"], c["self"].attr(list_field)));
            },
            .returns = bool_,
        });
    };
    membership("is_categorical_feature", "_categorical_features");
    membership("is_continuous_feature", "_continuous_features");
    cls.method({
        .name = "is_target_continuous",
        .params = {param("self")},
        .body = [](const Call& c) -> object { return py::bool_(!Value(c["self"].attr("_target_categorical"))); },
        .returns = bool_,
    });
    membership("is_id_feature", "_id_features");
    membership("is_date_feature", "_date_features");
    cls.method({
        .name = "get_restricted_features",
        .params = {param("self")},
        .body = [](const Call& c) -> object { return py::make_tuple(c["self"].attr("_target_name")); },
        .returns = names_tuple,
    });
    cls.method({
        .name = "to_dataframe",
        .params = {param("self")},
        .body = [](const Call& c) -> object { return c["self"].attr("_all_data").attr("toPandas")(); },
        .returns = m["pd"].attr("DataFrame"),
        .doc = "Return this dataset as a Pandas Dataframe instance",
    });

    // ---- profiling and statistics ----
    object Any = m["Any"];
    object FeatureType = m["FeatureType"];
    object Optional = m["Optional"];
    cls.method({
        .name = "get_feature_profile",
        .params = {param("self"), param("feature", str_), param("feature_vals", DataFrame),
                   param("atype", FeatureType)},
        .body = get_feature_profile,
        .returns = m["FeatureDataProfile"],
        .doc = "Generate a feature profile for a single feature",
    });
    cls.method({
        .name = "generate_data_profile",
        .params = {param("self")},
        .body = generate_data_profile,
        .returns = m["DataProfile"],
        .doc = "Create a data profile record",
    });
    cls.method({
        .name = "histogram",
        .params = {param("self"), param("feature_name", str_), param("bins", int_, py::int_(15))},
        .body = histogram,
    });
    cls.method({
        .name = "feature_min",
        .params = {param("self"), param("name", str_)},
        .body = [](const Call& c) { return feature_extreme(c, "spark_min"); },
        .returns = Any,
    });
    cls.method({
        .name = "feature_max",
        .params = {param("self"), param("name", str_)},
        .body = [](const Call& c) { return feature_extreme(c, "spark_max"); },
        .returns = Any,
    });
    cls.method({
        .name = "feature_combined_std",
        .params = {param("self"), param("other_dataset", py::str("AbstractDataset")), param("name", str_)},
        .body = feature_combined_std,
        .returns = rt::builtin("float"),
    });
    // One cache, made with the class, serves every instance.
    cls.method(
        {
            .name = "get_feature_categories",
            .params = {param("self"), param("name", str_)},
            .body = get_feature_categories,
            .returns = Tuple[py::make_tuple(Any, py::ellipsis())],
        },
        {m["lru_cache"](py::arg("maxsize") = 32)});

    // ---- integrity checks ----
    object optional_names_tuple = Optional[names_tuple];
    cls.method({
        .name = "check_column_ordering_violations",
        .params = {param("self"), param("gt_feature", str_), param("lt_feature", str_),
                   param("ids", optional_names_tuple, py::none())},
        .body = check_column_ordering_violations,
        .returns = m["Iterator"],
    });
    cls.method({
        .name = "check_duplicate_row_violations",
        .params = {param("self"), param("duplicate_features_subset", optional_names_tuple, py::none()),
                   param("ids", optional_names_tuple, py::none())},
        .body = check_duplicate_row_violations,
        .returns = m["Iterator"],
    });
    cls.method({
        .name = "check_missing_ids",
        .params = {param("self"), param("id_feature", str_), param("primary_ids", Optional[List[str_]], py::none())},
        .body = check_missing_ids,
        .returns = m["Iterator"],
    });
    cls.method({
        .name = "get_metric_calculation_params",
        .params = {param("self")},
        .body = get_metric_calculation_params,
        .returns = Tuple,
    });

    cls.build();
}

}  // namespace emberkit
