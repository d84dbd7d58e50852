// The data profile of a dataset and the statistics of single features: counts,
// extremes and distinct values, gathered in as few passes over the rows as possible.
#include "emberkit/datasets/base_spark_dataset/methods.h"
#include "emberkit/spark.h"

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace emberkit::base_spark_dataset {

namespace {

// The data type of each column of `df` by name (the first of a repeated name), from
// one reading of the schema: each reading is a round trip to the JVM that converts
// every field.
py::dict data_types_of(py::handle df) {
    py::dict types;
    Value fields = df.attr("schema").attr("fields");
    for (py::handle field : fields) {
        Value name = field.attr("name");
        if (!types.contains(name)) types[name] = field.attr("dataType");
    }
    return types;
}

Value data_type_of(py::handle df, py::handle name) { return Value(df.attr("schema"))[name].attr("dataType"); }

// SQL text true where dropna() would drop the value of column `x`.
std::string missing_sql(const std::string& x, py::handle data_type) {
    return "NOT " + spark::present_sql(x, data_type);
}

// count(1) named `name`: the number of rows.
Value row_count(const char* name) { return spark::F("count")(spark::lit(1)).attr("alias")(name); }

// The aggregates, written as SQL text, as one observed struct `m`: one call to the
// JVM whatever their number.
py::list metrics_struct(const std::vector<std::string>& aggregates) {
    py::list metrics;
    metrics.append(spark::F("expr")("struct(" + spark::joined(aggregates) + ")").attr("alias")("m"));
    return metrics;
}

// The observed struct as a dict by aggregate name (a Row looks names up one by one).
Value metrics_of(const spark::Observed& observed) {
    return Value(Value(observed.observation.attr("get"))["m"]).attr("asDict")();
}

// The value of one aggregate over `df`, as Spark's select(...).first() gives it, in one job.
Value single_aggregate(py::handle df, const Value& aggregate) {
    py::list aggregates;
    aggregates.append(aggregate.attr("alias")("value"));
    return spark::observed_metrics(df, aggregates)["value"];
}

// How the minimum and maximum of a profiled column are reported: NaN, Spark's own, or
// seconds since the epoch (NaN without values).
using spark::Extremes;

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
    if (continuous) {
        extremes = Extremes::as_given;
    } else if (atype == feature_type.attr("Date")) {
        extremes = Extremes::epoch_micros;
        // The extremes of a date are reported as epoch seconds, which only dates and
        // timestamps have: text or numbers must be converted first, before any job.
        if (!spark::is_datetime(spark::kind_of(data_type)))
            rt::raise(rt::type_error(),
                      rt::cat({"date feature ", rt::repr(name), " has type ", data_type.attr("simpleString")(),
                               ", not date or timestamp; convert it first, for example with the builder's",
                               " convert_date_cols=True"}));
    }
    return {name, atype, data_type, !continuous, extremes};
}

std::string metric(const char* what, size_t index) { return std::string(what) + "_" + std::to_string(index); }

// The aggregates of request `index`, as SQL text: its missing count (rows where
// `missing` holds), and its extremes.
void add_aggregates(std::vector<std::string>& aggregates, const ProfileRequest& request, const std::string& missing,
                    size_t index) {
    aggregates.push_back(spark::as("count(CASE WHEN " + missing + " THEN 1 END)", metric("missing", index)));
    if (request.extremes == Extremes::none) return;
    std::string x = spark::quoted(request.name);
    std::string lo = "min(" + x + ")";
    std::string hi = "max(" + x + ")";
    if (request.extremes == Extremes::epoch_micros) {
        // Spark's cast of a date (or a timestamp without zone) to a timestamp gives
        // midnight of that day in the session time zone; its epoch microseconds are
        // exact integers.
        lo = "unix_micros(CAST(" + lo + " AS TIMESTAMP))";
        hi = "unix_micros(CAST(" + hi + " AS TIMESTAMP))";
    }
    aggregates.push_back(spark::as(lo, metric("min", index)));
    aggregates.push_back(spark::as(hi, metric("max", index)));
}

Value nan() { return std::numeric_limits<double>::quiet_NaN(); }

// Exact like datetime.timestamp(): integral microseconds divided once.
Value epoch_seconds(const Value& micros) { return micros.is_none() ? nan() : micros / 1000000; }

// The profile of one request from its figures: missing values, distinct values (of
// the features that count them) and extremes as Spark gives them (epoch microseconds
// for dates).
Value make_profile(const Module& mod, const ProfileRequest& request, const spark::ColumnSummary& figures,
                   const Value& num_samples) {
    Value min_val = nan();
    Value max_val = nan();
    Value num_cats = request.distinct ? figures.distinct : num_samples;
    if (request.extremes == Extremes::as_given) {
        min_val = figures.minimum;
        max_val = figures.maximum;
    } else if (request.extremes == Extremes::epoch_micros) {
        min_val = epoch_seconds(figures.minimum);
        max_val = epoch_seconds(figures.maximum);
    }
    Value num_missings = figures.missing;
    Value percentage_mising = num_missings / num_samples;
    return mod["FeatureDataProfile"](py::arg("feature") = request.name, py::arg("type") = request.atype,
                                     py::arg("minimum") = min_val, py::arg("maximum") = max_val,
                                     py::arg("distinct_values") = num_cats, py::arg("missing_values") = num_missings,
                                     py::arg("missing_values_percentage") = percentage_mising);
}

// The figures of request 0 of the aggregates add_aggregates wrote, read back from
// their observed struct.
spark::ColumnSummary figures_of(const ProfileRequest& request, const Value& metrics, const Value& distinct_count) {
    spark::ColumnSummary figures{metrics[metric("missing", 0)], distinct_count, Value(), Value()};
    if (request.extremes != Extremes::none) {
        figures.minimum = metrics[metric("min", 0)];
        figures.maximum = metrics[metric("max", 0)];
    }
    return figures;
}

// SQL text true where dropna() would drop the row: any column missing. dropna() and
// drop_duplicates() look at every column of the frame.
std::string row_missing_sql(py::handle df) {
    std::vector<std::string> any;
    Value fields = df.attr("schema").attr("fields");
    for (py::handle field : fields)
        any.push_back(missing_sql(spark::quoted(field.attr("name")), field.attr("dataType")));
    if (any.empty()) return "false";
    std::string text;
    for (size_t i = 0; i < any.size(); ++i) text += (i ? " OR " : "") + any[i];
    return "(" + text + ")";
}

}  // namespace

