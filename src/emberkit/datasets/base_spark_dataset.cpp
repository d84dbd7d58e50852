#include "emberkit/bodies.h"
#include "emberkit/datasets/datasets.h"
#include "emberkit/utils.h"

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

    cls.build();
}

}  // namespace emberkit
