#include "emberkit/bodies.h"

#include <string>

namespace emberkit {
namespace {

using rt::object;

[[noreturn]] void dataset_error(const rt::Module& m, const std::string& message) {
    rt::raise(m["DatasetError"], message);
}

// `a, b, c = value` with the interpreter's messages when the length differs.
py::list unpack_three(py::handle value) {
    py::list items = rt::to_list(value);
    py::ssize_t got = rt::len(items);
    if (got > 3) rt::raise(rt::value_error(), "too many values to unpack (expected 3)");
    if (got < 3)
        rt::raise(rt::value_error(),
                  rt::cat({"not enough values to unpack (expected 3, got ", std::to_string(got), ")"}));
    return items;
}

// ---------------------------------------------------------------- fluent interface

object reset(const rt::Module& m, const rt::Args& a) {
    object self = a["self"];
    rt::super(m["BiasSparkDatasetBuilder"], self).attr("reset")();
    py::setattr(self, "protected_name", py::none());
    py::setattr(self, "retain_protected_feature", py::bool_(false));
    return self;
}

// The random split and the emptiness check of the simple builder's build, then a
// bias dataset of the builder's state.
object build(const rt::Module& m, const rt::Args& a) {
    object self = a["self"];
    object splits = self.attr("splits");
    object feature_data = self.attr("feature_data");
    if (rt::len(splits) > 0 && !feature_data.is_none()) {
        py::list parts = unpack_three(feature_data.attr("randomSplit")(splits, self.attr("random_seed")));
        py::setattr(self, "training_data", parts[0]);
        py::setattr(self, "validation_data", parts[1]);
        py::setattr(self, "test_data", parts[2]);
    }
    bool has_data = false;
    for (const char* split : {"training_data", "validation_data", "test_data"}) {
        object frame = self.attr(split);
        if (!frame.is_none() && !rt::truthy(rt::eq(frame.attr("count")(), py::int_(0)))) {
            has_data = true;
            break;
        }
    }
    if (!has_data) dataset_error(m, "No training, test or validation data provided.");
    return m["BiasSparkDataset"](
        py::arg("training_data") = self.attr("training_data"),
        py::arg("validation_data") = self.attr("validation_data"),
        py::arg("testing_data") = self.attr("test_data"),
        py::arg("feature_names") = self.attr("feature_names"),
        py::arg("categorical_features") = self.attr("categorical_features"),
        py::arg("continuous_features") = self.attr("continuous_features"),
        py::arg("id_features") = self.attr("id_features"),
        py::arg("date_features") = self.attr("date_features"),
        py::arg("target_name") = self.attr("target_name"),
        py::arg("target_categorical") = self.attr("target_categorical"),
        py::arg("protected_name") = self.attr("protected_name"),
        py::arg("retain_protected_feature") = self.attr("retain_protected_feature"),
        py::arg("name") = self.attr("name"));
}

object setter(const rt::Args& a, const char* attribute) {
    object self = a["self"];
    py::setattr(self, attribute, a[attribute]);
    return self;
}

// ---------------------------------------------------------------- factories

void require_protected_feature(const rt::Module& m, py::handle protected_feature) {
    if (protected_feature.is_none())
        dataset_error(m, "No protected feature specified. You might want to use a SimpleDataset.");
}

// A copy of the caller's categorical list (never the list itself), without the
// protected feature unless it stays a model feature.
object categorical_without_protected(py::handle cat_features, py::handle protected_feature,
                                     py::handle retain_protected_feature) {
    if (cat_features.is_none()) return py::none();
    py::list cat_features_mod = rt::to_list(cat_features);
    if (!rt::truthy(retain_protected_feature) && rt::contains(cat_features_mod, protected_feature))
        cat_features_mod.attr("remove")(protected_feature);
    return cat_features_mod;
}

object with_protected_feature(const rt::Module& m, py::handle abuilder, const rt::Args& a) {
    if (!rt::isinstance(abuilder, m["BiasSparkDatasetBuilder"])) rt::raise(rt::exception(), "Problem with the builder");
    return abuilder.attr("add_protected_name")(a["protected_feature"])
        .attr("set_retain_protected_feature")(a["retain_protected_feature"]);
}

object from_spark_dataframe(const rt::Module& m, const rt::Args& a) {
    object cls = a["cls"];
    object spark_df = a["spark_df"];
    object target = a["target_feature"];
    object protected_feature = a["protected_feature"];

