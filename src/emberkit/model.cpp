/*
 * Defines the Python class SparkPrecalculatedModel, a BaseModel whose predictions already sit in a
 * Spark frame of feature values and a prediction column. Construction stores the frame and labels,
 * fit does nothing, and predict left-joins its input to the stored frame and appends the
 * prediction.
 */
#include "emberkit/bodies.h"
#include "emberkit/spark.h"

#include <string>

namespace emberkit {
namespace {

using rt::Call;
using rt::object;
using rt::Value;

object init(const Call& c) {
    Value self = c["self"];
    self.attr("features") = c["features"];
    self.attr("prediction_label") = c["prediction_label"];
    // The object stands as its own fitted model; fit never replaces it.
    self.attr("model_fitted") = self;
    if (c.is_none("model_label")) {
        // The class's own NAME, so that a subclass labels its models with its own prefix.
        Value name = py::type::of(self).attr("NAME");
        // Example: NAME "SparkPrecalculated" gives "SparkPrecalculated_" followed by a uuid1
        // string, so each unlabelled model gets its own label.
        self.attr("model_label") = py::str(rt::cat({name, "_", c.module["uuid"].attr("uuid1")()}));
    } else {
        self.attr("model_label") = c["model_label"];
    }
    return py::none();
}

// The names of x that are also feature columns, in the column order of x (each once).
py::list shared_columns(const Value& x_columns, const Value& feature_cols) {
    py::set feature_names = rt::to_set(feature_cols);
    py::list shared;
    for (py::handle name : x_columns)
        if (feature_names.contains(name) && !rt::contains(shared, name)) shared.append(name);
    return shared;
}

object predict(const Call& c) {
    Value self = c["self"];
    Value x = c["x"];
    if (!rt::isinstance(x, c.module["SparkDataFrame"]))
        rt::raise(rt::value_error(), rt::cat({Value(self.attr("NAME")), " can only predict on a spark dataframe"}));
    Value features = self.attr("features");
    Value feature_cols = features.attr("columns");
    Value x_columns = x.attr("columns");
    // Only one row per distinct feature combination is kept, so the left join cannot multiply rows
    // of x; which duplicate's prediction survives is left to Spark.
    Value predictions = features.attr("dropDuplicates")(py::arg("subset") = feature_cols);
    Value df_with_predictions =
        x.attr("join")(predictions, py::arg("on") = shared_columns(x_columns, feature_cols), py::arg("how") = "left");
    // spark::column backtick-quotes string names, so names containing dots or backticks are taken
    // literally rather than parsed as paths.
    py::list selected = spark::columns(x_columns);
    selected.append(spark::column(self.attr("prediction_label")));
    return df_with_predictions.attr("select")(selected);
}

}  // namespace

void model_body(rt::Module& m) {
    m.import("uuid");
    m.import_from("typing", {"Optional"});
    m.import_from("zentrik.model", {"BaseModel"});
    m.import_from("pyspark.sql", {{"DataFrame", "SparkDataFrame"}});

    rt::object SparkDataFrame = m["SparkDataFrame"];
    rt::object str_type = rt::builtin("str");
    m.class_("SparkPrecalculatedModel", py::make_tuple(m["BaseModel"]))
        .attr("NAME", py::str("SparkPrecalculated"))
        .method({
            .name = "__init__",
            .params = {rt::param("self"), rt::param("features", SparkDataFrame),
                       rt::param("prediction_label", str_type),
                       rt::param("model_label", Value(m["Optional"])[str_type], py::none())},
            .body = init,
            .returns = py::none(),
        })
        .method({
            .name = "fit",
            .params = {rt::param("self"), rt::param("x"), rt::param("y")},
            .body = [](const Call&) -> object { return py::none(); },
        })
        .method({
            .name = "predict",
            .params = {rt::param("self"), rt::param("x", SparkDataFrame)},
            .body = predict,
        })
        .build();
}

}  // namespace emberkit