// One feature: its counts and extremes over `feature_vals`, the number of samples over
// the dataset's rows, in one job (two with the shuffle of a distinct count).
object get_feature_profile(const Call& c) {
    const Value& feature_vals = c["feature_vals"];
    const Value& feature = c["feature"];
    ProfileRequest request = profile_request(c.module, feature, c["atype"], data_type_of(feature_vals, feature));

    std::string row_is_missing = row_missing_sql(feature_vals);
    std::vector<std::string> aggregates;
    add_aggregates(aggregates, request, row_is_missing, 0);
    spark::Observed values = spark::observe(feature_vals, metrics_struct(aggregates));

    py::list sample_count;
    sample_count.append(row_count("rows"));
    spark::Observed samples = spark::observe(c["self"].attr("_all_features"), sample_count);

    Value counted = spark::rows_only(values.frame);
    std::optional<spark::Observed> groups;
    if (request.distinct) {
        py::list group_count;
        group_count.append(row_count("distinct"));
        // The null row is one group more, never equal to a present value.
        Value present = values.frame.attr("where")("NOT " + row_is_missing);
        groups = spark::observe(present.attr("union")(spark::null_row_like(present)).attr("distinct")(), group_count);
        counted = spark::rows_only(groups->frame);
    }
    spark::run(counted.attr("union")(spark::rows_only(samples.frame)));

    Value num_samples = Value(samples.observation.attr("get"))["rows"];
    Value distinct = groups ? Value(groups->observation.attr("get"))["distinct"] - 1 : Value();
    return make_profile(c.module, request, figures_of(request, metrics_of(values), distinct), num_samples);
}

namespace {

// The FeatureType of each feature, by the category it has in the dataset: what
// is_categorical_feature and its siblings say, with each role list made a set once
// rather than scanned once per feature.
class FeatureTypes {
public:
    explicit FeatureTypes(const Value& self, const Value& feature_type)
        : categorical_(set_of(self.attr("_categorical_features"))),
          continuous_(set_of(self.attr("_continuous_features"))), ids_(set_of(self.attr("_id_features"))),
          feature_type_(feature_type) {}

    Value of(py::handle afeature) const {
        if (rt::contains(categorical_, afeature)) return feature_type_.attr("Categorical");
        if (rt::contains(continuous_, afeature)) return feature_type_.attr("Continuous");
        if (rt::contains(ids_, afeature)) return feature_type_.attr("ID");
        return feature_type_.attr("Date");
    }

private:
    Value categorical_, continuous_, ids_, feature_type_;
};

}  // namespace

// The profile of every feature and the target from one query over the dataset's rows
// (three jobs), whatever the number of features.
object generate_data_profile(const Call& c) {
    const Value& self = c["self"];
    Value feature_type = c.module["FeatureType"];
    Value dataprofile =
        c.module["DataProfile"](py::arg("name") = self.attr("name"), py::arg("hash") = self.attr("overall_checksum"));
    Value data = self.attr("_all_data");

    py::dict data_types = data_types_of(data);
    FeatureTypes feature_types(self, feature_type);
    std::vector<ProfileRequest> requests;
    Value all_feature_names = self.attr("all_feature_names");
    for (py::handle afeature : all_feature_names)
        requests.push_back(profile_request(c.module, afeature, feature_types.of(afeature), data_types[afeature]));
    Value target_name = self.attr("_target_name");
    Value target_type = Value(self.attr("_target_categorical")) ? Value(feature_type.attr("Categorical"))
                                                                : Value(feature_type.attr("Continuous"));
    requests.push_back(profile_request(c.module, target_name, target_type, data_types[target_name]));

    std::vector<spark::SummaryRequest> summarised;
    for (const ProfileRequest& request : requests)
        summarised.push_back({request.name, request.data_type, request.distinct, false, request.extremes});
    spark::Summary summary = spark::summarise(data, summarised);

    Value add_feature_profile = dataprofile.attr("add_feature_profile");
    for (size_t i = 0; i < requests.size(); ++i)
        add_feature_profile(make_profile(c.module, requests[i], summary.columns[i], summary.rows));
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
