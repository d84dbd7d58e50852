#include "emberkit/bodies.h"
#include "emberkit/utils.h"

#include <string>

namespace emberkit {
namespace {

rt::object init(const rt::Module& m, const rt::Args& a) {
    rt::object self = a["self"];
    self.attr("features") = a["features"];
    self.attr("prediction_label") = a["prediction_label"];
    self.attr("model_fitted") = self;
    if (a.is_none("model_label")) {
        // The class's own NAME, so that a subclass labels its models with its own prefix.
        rt::object name = py::type::of(self).attr("NAME");
        self.attr("model_label") = py::str(rt::cat({name, "_", m["uuid"].attr("uuid1")()}));
    } else {
        self.attr("model_label") = a["model_label"];
    }
    return py::none();
}

using utils::column;

rt::object predict(const rt::Module& m, const rt::Args& a) {
    rt::object self = a["self"];
    rt::object x = a["x"];
    if (!rt::isinstance(x, m["SparkDataFrame"]))
        rt::raise(rt::value_error(), rt::cat({rt::object(self.attr("NAME")), " can only predict on a spark dataframe"}));
    rt::object features = self.attr("features");
    rt::object feature_cols = features.attr("columns");
    // The shared names, in the column order of x (each once).
    py::set feature_names = rt::to_set(feature_cols);
    py::list join_cols;
    for (py::handle name : x.attr("columns")) {
        if (feature_names.contains(name) && !rt::contains(join_cols, name)) join_cols.append(name);
    }
    rt::object predictions = features.attr("dropDuplicates")(py::arg("subset") = feature_cols);
    rt::object df_with_predictions = x.attr("join")(predictions, py::arg("on") = join_cols, py::arg("how") = "left");
    py::list selected;
    for (py::handle name : x.attr("columns")) selected.append(column(name));
    selected.append(column(self.attr("prediction_label")));
    return df_with_predictions.attr("select")(selected);
}

}  // namespace

void model_body(rt::Module& m) {
    m.import("uuid");
    m.import_from("typing", {"Optional"});
    m.import_from("zentrik.model", {"BaseModel"});
    m.import_from("pyspark.sql", {{"DataFrame", "SparkDataFrame"}});

    rt::Module mod = m;
    rt::object SparkDataFrame = m["SparkDataFrame"];
    rt::object str_type = rt::builtin("str");
    m.class_("SparkPrecalculatedModel", py::make_tuple(m["BaseModel"]))
        .attr("NAME", py::str("SparkPrecalculated"))
        .method({
            .name = "__init__",
            .params = {rt::param("self"), rt::param("features", SparkDataFrame),
                       rt::param("prediction_label", str_type),
                       rt::param("model_label", rt::object(m["Optional"][str_type]), py::none())},
            .body = [mod](const rt::Args& a) { return init(mod, a); },
            .returns = py::none(),
        })
        .method({
            .name = "fit",
            .params = {rt::param("self"), rt::param("x"), rt::param("y")},
            .body = [](const rt::Args&) -> rt::object { return py::none(); },
        })
        .method({
            .name = "predict",
            .params = {rt::param("self"), rt::param("x", SparkDataFrame)},
            .body = [mod](const rt::Args& a) { return predict(mod, a); },
        })
        .build();
}

}  // namespace emberkit
