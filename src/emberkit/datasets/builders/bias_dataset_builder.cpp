/*
 * Defines a builder that extends the simple Spark dataset builder with a protected feature and a
 * flag that keeps it as a model feature, and builds the bias Spark dataset from them. The two
 * factories check the protected column and strip it from the caller's categorical list. They then
 * hand everything else to the base factories through super and set the two extra fields on the
 * builder that comes back. The dataset and datasets entry points turn a BiasParams object into
 * these factory arguments and build at once; bias_params makes such an object from loose values
 * when none is given. reset is overridden, and since the base constructor calls reset, a new
 * builder starts with no protected name and the flag off.
 */
#include "emberkit/bodies.h"
#include "emberkit/datasets/builders/builders.h"

#include <string>

namespace emberkit {
namespace {

using rt::object;
using rt::Value;

// ---------------------------------------------------------------- fluent interface

object reset(const rt::Call& c) {
    const Value& self = c["self"];
    // The base reset runs first and refills every base field; the two bias fields are then set on
    // top.
    rt::super(c.module["BiasSparkDatasetBuilder"], self).attr("reset")();
    self.attr("protected_name") = py::none();
    self.attr("retain_protected_feature") = py::bool_(false);
    // Returning self keeps the call chainable, like the base setters.
    return self;
}

// The simple builder's split and emptiness check, then a bias dataset of the
// builder's state.
object build(const rt::Call& c) {
    const Value& self = c["self"];
    // Splits the single frame when splits are set, and raises DatasetError when no split has a
    // row, before any dataset is made.
    split_and_require_rows(c.module, self);
    // The two bias fields go in after the core fields and before the name, under the keyword names
    // of the bias dataset's constructor.
    return c.module["BiasSparkDataset"](**dataset_arguments(self, {"protected_name", "retain_protected_feature"}));
}

// ---------------------------------------------------------------- factories

void require_protected_feature(const rt::Module& m, py::handle protected_feature) {
    // A None protected feature stops here with DatasetError; this is what dataset or datasets
    // reach when called without bias_params.
    if (protected_feature.is_none())
        dataset_error(m, "No protected feature specified. You might want to use a SimpleDataset.");
}

// A copy of the caller's categorical list (never the list itself), without the
// protected feature unless it stays a model feature.
object categorical_without_protected(py::handle cat_features, py::handle protected_feature,
                                     py::handle retain_protected_feature) {
    // None stays None, so the base factory still derives or guesses the categorical list. Example:
    // ["a", "sex"] with protected "sex" and retain false gives ["a"]; with retain true the copy
    // equals the input. remove drops only the first occurrence, so a name listed twice keeps one
    // entry.
    if (cat_features.is_none()) return py::none();
    py::list cat_features_mod = rt::to_list(cat_features);
    if (!Value(retain_protected_feature) && rt::contains(cat_features_mod, protected_feature))
        cat_features_mod.attr("remove")(protected_feature);
    return cat_features_mod;
}

object with_protected_feature(py::handle abuilder, const rt::Call& c) {
    // The base factory builds with cls(), and cls here is this class or a subclass, so this check
    // fails only when that construction yields some other type.
    if (!rt::isinstance(abuilder, c.module["BiasSparkDatasetBuilder"]))
        rt::raise(rt::exception(), "Problem with the builder");
    // Both setters return the builder, so the chain ends on the same object the base factory made.
    return abuilder.attr("add_protected_name")(c["protected_feature"])
        .attr("set_retain_protected_feature")(c["retain_protected_feature"]);
}

object from_spark_dataframe(const rt::Call& c) {
    Value cls = c["cls"];
    Value spark_df = c["spark_df"];
    Value target = c["target_feature"];
    Value protected_feature = c["protected_feature"];

    py::list columns = rt::to_list(spark_df.attr("columns"));
    // Resolves the target the same way the base factory does: None or an empty string takes the
    // last column, so columns [a, sex, y] give y. The resolved name is passed on, so both
    // factories agree on it.
    if (!target) {
        target = columns[py::int_(-1)];
    } else if (!rt::contains(columns, target)) {
        dataset_error(c.module, rt::cat({"Target feature ", target, " not present in dataframe."}));
    }
    // The protected column is checked before any base work, so a missing column raises
    // DatasetError before the base factory runs any guess over the data.
    require_protected_feature(c.module, protected_feature);
    if (!rt::contains(columns, protected_feature))
        dataset_error(c.module, rt::cat({"Protected feature ", protected_feature, " not present in dataframe."}));