    py::list columns = rt::to_list(spark_df.attr("columns"));
    if (!rt::truthy(target)) {
        target = columns[py::int_(-1)];
    } else if (!rt::contains(columns, target)) {
        dataset_error(m, rt::cat({"Target feature ", target, " not present in dataframe."}));
    }
    require_protected_feature(m, protected_feature);
    if (!rt::contains(columns, protected_feature))
        dataset_error(m, rt::cat({"Protected feature ", protected_feature, " not present in dataframe."}));

    object cat_features_mod =
        categorical_without_protected(a["cat_features"], protected_feature, a["retain_protected_feature"]);
    object abuilder = rt::super(m["BiasSparkDatasetBuilder"], cls)
                          .attr("from_spark_dataframe")(
                              py::arg("spark_df") = spark_df, py::arg("splits") = a["splits"],
                              py::arg("target_feature") = target, py::arg("cat_features") = cat_features_mod,
                              py::arg("cont_features") = a["cont_features"],
                              py::arg("id_features") = a["id_features"],
                              py::arg("date_features") = a["date_features"],
                              py::arg("dataset_name") = a["dataset_name"],
                              py::arg("convert_date_cols") = a["convert_date_cols"],
                              py::arg("datetime_format") = a["datetime_format"],
                              py::arg("random_seed") = a["random_seed"]);
    return with_protected_feature(m, abuilder, a);
}

object from_split_spark_dataframes(const rt::Module& m, const rt::Args& a) {
    object cls = a["cls"];
    object protected_feature = a["protected_feature"];
    require_protected_feature(m, protected_feature);
    for (const char* which : {"training", "validation", "testing"}) {
        object frame = a[which];
        if (!frame.is_none() && !rt::contains(frame.attr("columns"), protected_feature))
            dataset_error(m, rt::cat({"Protected feature ", protected_feature, " not present in ", which,
                                      " dataframe."}));
    }

