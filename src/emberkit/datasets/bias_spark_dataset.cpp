/*
 * Defines a dataset class over Spark frames that adds one protected column to the base Spark
 * dataset. The constructor checks that this column is in all three split frames and stores its
 * name. Unless the retain flag is set, it also drops the name from the non-id, non-date feature
 * list before the checksums are set. Properties select that column from each split or from all the
 * data. The restricted-feature, comparison and metric-parameter methods treat the protected name
 * as a role of its own next to the target.
 */
#include "emberkit/bodies.h"
#include "emberkit/datasets/datasets.h"
#include "emberkit/spark.h"

#include <vector>

namespace emberkit {
namespace {

using rt::Call;
using rt::Module;
using rt::object;
using rt::param;
using rt::Value;

// The core initializer runs first because the checks below read the _training_data,
// _validation_data and _testing_data fields it sets. A None or absent name then raises ValueError
// before anything is stored on self.
object init(const Call& c) {
    const Value& self = c["self"];
    const Value& protected_name = c["protected_name"];
    init_core(c.module["BiasSparkDataset"], c);

    if (protected_name.is_none()) rt::raise(rt::value_error(), "Protected name not provided");
    if (!in(protected_name, self.attr("_training_data").attr("columns")))
        rt::raise(rt::value_error(), "Protected name not present in training data.");
    if (!in(protected_name, self.attr("_validation_data").attr("columns")))
        rt::raise(rt::value_error(), "Protected name not present in validation data.");
    if (!in(protected_name, self.attr("_testing_data").attr("columns")))
        rt::raise(rt::value_error(), "Protected name not present in testing data.");

    self.attr("_protected_name") = protected_name;
    // The list's own removal: a protected name that is the target, an id or a date
    // feature is not in the list and fails here, before any Spark job.
    if (!c["retain_protected_feature"]) self.attr("_non_id_date_features").attr("remove")(self.attr("protected_name"));