    object cat_features_mod =
        categorical_without_protected(c["cat_features"], protected_feature, c["retain_protected_feature"]);
    // The cleaned categorical list replaces the caller's; every other argument reaches the base
    // factory unchanged.
    object abuilder =
        rt::super(c.module["BiasSparkDatasetBuilder"], cls)
            .attr("from_spark_dataframe")(
                py::arg("spark_df") = spark_df, py::arg("splits") = c["splits"], py::arg("target_feature") = target,
                py::arg("cat_features") = cat_features_mod, py::arg("cont_features") = c["cont_features"],
                py::arg("id_features") = c["id_features"], py::arg("date_features") = c["date_features"],
                py::arg("dataset_name") = c["dataset_name"], py::arg("convert_date_cols") = c["convert_date_cols"],
                py::arg("datetime_format") = c["datetime_format"], py::arg("random_seed") = c["random_seed"]);
    return with_protected_feature(abuilder, c);
}

object from_split_spark_dataframes(const rt::Call& c) {
    Value cls = c["cls"];
    Value protected_feature = c["protected_feature"];
    require_protected_feature(c.module, protected_feature);
    // Frames given as None are skipped here. The base factory later fills them with empty frames
    // that have the first given frame's schema, and that frame has passed this check.
    for (const char* which : {"training", "validation", "testing"}) {
        object frame = c[which];
        if (!frame.is_none() && !rt::contains(frame.attr("columns"), protected_feature))
            dataset_error(c.module,
                          rt::cat({"Protected feature ", protected_feature, " not present in ", which, " dataframe."}));
    }

