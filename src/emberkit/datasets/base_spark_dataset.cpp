#include "emberkit/bodies.h"
#include "emberkit/datasets/datasets.h"
#include "emberkit/utils.h"

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace emberkit {
namespace {

using rt::Args;
using rt::FunctionDef;
using rt::Module;
using rt::object;
using rt::param;

object column(const Module&, py::handle name) { return utils::column(name); }

py::list columns(const Module&, py::handle names) { return utils::columns(names); }

// df.select(list_of_names): the named columns in list order (none for an empty list).
object select_names(const Module& mod, py::handle df, py::handle names) {
    return df.attr("select")(columns(mod, names));
}

// df.select(name): one column.
object select_one(const Module& mod, py::handle df, py::handle name) {
    return df.attr("select")(column(mod, name));
}

bool in(py::handle item, py::handle container) { return rt::contains(container, item); }

// ---- construction ---------------------------------------------------------------

void check_roles_are_features(py::handle names, py::handle feature_names, const char* prefix,
                              const char* suffix) {
    for (py::handle name : rt::to_set(names))
        if (!in(name, feature_names)) rt::raise(rt::value_error(), rt::cat({prefix, name, suffix}));
}

object init(const Module& mod, const Args& a) {
    object self = a["self"];
    object training_data = a["training_data"];
    object validation_data = a["validation_data"];
    object testing_data = a["testing_data"];
    object feature_names = a["feature_names"];
    object categorical_features = a["categorical_features"];
    object continuous_features = a["continuous_features"];
    object date_features = a["date_features"];
    object id_features = a["id_features"];
    object history = a["history"];
    object target_name = a["target_name"];
    object name = a["name"];
    object target_categorical = a["target_categorical"];

    if (feature_names.is_none()) rt::raise(rt::value_error(), "No feature names specified.");

    if (categorical_features.is_none()) categorical_features = py::list();
    if (continuous_features.is_none()) continuous_features = py::list();
    if (date_features.is_none()) date_features = py::list();
    if (id_features.is_none()) id_features = py::list();

    self.attr("_history") = history.is_none() ? object(py::list()) : history;

    object schema;
    for (const object& split : {training_data, validation_data, testing_data}) {
        if (!split.is_none()) {
            schema = split.attr("schema");
            break;
        }
    }
    if (!schema) rt::raise(rt::value_error(), "Expected training, validation or test data.");

    object session = mod["SparkSession"].attr("getActiveSession")();
    if (session.is_none()) rt::raise(rt::exception(), "Unable to get active spark session.");

    // Lazy and job-free: an empty local relation with the schema of the given split.
    for (object* split : {&training_data, &validation_data, &testing_data})
        if (split->is_none()) *split = session.attr("createDataFrame")(py::list(), py::arg("schema") = schema);

    if (target_name.is_none()) target_name = training_data.attr("columns")[py::int_(-1)];

    if (!in(target_name, training_data.attr("columns")))
        rt::raise(rt::value_error(), rt::cat({target_name, " not in training data"}));
    if (!in(target_name, validation_data.attr("columns")))
        rt::raise(rt::value_error(), rt::cat({target_name, " not in validation data"}));
    if (!in(target_name, testing_data.attr("columns")))
        rt::raise(rt::value_error(), rt::cat({target_name, " not in test data"}));

    check_roles_are_features(categorical_features, feature_names, "Categorical feature \"",
                             "\" not present in features.");
    check_roles_are_features(continuous_features, feature_names, "Continuous feature\" ",
                             "\" not present in features.");
    check_roles_are_features(date_features, feature_names, "Date feature\" ", "\" not present in features.");
    check_roles_are_features(id_features, feature_names, "ID feature\" ", "\" not present in features.");

    py::list features_cat_and_cont =
        rt::to_list(rt::and_(rt::to_set(categorical_features), rt::to_set(continuous_features)));
    if (!features_cat_and_cont.empty())
        rt::raise(rt::value_error(),
                  rt::cat({"Features ", features_cat_and_cont, " are bothcategorical and continuous."}));

    object id_or_date = rt::or_(rt::to_set(id_features), rt::to_set(date_features));
    py::list categorical = rt::to_list(rt::sub(rt::to_set(categorical_features), id_or_date));
    py::list continuous = rt::to_list(rt::sub(rt::to_set(continuous_features), id_or_date));

    self.attr("_training_data") = training_data;
    self.attr("_validation_data") = validation_data;
    self.attr("_testing_data") = testing_data;
    self.attr("_feature_names") = rt::to_list(feature_names);
    self.attr("_categorical_features") = rt::to_list(categorical);
    self.attr("_continuous_features") = rt::to_list(continuous);
    self.attr("_date_features") = rt::to_list(date_features);
    self.attr("_id_features") = rt::to_list(id_features);
    self.attr("_target_categorical") = target_categorical;
    self.attr("_target_name") = target_name;
    object id = rt::str(mod["uuid"].attr("uuid4")());
    self.attr("_id") = id;
    self.attr("name") = name.is_none() ? id : name;
    self.attr("_overall_checksum") = py::str("");
    self.attr("_checksum") = py::dict();

    object specified_features = rt::or_(
        rt::or_(rt::or_(rt::to_set(self.attr("_categorical_features")), rt::to_set(self.attr("_continuous_features"))),
                rt::to_set(self.attr("_id_features"))),
        rt::to_set(self.attr("_date_features")));
    object unspecified_features = rt::sub(rt::to_set(self.attr("_feature_names")), specified_features);
    if (rt::truthy(unspecified_features))
        rt::raise(rt::value_error(), rt::cat({"Category of features ", unspecified_features, " not specified."}));

    object training_columns = self.attr("_training_data").attr("columns");
    object number_of_columns = py::int_(rt::len(training_columns));
    if (rt::len(self.attr("_feature_names")) + 1 != rt::len(training_columns))
        rt::raise(rt::value_error(),
                  rt::cat({"Expecting ", number_of_columns, " feature names but you provided ",
                           py::int_(rt::len(self.attr("_feature_names"))), "."}));
    object validation_columns = self.attr("_validation_data").attr("columns");
    if (rt::truthy(rt::ne(validation_columns, training_columns)))
        rt::raise(rt::value_error(),
                  rt::cat({"Expecting ", number_of_columns, " features in validationdata but you provided ",
                           py::int_(rt::len(validation_columns)), "."}));
    object testing_columns = self.attr("_testing_data").attr("columns");
    if (rt::truthy(rt::ne(testing_columns, training_columns)))
        rt::raise(rt::value_error(),
                  rt::cat({"Expecting ", number_of_columns, " features in testdata but you provided ",
                           py::int_(rt::len(testing_columns)), "."}));

    object all_data = self.attr("_training_data")
                          .attr("union")(self.attr("_validation_data"))
                          .attr("union")(self.attr("_testing_data"));
    self.attr("_all_data") = all_data;
    // drop() takes the name literally (no dot or backtick parsing).
    self.attr("_all_features") = all_data.attr("drop")(self.attr("_target_name"));

    object id_list = self.attr("_id_features");
    object date_feature_names = self.attr("date_feature_names");
    object target = self.attr("_target_name");
    py::list non_id_date_features;
    for (py::handle x : self.attr("_feature_names"))
        if (!in(x, id_list) && !in(x, date_feature_names) && !rt::truthy(rt::eq(x, target)))
            non_id_date_features.append(x);
    self.attr("_non_id_date_features") = non_id_date_features;
    return py::none();
}

// ---- feature categories ---------------------------------------------------------

// Reassigns one of the two plain categories to `value` and gives every other plain
// feature the other category.
void set_category(const Module& mod, py::handle self, py::handle value, const char* chosen_field,
                  const char* other_field) {
    object new_set = rt::to_set(value);
    object restricted = rt::to_set(self.attr("get_restricted_features")());
    object feature_set = rt::to_set(self.attr("_feature_names"));
    object all_features_and_target = rt::or_(feature_set, restricted);
    if (!rt::truthy(rt::le(new_set, all_features_and_target)))
        rt::raise(rt::value_error(),
                  rt::cat({"Feature(s) ", rt::sub(new_set, feature_set), " not in dataset features."}));
    new_set = rt::sub(new_set, rt::to_set(self.attr("get_restricted_features")()));
    py::setattr(self, chosen_field, rt::to_list(new_set));
    object rest = rt::sub(rt::sub(rt::sub(rt::to_set(self.attr("_feature_names")), new_set),
                                  rt::to_set(self.attr("_id_features"))),
                          rt::to_set(self.attr("_date_features")));
    py::setattr(self, other_field, rt::to_list(rest));
    py::list others;
    others.append(self.attr("_id_features"));
    others.append(self.attr("_date_features"));
    mod["ensure_mutual_exclusion"](self.attr(chosen_field), others);
}

// The entries of _feature_names, in order, outside every list of `excluded`.
object names_excluding(py::handle self, std::vector<object> excluded) {
    excluded.push_back(self.attr("get_restricted_features")());
    py::list result;
    for (py::handle x : self.attr("_feature_names")) {
        bool keep = true;
        for (const object& group : excluded) keep = keep && !in(x, group);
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

object F(const char* name) { return rt::import("pyspark.sql.functions").attr(name); }

object data_type_of(py::handle df, py::handle name) {
    return df.attr("schema")[name].attr("dataType");
}

bool is_float_type(const Module& mod, py::handle data_type) {
    return rt::isinstance(data_type, py::make_tuple(mod["FloatType"], mod["DoubleType"]));
}

// True where dropna() would drop the value: null, or NaN in a float or double column.
object is_missing(const Module& mod, py::handle name, py::handle data_type) {
    object c = column(mod, name);
    object missing = c.attr("isNull")();
    if (is_float_type(mod, data_type)) missing = rt::or_(missing, F("isnan")(c));
    return missing;
}

// `observe` adds named aggregates to a frame's plan; the next action's pass over the
// rows fills them in without a shuffle or a job of its own.
struct Observed {
    object frame;
    object observation;
};

Observed observe(py::handle df, const py::list& aggregates) {
    object observation = rt::import("pyspark.sql").attr("Observation")();
    return {df.attr("observe")(observation, *aggregates), observation};
}

// One row of nulls typed like `df`'s columns, in one partition of its own. Adaptive
// execution drops a plan below a shuffle whose output is empty, and with it the
// metrics observed there; a row that survives every filter keeps the shuffle fed.
object null_row_like(py::handle df) {
    py::list nulls;
    object fields = df.attr("schema").attr("fields");
    for (py::handle field : fields)
        nulls.append(F("lit")(py::none()).attr("cast")(field.attr("dataType")).attr("alias")(field.attr("name")));
    return df.attr("sparkSession").attr("range")(1).attr("select")(nulls);
}

// A frame of one constant column: the rows of `df` with none of its data, for actions
// that only need the rows to flow (observed metrics, counts).
object rows_only(py::handle df) { return df.attr("select")(F("lit")(0).attr("alias")("_")); }

// Runs `df` to the end without collecting anything.
void run(py::handle df) { df.attr("write").attr("format")("noop").attr("mode")("overwrite").attr("save")(); }

// The value of one aggregate over `df`, as Spark's select(...).first() gives it, in one job.
object single_aggregate(py::handle df, py::handle aggregate) {
    py::list aggregates;
    aggregates.append(aggregate.attr("alias")("value"));
    Observed observed = observe(df, aggregates);
    run(rows_only(observed.frame));
    return observed.observation.attr("get")[py::str("value")];
}

// How the minimum and maximum of a profiled column are reported.
enum class Extremes {
    none,        // NaN
    as_given,    // Spark's min and max
    epoch,       // seconds since the epoch, NaN without values
};

struct ProfileRequest {
    object name;        // the feature as the profile names it
    object atype;       // its FeatureType
    object data_type;   // the Spark type of its column
    bool distinct;      // counts distinct values (every type but Continuous)
    Extremes extremes;
};

ProfileRequest profile_request(const Module& mod, py::handle name, py::handle atype, py::handle data_type) {
    object feature_type = mod["FeatureType"];
    bool continuous = rt::truthy(rt::eq(atype, feature_type.attr("Continuous")));
    Extremes extremes = Extremes::none;
    if (continuous)
        extremes = Extremes::as_given;
    else if (rt::truthy(rt::eq(atype, feature_type.attr("Date"))))
        extremes = Extremes::epoch;
    return {py::reinterpret_borrow<object>(name), py::reinterpret_borrow<object>(atype),
            py::reinterpret_borrow<object>(data_type), !continuous, extremes};
}

bool is_datetime_type(py::handle data_type) {
    object types = rt::import("pyspark.sql.types");
    return rt::isinstance(data_type,
                          py::make_tuple(types.attr("DateType"), types.attr("TimestampType"),
                                         types.attr("TimestampNTZType")));
}

// Spark's cast of a date (or a timestamp without zone) to a timestamp gives midnight
// of that day in the session time zone; its epoch microseconds are exact integers.
object epoch_micros(py::handle aggregate) { return F("unix_micros")(aggregate.attr("cast")("timestamp")); }

std::string metric(const char* what, size_t index) { return std::string(what) + "_" + std::to_string(index); }

// The observed aggregates of request `index`: its missing count, and its extremes.
void add_aggregates(const Module& mod, py::list& aggregates, const ProfileRequest& request, py::handle missing,
                    size_t index) {
    aggregates.append(F("count")(F("when")(missing, 1)).attr("alias")(metric("missing", index)));
    if (request.extremes == Extremes::none) return;
    object c = column(mod, request.name);
    object lo = mod["spark_min"](c);
    object hi = mod["spark_max"](c);
    if (request.extremes == Extremes::epoch && is_datetime_type(request.data_type)) {
        lo = epoch_micros(lo);
        hi = epoch_micros(hi);
    }
    aggregates.append(lo.attr("alias")(metric("min", index)));
    aggregates.append(hi.attr("alias")(metric("max", index)));
}

object nan() { return py::float_(std::numeric_limits<double>::quiet_NaN()); }

object epoch_seconds(py::handle value, py::handle data_type) {
    if (value.is_none()) return nan();
    // Exact like datetime.timestamp(): integral microseconds divided once.
    if (is_datetime_type(data_type)) return rt::truediv(value, py::int_(1000000));
    return value.attr("timestamp")();
}

object make_profile(const Module& mod, const ProfileRequest& request, py::handle metrics, size_t index,
                    py::handle distinct_count, py::handle num_samples) {
    object min_val = nan();
    object max_val = nan();
    object num_cats = py::reinterpret_borrow<object>(request.distinct ? distinct_count : num_samples);
    if (request.extremes != Extremes::none) {
        min_val = metrics[py::str(metric("min", index))];
        max_val = metrics[py::str(metric("max", index))];
        if (request.extremes == Extremes::epoch) {
            min_val = epoch_seconds(min_val, request.data_type);
            max_val = epoch_seconds(max_val, request.data_type);
        }
    }
    object num_missings = metrics[py::str(metric("missing", index))];
    object percentage_mising = rt::truediv(num_missings, num_samples);
    return mod["FeatureDataProfile"](py::arg("feature") = request.name, py::arg("type") = request.atype,
                                     py::arg("minimum") = min_val, py::arg("maximum") = max_val,
                                     py::arg("distinct_values") = num_cats, py::arg("missing_values") = num_missings,
                                     py::arg("missing_values_percentage") = percentage_mising);
}

// One feature: its counts and extremes over `feature_vals`, the number of samples over
// the dataset's rows, in one job (two with the shuffle of a distinct count).
object get_feature_profile(const Module& mod, const Args& a) {
    object self = a["self"];
    object feature_vals = a["feature_vals"];
    object feature = a["feature"];
    ProfileRequest request = profile_request(mod, feature, a["atype"], data_type_of(feature_vals, feature));

    // dropna() and drop_duplicates() look at every column of the frame.
    object row_missing;
    object fields = feature_vals.attr("schema").attr("fields");
    for (py::handle field : fields) {
        object missing = is_missing(mod, field.attr("name"), field.attr("dataType"));
        row_missing = row_missing ? rt::or_(row_missing, missing) : missing;
    }
    if (!row_missing) row_missing = F("lit")(false);
    py::list aggregates;
    add_aggregates(mod, aggregates, request, row_missing, 0);
    Observed values = observe(feature_vals, aggregates);

    py::list sample_count;
    sample_count.append(F("count")(F("lit")(1)).attr("alias")("rows"));
    Observed samples = observe(self.attr("_all_features"), sample_count);

    object counted = rows_only(values.frame);
    std::optional<Observed> groups;
    if (request.distinct) {
        py::list group_count;
        group_count.append(F("count")(F("lit")(1)).attr("alias")("distinct"));
        // The null row is one group more, never equal to a present value.
        object present = values.frame.attr("where")(rt::invert(row_missing));
        groups = observe(present.attr("union")(null_row_like(present)).attr("distinct")(), group_count);
        counted = rows_only(groups->frame);
    }
    run(counted.attr("union")(rows_only(samples.frame)));

    object num_samples = samples.observation.attr("get")[py::str("rows")];
    object distinct = groups ? rt::sub(groups->observation.attr("get")[py::str("distinct")], py::int_(1))
                             : object(py::none());
    return make_profile(mod, request, values.observation.attr("get"), 0, distinct, num_samples);
}

// The grouping slot of a column's values and the values in it. Integers, booleans,
// dates (days) and timestamps (microseconds) are exact as longs and share one slot,
// which keeps the grouping key narrow; every other type keeps its own slot.
std::pair<object, object> slot_value(const Module& mod, const ProfileRequest& request) {
    object types = rt::import("pyspark.sql.types");
    object c = column(mod, request.name);
    object as_long = types.attr("LongType")();
    const object& t = request.data_type;
    if (rt::isinstance(t, py::make_tuple(types.attr("ByteType"), types.attr("ShortType"), types.attr("IntegerType"),
                                         types.attr("LongType"), types.attr("BooleanType"))))
        return {as_long, c.attr("cast")("long")};
    if (rt::isinstance(t, types.attr("DateType"))) return {as_long, F("unix_date")(c).attr("cast")("long")};
    if (rt::isinstance(t, types.attr("TimestampType"))) return {as_long, F("unix_micros")(c)};
    return {t, c};
}

// The number of distinct present values of each request that counts them, in one query:
// the columns are unpivoted into (request index, value) rows and grouped twice, which
// scales with the width of the table as well as with its rows. Values sit in typed
// slots, so they are compared by Spark's own equality (as distinct() compares them),
// never through a text form.
std::vector<object> distinct_counts(const Module& mod, py::handle df, const std::vector<ProfileRequest>& requests,
                                    const std::vector<object>& missing) {
    std::vector<object> counts(requests.size(), py::int_(0));
    std::vector<object> slot_types;
    std::vector<size_t> slot_of(requests.size(), 0);
    std::vector<object> values(requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
        if (!requests[i].distinct) continue;
        auto [slot_type, value] = slot_value(mod, requests[i]);
        size_t slot = 0;
        while (slot < slot_types.size() && !rt::truthy(rt::eq(slot_types[slot], slot_type))) ++slot;
        if (slot == slot_types.size()) slot_types.push_back(slot_type);
        slot_of[i] = slot;
        values[i] = value;
    }
    if (slot_types.empty()) return counts;

    py::list entries;
    for (size_t i = 0; i < requests.size(); ++i) {
        if (!requests[i].distinct) continue;
        py::list fields;
        fields.append(F("lit")(py::int_(i)).attr("alias")("k"));
        for (size_t slot = 0; slot < slot_types.size(); ++slot) {
            object value = slot == slot_of[i] ? values[i] : F("lit")(py::none()).attr("cast")(slot_types[slot]);
            fields.append(value.attr("alias")("v" + std::to_string(slot)));
        }
        // A missing value gives a null entry, dropped after the explode.
        entries.append(F("when")(rt::invert(missing[i]), F("struct")(*fields)));
    }
    object pairs = df.attr("select")(F("explode")(F("array")(*entries)).attr("alias")("p"))
                       .attr("where")(F("col")("p").attr("isNotNull")())
                       .attr("select")("p.*");
    // Index -1: the row that keeps the shuffle fed (see null_row_like).
    object sentinel = null_row_like(pairs).attr("withColumn")("k", F("lit")(-1));
    object rows = pairs.attr("union")(sentinel).attr("distinct")().attr("groupBy")("k").attr("count")().attr("collect")();
    for (py::handle row : rows) {
        auto index = row[py::int_(0)].cast<long long>();
        if (index >= 0) counts.at(static_cast<size_t>(index)) = row[py::int_(1)];
    }
    return counts;
}

// The profile of every feature and the target from one pass over the dataset's rows
// (plus the shuffles of the distinct counts), whatever the number of features.
object generate_data_profile(const Module& mod, const Args& a) {
    object self = a["self"];
    object feature_type = mod["FeatureType"];
    object dataprofile =
        mod["DataProfile"](py::arg("name") = self.attr("name"), py::arg("hash") = self.attr("overall_checksum"));
    object data = self.attr("_all_data");

    std::vector<ProfileRequest> requests;
    object all_feature_names = self.attr("all_feature_names");
    for (py::handle afeature : all_feature_names) {
        object atype;
        if (rt::truthy(self.attr("is_categorical_feature")(afeature)))
            atype = feature_type.attr("Categorical");
        else if (rt::truthy(self.attr("is_continuous_feature")(afeature)))
            atype = feature_type.attr("Continuous");
        else if (rt::truthy(self.attr("is_id_feature")(afeature)))
            atype = feature_type.attr("ID");
        else
            atype = feature_type.attr("Date");
        requests.push_back(profile_request(mod, afeature, atype, data_type_of(data, afeature)));
    }
    object target_name = self.attr("_target_name");
    object target_type = rt::truthy(self.attr("_target_categorical")) ? object(feature_type.attr("Categorical"))
                                                                       : object(feature_type.attr("Continuous"));
    requests.push_back(profile_request(mod, target_name, target_type, data_type_of(data, target_name)));

    py::list aggregates;
    aggregates.append(F("count")(F("lit")(1)).attr("alias")("rows"));
    std::vector<object> missing;
    for (size_t i = 0; i < requests.size(); ++i) {
        missing.push_back(is_missing(mod, requests[i].name, requests[i].data_type));
        add_aggregates(mod, aggregates, requests[i], missing.back(), i);
    }
    Observed observed = observe(data, aggregates);
    bool any_distinct = false;
    for (const ProfileRequest& request : requests) any_distinct = any_distinct || request.distinct;
    std::vector<object> counts(requests.size(), py::int_(0));
    if (any_distinct)
        counts = distinct_counts(mod, observed.frame, requests, missing);
    else
        run(rows_only(observed.frame));

    object metrics = observed.observation.attr("get");
    object num_samples = metrics[py::str("rows")];
    for (size_t i = 0; i < requests.size(); ++i)
        dataprofile.attr("add_feature_profile")(make_profile(mod, requests[i], metrics, i, counts[i], num_samples));
    return dataprofile;
}

// Runs `body` with `df` cached, and releases it whatever happens.
template <typename Body>
object with_cached(py::handle df, Body body) {
    object cached = df.attr("cache")();
    try {
        object result = body(cached);
        cached.attr("unpersist")();
        return result;
    } catch (...) {
        cached.attr("unpersist")();
        throw;
    }
}

py::list numeric_type_names(const Module& mod) {
    py::list names;
    for (const char* t : {"ByteType", "ShortType", "IntegerType", "LongType", "FloatType", "DoubleType", "DecimalType"})
        names.append(mod[t]().attr("typeName")());
    return names;
}

// One row per value with its count, most frequent first.
object categorical_histogram(const Module& mod, py::handle feature_df, py::handle feature_name) {
    // Positional names: a feature called "count" must not clash with the counts.
    object binned_data = feature_df.attr("groupBy")(column(mod, feature_name))
                             .attr("count")()
                             .attr("toDF")("value", "count")
                             .attr("toPandas")()
                             .attr("sort_values")("count", py::arg("ascending") = false, py::arg("kind") = "stable");
    py::list values;
    py::list counts;
    for (py::handle pair : binned_data.attr("iterrows")()) {
        object row = pair[py::int_(1)];
        values.append(rt::str(row[py::str("value")]));
        counts.append(row[py::str("count")]);
    }
    return py::make_tuple(values, counts);
}

object numeric_histogram(const Module& mod, py::handle feature_df, py::handle feature_name, py::handle bins) {
    py::list unique_values;
    object rows = feature_df.attr("distinct")().attr("limit")(101).attr("collect")();
    for (py::handle row : rows) unique_values.append(row[py::int_(0)]);
    bool is_encoded = rt::len(unique_values) <= 100;
    if (is_encoded)
        for (py::handle x : unique_values)
            if (!rt::truthy(rt::eq(x, rt::builtin("int")(x)))) {
                is_encoded = false;
                break;
            }
    object bin_count = is_encoded ? object(py::int_(rt::len(unique_values))) : py::reinterpret_borrow<object>(bins);
    object histogram_data = mod["computeNumericHistogram"](feature_df, feature_name, bin_count);
    object edges = histogram_data[py::int_(0)];
    object counts = histogram_data[py::int_(1)];
    object round = rt::builtin("round");
    py::list labels;
    if (is_encoded) {
        py::ssize_t n = rt::len(edges);
        for (py::ssize_t i = 0; i + 1 < n; ++i) {
            object edge = edges[py::int_(i)];
            if (i == 0) {
                labels.append(rt::str(round(edge)));
            } else {
                object width = rt::sub(edges[py::int_(i + 1)], edge);
                labels.append(rt::str(round(rt::add(edge, rt::truediv(width, py::int_(2))))));
            }
        }
    } else {
        for (py::handle x : edges) labels.append(rt::str(round(x, 2)));
    }
    py::list result;
    result.append(labels);
    result.append(counts);
    return result;
}

object histogram(const Module& mod, const Args& a) {
    object self = a["self"];
    object feature_name = a["feature_name"];
    object bins = a["bins"];
    py::list spark_numeric_types = numeric_type_names(mod);
    object data = self.attr("_all_data");
    object columns = data.attr("columns");
    if (!in(feature_name, columns))
        rt::raise(rt::value_error(), rt::cat({"No feature, protected feature or target ", feature_name, " in dataset."}));
    py::list type_names;
    object fields = data.attr("schema").attr("fields");
    for (py::handle field : fields) type_names.append(field.attr("dataType").attr("typeName")());
    object datatype = type_names[columns.attr("index")(feature_name)];
    // na.drop() parses the name (a dot would mean a struct field): the same test, by column.
    object data_type = fields[columns.attr("index")(feature_name)].attr("dataType");
    object feature_df =
        select_one(mod, data, feature_name).attr("where")(rt::invert(is_missing(mod, feature_name, data_type)));
    if (!in(datatype, spark_numeric_types)) return categorical_histogram(mod, feature_df, feature_name);
    // Three passes (distinct values, extremes, buckets) read the one column from the cache.
    return with_cached(feature_df, [&](py::handle cached) { return numeric_histogram(mod, cached, feature_name, bins); });
}

object feature_extreme(const Module& mod, const Args& a, const char* aggregate) {
    return single_aggregate(a["self"].attr("_all_data"), mod[aggregate](column(mod, a["name"])));
}

object feature_combined_std(const Module& mod, const Args& a) {
    object self = a["self"];
    object other_dataset = a["other_dataset"];
    object name = a["name"];
    if (rt::truthy(rt::ne(other_dataset.attr("data_backend"), self.attr("data_backend"))))
        rt::raise(rt::value_error(), "Incompatible dataset backends");
    object combined_dist;
    if (rt::truthy(rt::ne(name, self.attr("target_name"))))
        combined_dist = self.attr("feature")(name).attr("union")(other_dataset.attr("feature")(name));
    else
        combined_dist = self.attr("target").attr("union")(other_dataset.attr("target"));
    return single_aggregate(combined_dist, mod["spark_std"](column(mod, name)));
}

object get_feature_categories(const Module& mod, const Args& a) {
    object self = a["self"];
    object name = a["name"];
    object x;
    bool is_target = rt::truthy(rt::eq(name, self.attr("target_name")));
    if (!is_target && in(name, self.attr("all_feature_names")))
        x = select_one(mod, self.attr("all_features"), name).attr("distinct")().attr("collect")();
    else if (is_target)
        x = select_one(mod, self.attr("target"), name).attr("distinct")().attr("collect")();
    else
        rt::raise(rt::value_error(), rt::cat({"Feature or target ", name, " does not exist."}));
    py::list features;
    bool has_null = false;
    for (py::handle row : x) {
        object value = row[py::int_(0)];
        if (value.is_none())
            has_null = true;
        else
            features.append(value);
    }
    // Null has no place among the other values in Python's ordering: it comes first,
    // as in Spark's ascending order.
    py::list ordered;
    if (has_null) ordered.append(py::none());
    for (py::handle value : rt::builtin("sorted")(features)) ordered.append(value);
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
object record_key(const Module& mod, py::handle key_names) {
    py::list names = rt::to_list(key_names);
    if (names.empty()) return mod["lit"](py::none()).attr("cast")(mod["StringType"]());
    std::string format;
    py::list values;
    for (py::handle name : names) {
        if (!format.empty()) format += "|";
        format += escape_format(py::str(name).cast<std::string>()) + "=%s";
        values.append(column(mod, name).attr("cast")("string"));
    }
    return mod["format_string"](format, *values);
}

py::list sorted_without(py::handle names, py::handle excluded) {
    return rt::builtin("sorted")(rt::to_list(rt::sub(rt::to_set(names), rt::to_set(excluded))));
}

void check_ids(py::handle ids, py::handle id_feature_names, py::list* include_columns) {
    for (py::handle aid : ids) {
        if (!in(aid, id_feature_names)) rt::raise(rt::value_error(), rt::cat({aid, " is not a valid id feature."}));
        if (include_columns) include_columns->append(aid);
    }
}

object offending_rows(py::handle d) { return d.attr("toPandas")().attr("iterrows")(); }

object check_column_ordering_violations(const Module& mod, const Args& a) {
    object self = a["self"];
    object gt_feature = a["gt_feature"];
    object lt_feature = a["lt_feature"];
    object ids = a["ids"];
    for (const object& feature : {gt_feature, lt_feature})
        if (!in(feature, self.attr("all_feature_names")) &&
            rt::truthy(rt::ne(feature, self.attr("target_name"))))
            rt::raise(rt::value_error(), rt::cat({"Feature or target ", feature, " does not exist."}));
    py::list include_columns;
    include_columns.append("order_violation_id");
    include_columns.append(lt_feature);
    include_columns.append(gt_feature);
    if (ids.is_none()) ids = self.attr("id_feature_names");
    check_ids(ids, self.attr("id_feature_names"), &include_columns);
    object key_names = rt::truthy(ids) ? ids
                                        : object(sorted_without(self.attr("all_feature_names"),
                                                                py::make_tuple(lt_feature, gt_feature)));
    object d = self.attr("_all_data")
                   .attr("withColumn")("order_violation_id", record_key(mod, key_names))
                   .attr("where")(rt::gt(column(mod, lt_feature), column(mod, gt_feature)))
                   .attr("select")(columns(mod, include_columns));
    return offending_rows(d);
}

object check_duplicate_row_violations(const Module& mod, const Args& a) {
    object self = a["self"];
    object subset = a["duplicate_features_subset"];
    object ids = a["ids"];
    if (ids.is_none()) ids = self.attr("id_feature_names");
    check_ids(ids, self.attr("id_feature_names"), nullptr);
    object all_feature_names = self.attr("all_feature_names");
    if (subset.is_none())
        subset = rt::to_tuple(rt::sub(rt::to_set(all_feature_names), rt::to_set(ids)));
    else
        subset = rt::to_tuple(rt::to_set(subset));
    if (rt::len(subset) == 0)
        rt::raise(rt::value_error(), "No features to compare for duplicate rows.");
    object key_names = rt::truthy(ids) ? ids : object(sorted_without(all_feature_names, subset));
    py::list duplicate_features_subset_list = rt::to_list(subset);
    py::list subset_columns = columns(mod, duplicate_features_subset_list);

    // A group of rows equal on the subset, counted by a window partitioned on it: one
    // shuffle, where a join with the grouped counts would need two. A null in the subset
    // never matches (as in an inner join on those columns), so such rows are no group.
    object present;
    for (py::handle c : subset_columns) {
        object not_null = c.attr("isNotNull")();
        present = present ? rt::and_(present, not_null) : not_null;
    }
    object group = rt::import("pyspark.sql.window").attr("Window").attr("partitionBy")(*subset_columns);
    object group_size = F("count")(F("lit")(1)).attr("over")(group);
    // The partitioning sorts each partition by the subset, so the rows of a group come
    // out adjacent; the explicit sort states that and costs nothing more.
    object all_features = self.attr("all_features");
    // The flag gets a name no feature has, so that it cannot replace one.
    std::string flag = "is_duplicate";
    while (in(py::str(flag), all_features.attr("columns"))) flag = "_" + flag;
    object d = all_features.attr("where")(present)
                   .attr("withColumn")(flag, rt::gt(group_size, py::int_(1)).attr("cast")("int"))
                   .attr("filter")(rt::gt(F("col")(flag), py::int_(0)))
                   .attr("sortWithinPartitions")(*subset_columns)
                   .attr("select")(columns(mod, rt::to_list(all_feature_names)))
                   .attr("withColumn")("duplicate_record_id", record_key(mod, key_names));
    return offending_rows(d);
}

object check_missing_ids(const Module& mod, const Args& a) {
    object self = a["self"];
    object id_feature = a["id_feature"];
    object primary_ids = a["primary_ids"];
    if (primary_ids.is_none())
        primary_ids = rt::to_list(rt::sub(rt::to_set(self.attr("id_feature_names")), rt::to_set(py::make_tuple(id_feature))));
    object key_names = rt::truthy(primary_ids)
                           ? primary_ids
                           : object(sorted_without(self.attr("all_feature_names"), py::make_tuple(id_feature)));
    object d = self.attr("all_features")
                   .attr("filter")(column(mod, id_feature).attr("isNull")())
                   .attr("withColumn")("missing_record_id", record_key(mod, key_names));
    return offending_rows(d);
}

object get_metric_calculation_params(const Module& mod, const Args& a) {
    object self = a["self"];
    py::list calculation_features = rt::to_list(self.attr("_non_id_date_features"));
    calculation_features.append(self.attr("target_name"));
    return py::make_tuple(select_names(mod, self.attr("_validation_data"), calculation_features), py::none(),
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
    m.import_from("pyspark.sql.functions", {"col", "format_string", "lit", {"count", "spark_count"},
                                            {"max", "spark_max"}, {"min", "spark_min"}, {"stddev", "spark_std"}});
    m.import_from("pyspark.sql.types", {"ByteType", "DecimalType", "DoubleType", "FloatType", "IntegerType",
                                        "LongType", "ShortType", "StringType"});
    m.import_from("utils", {"computeNumericHistogram"}, 2);

    Module mod = m;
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
        .body = [mod](const Args& a) { return init(mod, a); },
        .doc = std::nullopt,
    });

    // A read-only property whose value depends on self alone.
    auto getter = [&](const char* name, object returns, std::function<object(py::handle)> body,
                      std::optional<std::string> doc = std::nullopt) {
        cls.property({
            .name = name,
            .params = {param("self")},
            .body = [body](const Args& a) { return body(a["self"]); },
            .returns = returns,
            .doc = std::move(doc),
        });
    };
    auto field = [](const char* field_name) {
        return [field_name](py::handle self) { return object(self.attr(field_name)); };
    };

    getter("data_backend", m["DataBackend"],
           [mod](py::handle) { return object(mod["DataBackend"].attr("SPARK")); });
    getter("overall_checksum", str_, field("_overall_checksum"));
    getter("checksum", m["Dict"][py::make_tuple(str_, str_)], field("_checksum"));
    getter("history", history_type, field("_history"));
    getter("id", str_, field("_id"));
    getter("number_of_features", int_,
           [](py::handle self) { return object(py::int_(rt::len(self.attr("feature_names")))); });
    getter("number_of_id_features", int_,
           [](py::handle self) { return object(py::int_(rt::len(self.attr("_id_features")))); });
    getter("number_of_date_features", int_,
           [](py::handle self) { return object(py::int_(rt::len(self.attr("_date_features")))); });
    auto counter = [](const char* frame) {
        return [frame](py::handle self) { return object(self.attr(frame).attr("count")()); };
    };
    getter("number_of_samples", int_, counter("_all_features"));
    getter("number_of_training_samples", int_, counter("_training_data"));
    getter("number_of_validation_samples", int_, counter("_validation_data"));
    getter("number_of_testing_samples", int_, counter("_testing_data"));

    getter("all_features", DataFrame, [mod](py::handle self) {
        return select_names(mod, self.attr("_all_features"), rt::to_list(self.attr("all_feature_names")));
    });
    // The projections of each split by role; the lists are those fixed at construction.
    auto projection = [mod](const char* frame, const char* names) {
        return [mod, frame, names](py::handle self) {
            return select_names(mod, self.attr(frame), self.attr(names));
        };
    };
    auto target_of = [mod](const char* frame) {
        return [mod, frame](py::handle self) {
            return select_one(mod, self.attr(frame), self.attr("_target_name"));
        };
    };
    getter("features", DataFrame, projection("_all_features", "_non_id_date_features"));
    getter("id_features", DataFrame, projection("_all_features", "_id_features"));
    getter("date_features", DataFrame, projection("_all_features", "_date_features"));
    for (auto [suffix, frame] : {std::pair{"training", "_training_data"}, std::pair{"validation", "_validation_data"},
                                 std::pair{"testing", "_testing_data"}}) {
        std::string s = suffix;
        // Names must outlive the builder: property names are copied into FunctionDef.
        cls.property({.name = "features_" + s, .params = {param("self")},
                      .body = [f = projection(frame, "_non_id_date_features")](const Args& a) { return f(a["self"]); },
                      .returns = DataFrame});
        cls.property({.name = "id_features_" + s, .params = {param("self")},
                      .body = [f = projection(frame, "_id_features")](const Args& a) { return f(a["self"]); },
                      .returns = DataFrame});
        cls.property({.name = "date_features_" + s, .params = {param("self")},
                      .body = [f = projection(frame, "_date_features")](const Args& a) { return f(a["self"]); },
                      .returns = DataFrame});
        cls.property({.name = "target_" + s, .params = {param("self")},
                      .body = [f = target_of(frame)](const Args& a) { return f(a["self"]); },
                      .returns = DataFrame});
    }
    getter("target", DataFrame, target_of("_all_data"));

    cls.property(
        {
            .name = "categorical_features",
            .params = {param("self")},
            .body = [](const Args& a) -> object { return rt::to_tuple(a["self"].attr("_categorical_features")); },
            .returns = names_tuple,
            .doc = returns_doc("Return the names of the categorical features stored in the dataset",
                               "Tuple[str, ...]"),
        },
        FunctionDef{
            .name = "categorical_features",
            .params = {param("self"), param("value", sequence_of_str)},
            .body =
                [mod](const Args& a) -> object {
                    set_category(mod, a["self"], a["value"], "_categorical_features", "_continuous_features");
                    return py::none();
                },
        });
    cls.property(
        {
            .name = "continuous_features",
            .params = {param("self")},
            .body = [](const Args& a) -> object { return rt::to_tuple(a["self"].attr("_continuous_features")); },
            .returns = names_tuple,
            .doc = returns_doc("Returns the names of the continuous features stored in the dataset",
                               "Tuple[str, ...]"),
        },
        FunctionDef{
            .name = "continuous_features",
            .params = {param("self"), param("value", sequence_of_str)},
            .body =
                [mod](const Args& a) -> object {
                    set_category(mod, a["self"], a["value"], "_continuous_features", "_categorical_features");
                    return py::none();
                },
        });
    getter(
        "all_feature_names", names_tuple, [](py::handle self) { return names_excluding(self, {}); },
        returns_doc("Return the names of the features stored in the dataset", "Tuple[str, ...]"));
    getter(
        "feature_names", names_tuple,
        [](py::handle self) {
            return names_excluding(self, {self.attr("_id_features"), self.attr("_date_features")});
        },
        returns_doc("Return the names of the features stored in the dataset excluding the\n"
                    "        id and date features",
                    "Tuple[str, ...]"));
    getter(
        "id_feature_names", names_tuple, [](py::handle self) { return object(rt::to_tuple(self.attr("_id_features"))); },
        returns_doc("Return the names of the features that store ids", "Tuple[str, ...]"));
    getter(
        "date_feature_names", names_tuple,
        [](py::handle self) { return object(rt::to_tuple(self.attr("_date_features"))); },
        returns_doc("Return the names of the features that store dates", "Tuple[str, ...]"));
    getter("target_categorical", bool_,
           [](py::handle self) { return object(self.attr("is_target_categorical")()); });
    getter("target_name", str_, field("_target_name"));

    // ---- methods ----
    auto feature_method = [&](const char* name, const char* frame, std::string doc) {
        cls.method({
            .name = name,
            .params = {param("self"), param("name", str_)},
            .body = [mod, frame](const Args& a) { return select_one(mod, a["self"].attr(frame), a["name"]); },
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
        .body = [](const Args& a) { return object(a["self"].attr("_target_categorical")); },
        .returns = bool_,
    });
    auto membership = [&](const char* name, const char* list_field) {
        cls.method({
            .name = name,
            .params = {param("self"), param("afeature", str_)},
            .body = [list_field](const Args& a) -> object {
                return py::bool_(in(a["afeature"], a["self"].attr(list_field)));
            },
            .returns = bool_,
        });
    };
    membership("is_categorical_feature", "_categorical_features");
    membership("is_continuous_feature", "_continuous_features");
    cls.method({
        .name = "is_target_continuous",
        .params = {param("self")},
        .body = [](const Args& a) -> object { return py::bool_(!rt::truthy(a["self"].attr("_target_categorical"))); },
        .returns = bool_,
    });
    membership("is_id_feature", "_id_features");
    membership("is_date_feature", "_date_features");
    cls.method({
        .name = "get_restricted_features",
        .params = {param("self")},
        .body = [](const Args& a) -> object { return py::make_tuple(a["self"].attr("_target_name")); },
        .returns = names_tuple,
    });
    cls.method({
        .name = "to_dataframe",
        .params = {param("self")},
        .body = [](const Args& a) { return object(a["self"].attr("_all_data").attr("toPandas")()); },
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
        .body = [mod](const Args& a) { return get_feature_profile(mod, a); },
        .returns = m["FeatureDataProfile"],
        .doc = "Generate a feature profile for a single feature",
    });
    cls.method({
        .name = "generate_data_profile",
        .params = {param("self")},
        .body = [mod](const Args& a) { return generate_data_profile(mod, a); },
        .returns = m["DataProfile"],
        .doc = "Create a data profile record",
    });
    cls.method({
        .name = "histogram",
        .params = {param("self"), param("feature_name", str_), param("bins", int_, py::int_(15))},
        .body = [mod](const Args& a) { return histogram(mod, a); },
    });
    cls.method({
        .name = "feature_min",
        .params = {param("self"), param("name", str_)},
        .body = [mod](const Args& a) { return feature_extreme(mod, a, "spark_min"); },
        .returns = Any,
    });
    cls.method({
        .name = "feature_max",
        .params = {param("self"), param("name", str_)},
        .body = [mod](const Args& a) { return feature_extreme(mod, a, "spark_max"); },
        .returns = Any,
    });
    cls.method({
        .name = "feature_combined_std",
        .params = {param("self"), param("other_dataset", py::str("AbstractDataset")), param("name", str_)},
        .body = [mod](const Args& a) { return feature_combined_std(mod, a); },
        .returns = rt::builtin("float"),
    });
    // One cache, made with the class, serves every instance.
    cls.method(
        {
            .name = "get_feature_categories",
            .params = {param("self"), param("name", str_)},
            .body = [mod](const Args& a) { return get_feature_categories(mod, a); },
            .returns = Tuple[py::make_tuple(Any, py::ellipsis())],
        },
        {m["lru_cache"](py::arg("maxsize") = 32)});

    // ---- integrity checks ----
    object optional_names_tuple = Optional[names_tuple];
    cls.method({
        .name = "check_column_ordering_violations",
        .params = {param("self"), param("gt_feature", str_), param("lt_feature", str_),
                   param("ids", optional_names_tuple, py::none())},
        .body = [mod](const Args& a) { return check_column_ordering_violations(mod, a); },
        .returns = m["Iterator"],
    });
    cls.method({
        .name = "check_duplicate_row_violations",
        .params = {param("self"), param("duplicate_features_subset", optional_names_tuple, py::none()),
                   param("ids", optional_names_tuple, py::none())},
        .body = [mod](const Args& a) { return check_duplicate_row_violations(mod, a); },
        .returns = m["Iterator"],
    });
    cls.method({
        .name = "check_missing_ids",
        .params = {param("self"), param("id_feature", str_), param("primary_ids", Optional[List[str_]], py::none())},
        .body = [mod](const Args& a) { return check_missing_ids(mod, a); },
        .returns = m["Iterator"],
    });
    cls.method({
        .name = "get_metric_calculation_params",
        .params = {param("self")},
        .body = [mod](const Args& a) { return get_metric_calculation_params(mod, a); },
        .returns = Tuple,
    });

    cls.build();
}

}  // namespace emberkit