    // Runs after the feature list is trimmed, so it sees the trimmed list. The retain flag is
    // stored only afterwards.
    set_dataset_checksums(self);
    self.attr("_retain_protected_feature") = c["retain_protected_feature"];
    return py::none();
}

// The protected column of one frame field.
object protected_of(py::handle self, const char* frame) {
    // Returns a one-column Spark frame rather than values; Spark runs no job until that frame is
    // acted on.
    return self.attr(frame).attr("select")(spark::column(self.attr("protected_name")));
}

object get_restricted_features(const Call& c) {
    const Value& self = c["self"];
    // With the retain flag set, the protected column stays a model feature and the base rule
    // decides. Otherwise both the target and the protected name are restricted.
    if (Value(self.attr("_retain_protected_feature")))
        return rt::super(c.module["BiasSparkDataset"], self).attr("get_restricted_features")();
    return py::make_tuple(self.attr("_target_name"), self.attr("protected_name"));
}

// True when `difference` has no row. One row decides; the rest of a large
// difference never reaches the driver.
bool is_empty(py::handle difference) { return rt::len(difference.attr("limit")(1).attr("collect")()) == 0; }

// Sample counts are compared first, so datasets of different sizes are told apart without a Spark
// job. exceptAll keeps duplicates: a value present twice here and once in the other dataset leaves
// a row, and the answer is false. Row order plays no part.
object compare_feature(const Call& c) {
    const Value& self = c["self"];
    const Value& other = c["other_dataset"];
    const Value& afeature = c["afeature"];
    Value number_of_samples = self.attr("number_of_samples");
    if (number_of_samples != other.attr("number_of_samples")) return py::bool_(false);
    if (afeature == self.attr("protected_name")) {
        // Only a bias dataset has a protected property to compare against, so any other dataset
        // type gives false for the protected name.
        if (!rt::isinstance(other, c.module["BiasDataset"])) return py::bool_(false);
        return py::bool_(is_empty(self.attr("protected").attr("exceptAll")(other.attr("protected"))));
    }
    // Names other than the protected name and the target go through the feature accessor of both
    // datasets.
    if (afeature != self.attr("target_name"))
        return py::bool_(is_empty(self.attr("feature")(afeature).attr("exceptAll")(other.attr("feature")(afeature))));
    return py::bool_(is_empty(self.attr("target").attr("exceptAll")(other.attr("target"))));
}

// The frame is the validation split only, with columns in the order non-id/date features, target,
// protected name. The returned tuple holds that frame, None, the target name and a one-element
// list of the protected name.
object get_metric_calculation_params(const Call& c) {
    const Value& self = c["self"];
    py::list calculation_features = rt::to_list(self.attr("_non_id_date_features"));
    calculation_features.append(self.attr("target_name"));
    calculation_features.append(self.attr("protected_name"));
    object data = spark::select_named(self.attr("_validation_data"), calculation_features);
    py::list protected_names;
    protected_names.append(self.attr("protected_name"));
    return py::make_tuple(data, py::none(), self.attr("target_name"), protected_names);
}

// The core's constructor parameters with the protected name after the target name
// and the retain flag last.
std::vector<rt::Param> init_params(const Module& m) {
    // Example: core parameters [self, a, target_name, b] become [self, a, target_name,
    // protected_name, b, retain_protected_feature].
    std::vector<rt::Param> params = dataset_init_params(m);
    auto after_target = params.begin();
    while (after_target != params.end() && after_target->name != "target_name") ++after_target;
    // Without a target_name parameter there is no place for the protected name, so class
    // registration stops here.
    if (after_target == params.end()) rt::raise(rt::exception(), "dataset parameters lack target_name");
    params.insert(after_target + 1, param("protected_name", m["Optional"][rt::builtin("str")], py::none()));
    params.push_back(param("retain_protected_feature", rt::builtin("bool"), py::bool_(false)));
    return params;
}

}  // namespace

void bias_spark_dataset_body(rt::Module& m) {
    m.import_from("typing", {"Any", "List", "Optional", "Sequence", "Tuple"});
    m.import_from("pyspark.sql.dataframe", {"DataFrame"});
    m.import_from("zentrik.datasets", {"AbstractDataset", "BiasDataset"});
    m.import_from("utils", {"hash_df"}, 2);
    m.import_from("base_spark_dataset", {"BaseSparkDatasetMixin"}, 1);

    object DataFrame = m["DataFrame"];
    object Any = m["Any"];
    object str_ = rt::builtin("str");
    py::tuple frame_pair = py::make_tuple(DataFrame, DataFrame);

    // The mixin is listed first, so by Python's method order its methods win over BiasDataset's
    // where both define one. BiasDataset is subscripted with a pair of DataFrame types.
    auto cls =
        m.class_("BiasSparkDataset", py::make_tuple(m["BaseSparkDatasetMixin"], object(m["BiasDataset"][frame_pair])),
                 "\n    Implementation of the BiasDataset class using spark dataframes\n    ");
    cls.method({
        .name = "__init__",
        .params = init_params(m),
        .body = init,
    });

    cls.property({
        .name = "protected_name",
        .params = {param("self")},
        .body = [](const Call& c) { return object(c["self"].attr("_protected_name")); },
        .returns = str_,
    });
    const std::pair<const char*, const char*> protected_columns[] = {
        {"protected_training", "_training_data"},
        {"protected_validation", "_validation_data"},
        {"protected_testing", "_testing_data"},
        {"protected", "_all_data"},
    };
    // Each table row becomes a property. The lambda captures the frame field's name, a string
    // literal that lives for the whole program.
    for (const auto& [name, frame] : protected_columns) {
        cls.property({
            .name = name,
            .params = {param("self")},
            .body = [frame](const Call& c) { return protected_of(c["self"], frame); },
            .returns = Any,
        });
    }

    cls.method({
        .name = "get_restricted_features",
        .params = {param("self")},
        .body = get_restricted_features,
        .returns = m["Tuple"][py::make_tuple(str_, py::ellipsis())],
    });
    cls.method({
        .name = "compare_feature",
        .params = {param("self"), param("other_dataset", m["AbstractDataset"][frame_pair]), param("afeature", str_)},
        .body = compare_feature,
    });
    cls.method({
        .name = "get_metric_calculation_params",
        .params = {param("self")},
        .body = get_metric_calculation_params,
        .returns = m["Tuple"],
    });
    // Returns the protected column's name, not its data.
    cls.method({
        .name = "get_protected_metric_calculation_params",
        .params = {param("self")},
        .body = [](const Call& c) { return object(c["self"].attr("protected_name")); },
        .returns = Any,
    });
    cls.build();
}

}  // namespace emberkit