    object cat_features_mod =
        categorical_without_protected(c["cat_features"], protected_feature, c["retain_protected_feature"]);
    // Unlike the single-frame factory, this passes the target unresolved; the base factory picks
    // the training frame's last column when it is None.
    object abuilder =
        rt::super(c.module["BiasSparkDatasetBuilder"], cls)
            .attr("from_split_spark_dataframes")(
                py::arg("training") = c["training"], py::arg("validation") = c["validation"],
                py::arg("testing") = c["testing"], py::arg("target_feature") = c["target_feature"],
                py::arg("cat_features") = cat_features_mod, py::arg("cont_features") = c["cont_features"],
                py::arg("id_features") = c["id_features"], py::arg("date_features") = c["date_features"],
                py::arg("dataset_name") = c["dataset_name"], py::arg("convert_date_cols") = c["convert_date_cols"],
                py::arg("datetime_format") = c["datetime_format"]);
    return with_protected_feature(abuilder, c);
}

object protected_of(py::handle bias_params) {
    // None bias_params yields None, which require_protected_feature then rejects inside the
    // factory.
    return bias_params.is_none() ? object(py::none()) : object(bias_params.attr("protected"));
}

object dataset(const rt::Call& c) {
    object protected_feature = protected_of(c["bias_params"]);
    // remove_protected_from_features is inverted into the retain flag: its default of true gives
    // retain false, so the protected column leaves the model features.
    py::bool_ retain_protected(!c["remove_protected_from_features"]);
    // There is no separate target frame; label names a column of features, and None picks the last
    // column.
    object builder = c.module["BiasSparkDatasetBuilder"].attr("from_spark_dataframe")(
        py::arg("spark_df") = c["features"], py::arg("splits") = c["train_valid_test_splits"],
        py::arg("target_feature") = c["label"], py::arg("cat_features") = c["cat_col"],
        py::arg("cont_features") = c["cont_col"], py::arg("id_features") = c["id_col"],
        py::arg("date_features") = c["date_col"], py::arg("random_seed") = c["random_seed"],
        py::arg("protected_feature") = protected_feature, py::arg("retain_protected_feature") = retain_protected,
        py::arg("convert_date_cols") = c["convert_date_cols"], py::arg("datetime_format") = c["datetime_format"],
        py::arg("dataset_name") = c["name"]);
    // Builds right away, so a DatasetError from the factory or from the row check reaches the
    // caller of dataset.
    return builder.attr("build")();
}

object datasets(const rt::Call& c) {
    object protected_feature = protected_of(c["bias_params"]);
    py::bool_ retain_protected(!c["remove_protected_from_features"]);
    // Same argument mapping as dataset, for three separate frames, which are used as given with no
    // random split or seed.
    object builder = c.module["BiasSparkDatasetBuilder"].attr("from_split_spark_dataframes")(
        py::arg("training") = c["training_features"], py::arg("validation") = c["validation_features"],
        py::arg("testing") = c["testing_features"], py::arg("target_feature") = c["label"],
        py::arg("cat_features") = c["cat_col"], py::arg("cont_features") = c["cont_col"],
        py::arg("id_features") = c["id_col"], py::arg("date_features") = c["date_col"],
        py::arg("protected_feature") = protected_feature, py::arg("retain_protected_feature") = retain_protected,
        py::arg("convert_date_cols") = c["convert_date_cols"], py::arg("datetime_format") = c["datetime_format"],
        py::arg("dataset_name") = c["name"]);
    return builder.attr("build")();
}

object bias_params(const rt::Call& c) {
    // A given bias_params wins, and the five loose values are then ignored.
    if (!c.is_none("bias_params")) return c["bias_params"];
    // Each of the five values passes through as given, None included.
    return c.module["BiasParams"](py::arg("protected") = c["protected"], py::arg("privileged") = c["privileged"],
                                  py::arg("unprivileged") = c["unprivileged"],
                                  py::arg("positive_outcome_label") = c["positive_outcome_label"],
                                  py::arg("negative_outcome_label") = c["negative_outcome_label"]);
}

// Appended to docstring summaries so they keep the indentation of a docstring written inside the
// class body.
const char* const kReturnsSelf =
    "\n\n        Returns:\n            BiasSparkDatasetBuilder: the builder itself\n        ";

}  // namespace

void bias_dataset_builder_body(rt::Module& m) {
    m.import_from("typing", {"List", "Optional", "Tuple"});
    m.import_from("zentrik.biasparams", {"BiasParams"});
    m.import_from("zentrik.config", {"use_config_for_missing_args", "use_config_section_for_missing_args"});
    m.import_from("pyspark.sql", {{"DataFrame", "SparkDataFrame"}});
    m.import_from("", {"BiasSparkDataset"}, 2);
    m.import_from("simple_dataset_builder", {"DatasetError", "SimpleSparkDatasetBuilder"}, 1);

    object str_ = rt::builtin("str");
    object bool_ = rt::builtin("bool");
    object SparkDataFrame = m["SparkDataFrame"];
    object Optional = m["Optional"];
    object optional_list = Optional[m["List"][str_]];
    object optional_str = Optional[str_];
    object optional_df = Optional[SparkDataFrame];
    object optional_bias_params = Optional[m["BiasParams"]];
    object self_type = py::str("BiasSparkDatasetBuilder");
    object BiasSparkDataset = m["BiasSparkDataset"];
    object none = py::none();
    // One decorator reading the dataset config section serves both datasets and bias_params.
    object from_dataset_section = m["use_config_section_for_missing_args"](py::arg("section_name") = "dataset");

    // Methods not defined below, such as the role setters and convert_date_columns, come from the
    // simple builder.
    auto cls = m.class_("BiasSparkDatasetBuilder", py::make_tuple(m["SimpleSparkDatasetBuilder"]));

    cls.method({
        .name = "reset",
        .params = {rt::param("self")},
        .body = reset,
        .doc = std::string("Reset the builder.") + kReturnsSelf,
    });
    cls.method({
        .name = "build",
        .params = {rt::param("self")},
        .body = build,
        .doc = std::string("Builds and returns a SimpleDataset object\n\n"
                           "        Returns:\n"
                           "            BiasSparkDataset: a dataset of the builder's data, feature roles and\n"
                           "            protected feature\n"
                           "        "),
    });
    // Writes the argument to the protected_name field, which build passes to the dataset.
    cls.method({
        .name = "add_protected_name",
        .params = {rt::param("self"), rt::param("protected_name", str_)},
        .body = [](const rt::Call& c) { return setter(c, "protected_name", "protected_name"); },
        .returns = self_type,
        .doc = std::string("Adds the specified name for the dataset protected feature.\n\n"
                           "        Args:\n"
                           "            protected_name: name of the column whose values divide the rows into groups\n"
                           "        Returns:\n"
                           "            BiasSparkDatasetBuilder: the builder itself\n"
                           "        "),
    });
    cls.method({
        .name = "set_retain_protected_feature",
        .params = {rt::param("self"), rt::param("retain_protected_feature", bool_)},
        .body = [](const rt::Call& c) { return setter(c, "retain_protected_feature", "retain_protected_feature"); },
        .returns = self_type,
    });

    // The simple builder's factories, with the protected feature last.
    auto with_protected = [&](std::vector<rt::Param> params) {
        // Appended after every base parameter, so positional calls that are valid for the base
        // factory keep their meaning.
        params.push_back(rt::param("protected_feature", optional_str, none));
        params.push_back(rt::param("retain_protected_feature", bool_, py::bool_(false)));
        return params;
    };
    cls.classmethod({
        .name = "from_spark_dataframe",
        .params = with_protected(from_spark_dataframe_params(m)),
        .body = from_spark_dataframe,
        .returns = self_type,
    });
    cls.classmethod({
        .name = "from_split_spark_dataframes",
        .params = with_protected(from_split_spark_dataframes_params(m)),
        .body = from_split_spark_dataframes,
        .returns = self_type,
    });
    // The default splits (0.8, 0.2, 0.0) leave the test split empty, unlike the factory default of
    // (0.6, 0.2, 0.2).
    cls.classmethod(
        {
            .name = "dataset",
            .params = {rt::param("cls"), rt::param("features", SparkDataFrame), rt::param("label", optional_str, none),
                       rt::param("cat_col", optional_list, none), rt::param("cont_col", optional_list, none),
                       rt::param("train_valid_test_splits", {}, py::make_tuple(0.8, 0.2, 0.0)),
                       rt::param("id_col", optional_list, none), rt::param("date_col", optional_list, none),
                       rt::param("bias_params", optional_bias_params, none),
                       rt::param("convert_date_cols", bool_, py::bool_(false)),
                       rt::param("datetime_format", str_, py::str("")),
                       rt::param("remove_protected_from_features", bool_, py::bool_(true)),
                       rt::param("random_seed", {}, py::int_(2)), rt::param("name", {}, none)},
            .body = dataset,
            .returns = BiasSparkDataset,
        },
        {m["use_config_for_missing_args"]});
    // No splits or seed: the three frames are used as given.
    cls.classmethod(
        {
            .name = "datasets",
            .params = {rt::param("cls"), rt::param("training_features", optional_df, none),
                       rt::param("validation_features", optional_df, none),
                       rt::param("testing_features", optional_df, none), rt::param("label", optional_str, none),
                       rt::param("cat_col", optional_list, none), rt::param("cont_col", optional_list, none),
                       rt::param("bias_params", optional_bias_params, none),
                       rt::param("remove_protected_from_features", bool_, py::bool_(true)),
                       rt::param("id_col", optional_list, none), rt::param("date_col", optional_list, none),
                       rt::param("convert_date_cols", {}, py::bool_(false)),
                       rt::param("datetime_format", str_, py::str("")), rt::param("name", optional_str, none)},
            .body = datasets,
            .returns = BiasSparkDataset,
        },
        {from_dataset_section});
    cls.classmethod(
        {
            .name = "bias_params",
            .params = {rt::param("cls"), rt::param("bias_params", optional_bias_params, none),
                       rt::param("protected", {}, none), rt::param("privileged", {}, none),
                       rt::param("unprivileged", {}, none), rt::param("positive_outcome_label", {}, none),
                       rt::param("negative_outcome_label", {}, none)},
            .body = bias_params,
        },
        {from_dataset_section});
    cls.build();
}

}  // namespace emberkit