    object cat_features_mod =
        categorical_without_protected(a["cat_features"], protected_feature, a["retain_protected_feature"]);
    object abuilder = rt::super(m["BiasSparkDatasetBuilder"], cls)
                          .attr("from_split_spark_dataframes")(
                              py::arg("training") = a["training"], py::arg("validation") = a["validation"],
                              py::arg("testing") = a["testing"], py::arg("target_feature") = a["target_feature"],
                              py::arg("cat_features") = cat_features_mod,
                              py::arg("cont_features") = a["cont_features"],
                              py::arg("id_features") = a["id_features"],
                              py::arg("date_features") = a["date_features"],
                              py::arg("dataset_name") = a["dataset_name"],
                              py::arg("convert_date_cols") = a["convert_date_cols"],
                              py::arg("datetime_format") = a["datetime_format"]);
    return with_protected_feature(m, abuilder, a);
}

object protected_of(py::handle bias_params) {
    return bias_params.is_none() ? object(py::none()) : object(bias_params.attr("protected"));
}

object dataset(const rt::Module& m, const rt::Args& a) {
    object protected_feature = protected_of(a["bias_params"]);
    py::bool_ retain_protected(!rt::truthy(a["remove_protected_from_features"]));
    object builder = m["BiasSparkDatasetBuilder"].attr("from_spark_dataframe")(
        py::arg("spark_df") = a["features"], py::arg("splits") = a["train_valid_test_splits"],
        py::arg("target_feature") = a["label"], py::arg("cat_features") = a["cat_col"],
        py::arg("cont_features") = a["cont_col"], py::arg("id_features") = a["id_col"],
        py::arg("date_features") = a["date_col"], py::arg("random_seed") = a["random_seed"],
        py::arg("protected_feature") = protected_feature, py::arg("retain_protected_feature") = retain_protected,
        py::arg("convert_date_cols") = a["convert_date_cols"], py::arg("datetime_format") = a["datetime_format"],
        py::arg("dataset_name") = a["name"]);
    return builder.attr("build")();
}

object datasets(const rt::Module& m, const rt::Args& a) {
    object protected_feature = protected_of(a["bias_params"]);
    py::bool_ retain_protected(!rt::truthy(a["remove_protected_from_features"]));
    object builder = m["BiasSparkDatasetBuilder"].attr("from_split_spark_dataframes")(
        py::arg("training") = a["training_features"], py::arg("validation") = a["validation_features"],
        py::arg("testing") = a["testing_features"], py::arg("target_feature") = a["label"],
        py::arg("cat_features") = a["cat_col"], py::arg("cont_features") = a["cont_col"],
        py::arg("id_features") = a["id_col"], py::arg("date_features") = a["date_col"],
        py::arg("protected_feature") = protected_feature, py::arg("retain_protected_feature") = retain_protected,
        py::arg("convert_date_cols") = a["convert_date_cols"], py::arg("datetime_format") = a["datetime_format"],
        py::arg("dataset_name") = a["name"]);
    return builder.attr("build")();
}

object bias_params(const rt::Module& m, const rt::Args& a) {
    if (!a.is_none("bias_params")) return a["bias_params"];
    return m["BiasParams"](py::arg("protected") = a["protected"], py::arg("privileged") = a["privileged"],
                           py::arg("unprivileged") = a["unprivileged"],
                           py::arg("positive_outcome_label") = a["positive_outcome_label"],
                           py::arg("negative_outcome_label") = a["negative_outcome_label"]);
}

const char* const kReturnsSelf = "\n\n        Returns:\n            BiasSparkDatasetBuilder: the builder itself\n        ";

}  // namespace

void bias_dataset_builder_body(rt::Module& m) {
    m.import_from("typing", {"List", "Optional", "Tuple"});
    m.import_from("zentrik.biasparams", {"BiasParams"});
    m.import_from("zentrik.config", {"use_config_for_missing_args", "use_config_section_for_missing_args"});
    m.import_from("pyspark.sql", {{"DataFrame", "SparkDataFrame"}});
    m.import_from("", {"BiasSparkDataset"}, 2);
    m.import_from("simple_dataset_builder", {"DatasetError", "SimpleSparkDatasetBuilder"}, 1);

    rt::Module mod = m;
    object str_ = rt::builtin("str");
    object bool_ = rt::builtin("bool");
    object int_ = rt::builtin("int");
    object float_ = rt::builtin("float");
    object SparkDataFrame = m["SparkDataFrame"];
    object Optional = m["Optional"];
    object optional_list = Optional[m["List"][str_]];
    object optional_str = Optional[str_];
    object optional_df = Optional[SparkDataFrame];
    object optional_bias_params = Optional[m["BiasParams"]];
    object splits_type = m["Tuple"][py::make_tuple(float_, float_, float_)];
    object self_type = py::str("BiasSparkDatasetBuilder");
    object BiasSparkDataset = m["BiasSparkDataset"];
    object none = py::none();
    object from_dataset_section = m["use_config_section_for_missing_args"](py::arg("section_name") = "dataset");

    auto cls = m.class_("BiasSparkDatasetBuilder", py::make_tuple(m["SimpleSparkDatasetBuilder"]));

    cls.method({
        .name = "reset",
        .params = {rt::param("self")},
        .body = [mod](const rt::Args& a) { return reset(mod, a); },
        .doc = std::string("Reset the builder.") + kReturnsSelf,
    });
    cls.method({
        .name = "build",
        .params = {rt::param("self")},
        .body = [mod](const rt::Args& a) { return build(mod, a); },
        .doc = std::string("Builds and returns a SimpleDataset object\n\n"
                           "        Returns:\n"
                           "            BiasSparkDataset: a dataset of the builder's data, feature roles and\n"
                           "            protected feature\n"
                           "        "),
    });
    cls.method({
        .name = "add_protected_name",
        .params = {rt::param("self"), rt::param("protected_name", str_)},
        .body = [](const rt::Args& a) { return setter(a, "protected_name"); },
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
        .body = [](const rt::Args& a) { return setter(a, "retain_protected_feature"); },
        .returns = self_type,
    });

    cls.classmethod({
        .name = "from_spark_dataframe",
        .params = {rt::param("cls"),
                   rt::param("spark_df", SparkDataFrame),
                   rt::param("splits", splits_type, py::make_tuple(0.6, 0.2, 0.2)),
                   rt::param("target_feature", optional_str, none),
                   rt::param("cat_features", optional_list, none),
                   rt::param("cont_features", optional_list, none),
                   rt::param("id_features", optional_list, none),
                   rt::param("date_features", optional_list, none),
                   rt::param("dataset_name", optional_str, none),
                   rt::param("convert_date_cols", {}, py::bool_(false)),
                   rt::param("datetime_format", str_, py::str("")),
                   rt::param("random_seed", int_, py::int_(2)),
                   rt::param("protected_feature", optional_str, none),
                   rt::param("retain_protected_feature", bool_, py::bool_(false))},
        .body = [mod](const rt::Args& a) { return from_spark_dataframe(mod, a); },
        .returns = self_type,
    });
    cls.classmethod({
        .name = "from_split_spark_dataframes",
        .params = {rt::param("cls"),
                   rt::param("training", optional_df, none),
                   rt::param("validation", optional_df, none),
                   rt::param("testing", optional_df, none),
                   rt::param("target_feature", optional_str, none),
                   rt::param("cat_features", optional_list, none),
                   rt::param("cont_features", optional_list, none),
                   rt::param("id_features", optional_list, none),
                   rt::param("date_features", optional_list, none),
                   rt::param("convert_date_cols", {}, py::bool_(false)),
                   rt::param("datetime_format", str_, py::str("")),
                   rt::param("dataset_name", optional_str, none),
                   rt::param("protected_feature", optional_str, none),
                   rt::param("retain_protected_feature", bool_, py::bool_(false))},
        .body = [mod](const rt::Args& a) { return from_split_spark_dataframes(mod, a); },
        .returns = self_type,
    });
    cls.classmethod(
        {
            .name = "dataset",
            .params = {rt::param("cls"),
                       rt::param("features", SparkDataFrame),
                       rt::param("label", optional_str, none),
                       rt::param("cat_col", optional_list, none),
                       rt::param("cont_col", optional_list, none),
                       rt::param("train_valid_test_splits", {}, py::make_tuple(0.8, 0.2, 0.0)),
                       rt::param("id_col", optional_list, none),
                       rt::param("date_col", optional_list, none),
                       rt::param("bias_params", optional_bias_params, none),
                       rt::param("convert_date_cols", bool_, py::bool_(false)),
                       rt::param("datetime_format", str_, py::str("")),
                       rt::param("remove_protected_from_features", bool_, py::bool_(true)),
                       rt::param("random_seed", {}, py::int_(2)),
                       rt::param("name", {}, none)},
            .body = [mod](const rt::Args& a) { return dataset(mod, a); },
            .returns = BiasSparkDataset,
        },
        {m["use_config_for_missing_args"]});
    cls.classmethod(
        {
            .name = "datasets",
            .params = {rt::param("cls"),
                       rt::param("training_features", optional_df, none),
                       rt::param("validation_features", optional_df, none),
                       rt::param("testing_features", optional_df, none),
                       rt::param("label", optional_str, none),
                       rt::param("cat_col", optional_list, none),
                       rt::param("cont_col", optional_list, none),
                       rt::param("bias_params", optional_bias_params, none),
                       rt::param("remove_protected_from_features", bool_, py::bool_(true)),
                       rt::param("id_col", optional_list, none),
                       rt::param("date_col", optional_list, none),
                       rt::param("convert_date_cols", {}, py::bool_(false)),
                       rt::param("datetime_format", str_, py::str("")),
                       rt::param("name", optional_str, none)},
            .body = [mod](const rt::Args& a) { return datasets(mod, a); },
            .returns = BiasSparkDataset,
        },
        {from_dataset_section});
    cls.classmethod(
        {
            .name = "bias_params",
            .params = {rt::param("cls"),
                       rt::param("bias_params", optional_bias_params, none),
                       rt::param("protected", {}, none),
                       rt::param("privileged", {}, none),
                       rt::param("unprivileged", {}, none),
                       rt::param("positive_outcome_label", {}, none),
                       rt::param("negative_outcome_label", {}, none)},
            .body = [mod](const rt::Args& a) { return bias_params(mod, a); },
        },
        {from_dataset_section});
    cls.build();
}

}  // namespace emberkit
