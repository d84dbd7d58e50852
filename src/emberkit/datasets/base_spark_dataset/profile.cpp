// The data profile of a dataset and the statistics of single features: counts,
// extremes and distinct values, gathered in as few passes over the rows as possible.
#include "emberkit/datasets/base_spark_dataset/methods.h"
#include "emberkit/spark.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace emberkit::base_spark_dataset {

using rt::Call;
using rt::Module;
using rt::object;
using rt::Value;

Value is_missing(py::handle name, py::handle data_type) {
    Value c = spark::column(name);
    Value missing = c.attr("isNull")();
    if (spark::is_float(data_type)) missing = missing | spark::F("isnan")(c);
    return missing;
}

namespace {

Value data_type_of(py::handle df, py::handle name) { return Value(df.attr("schema"))[name].attr("dataType"); }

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace emberkit::base_spark_dataset
