// emberkit.datasets.base_spark_dataset: construction, feature categories and the class
// table. The profile engine, the histograms and the integrity checks live beside it,
// in base_spark_dataset/.
#include "emberkit/bodies.h"
#include "emberkit/datasets/base_spark_dataset/methods.h"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace emberkit {
namespace {

using namespace base_spark_dataset;

using rt::Call;
using rt::FunctionDef;
using rt::object;
using rt::param;
using rt::Value;

// ---- construction ---------------------------------------------------------------

// `feature_names` is a set: a list would be scanned once per name.
void check_roles_are_features(py::handle names, const py::set& feature_names, const char* prefix, const char* suffix) {
    // Converting `names` to a set first means a name listed twice is checked only once. The first
    // name not in `feature_names` raises, and set iteration order decides which one that is when
    // several are missing.
    for (py::handle name : rt::to_set(names))
        if (!rt::contains(feature_names, name)) rt::raise(rt::value_error(), rt::cat({prefix, name, suffix}));
}

// A None argument becomes a fresh empty list. Any other value is returned as it is, so an empty
// tuple stays a tuple.
Value or_empty(const Value& names) { return names.is_none() ? Value(py::list()) : names; }

// The three splits; those left out become empty frames with the schema of the first
// one given.
std::array<Value, 3> splits_of(const Call& c) {
    // The order training, validation, testing is fixed here, and init stores index 0, 1 and 2
    // under those names.
    std::array<Value, 3> splits = {c["training_data"], c["validation_data"], c["testing_data"]};
    // `given` is the first split that is not None, in that order. For example, if only
    // testing_data is passed, the training and validation frames are built from the testing
    // schema.
    const Value* given = nullptr;
    for (const Value& split : splits) {
        if (!split.is_none()) {
            given = &split;
            break;
        }
    }
    // This is raised before the session lookup, so it applies even when no Spark session exists.
    if (!given) rt::raise(rt::value_error(), "Expected training, validation or test data.");
    Value schema = given->attr("schema");

    // getActiveSession returns None when no session is active in this thread, and that case is
    // turned into an exception here.
    Value session = c.module["SparkSession"].attr("getActiveSession")();
    if (session.is_none()) rt::raise(rt::exception(), "Unable to get active spark session.");

    // Lazy and job-free: an empty local relation with the schema of the given split.
    for (Value& split : splits)
        if (split.is_none()) split = session.attr("createDataFrame")(py::list(), py::arg("schema") = schema);
    return splits;
}

// The target column: the one named, or the last of the training data; every split has it.
Value target_name_of(const Call& c, const std::array<Value, 3>& splits) {
    // With no target_name, the last column of splits[0] is used. That frame may be an empty one
    // built from the given split's schema, so the name still comes from the given split. Because
    // filled-in splits share that schema, only splits passed by the caller can fail the membership
    // check below. The error names the first split that fails.
    Value target_name = c.is_none("target_name") ? Value(splits[0].attr("columns"))[-1] : c["target_name"];
    const std::array<const char*, 3> split_names = {"training", "validation", "test"};
    for (size_t i = 0; i < splits.size(); ++i)
        if (!in(target_name, splits[i].attr("columns")))
            rt::raise(rt::value_error(), rt::cat({target_name, " not in ", split_names[i], " data"}));
    return target_name;
}

// Every feature has one category, and the splits have the same columns.
void check_features(const Value& self) {
    // This union includes the id and date lists as they are, so a feature counts as specified if
    // it appears in any of the four. For example, features [a, b, c] with categorical [a] and id
    // [b] raises for {c}.
    Value specified_features = set_of(self.attr("_categorical_features")) | set_of(self.attr("_continuous_features")) |
                               set_of(self.attr("_id_features")) | set_of(self.attr("_date_features"));
    Value unspecified_features = set_of(self.attr("_feature_names")) - specified_features;
    if (unspecified_features)
        rt::raise(rt::value_error(), rt::cat({"Category of features ", unspecified_features, " not specified."}));

    Value training_columns = self.attr("_training_data").attr("columns");
    Value number_of_columns = rt::len(training_columns);
    // The training data must have exactly one column more than the feature names, and that extra
    // column is taken to be the target. For example, 4 columns need 3 feature names. The message
    // reports the column count as the expected number.
    if (rt::len(self.attr("_feature_names")) + 1 != rt::len(training_columns))
        rt::raise(rt::value_error(), rt::cat({"Expecting ", number_of_columns, " feature names but you provided ",
                                              Value(rt::len(self.attr("_feature_names"))), "."}));
    Value validation_columns = self.attr("_validation_data").attr("columns");
    // Python list equality compares both names and order. A validation split with the same columns
    // in a different order therefore raises, even though its length is the one the message
    // mentions.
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
    // DataFrame.union matches columns by position, not by name. The ordered column equality
    // enforced by check_features is what makes the rows line up, so this must run after it.
    Value all_data = self.attr("_training_data")
                         .attr("union")(self.attr("_validation_data"))
                         .attr("union")(self.attr("_testing_data"));
    self.attr("_all_data") = all_data;
    // drop() takes the name literally (no dot or backtick parsing).
    self.attr("_all_features") = all_data.attr("drop")(self.attr("_target_name"));

    // date_feature_names is the class property that returns _date_features as a tuple. It works
    // here because init has already stored _date_features.
    Value id_list = self.attr("_id_features");
    Value date_feature_names = self.attr("date_feature_names");
    Value target = self.attr("_target_name");
    py::list non_id_date_features;
    // Order follows _feature_names. Ids, dates and the target are skipped, so the target never
    // appears twice when it is appended later.
    for (py::handle x : self.attr("_feature_names"))
        if (!in(x, id_list) && !in(x, date_feature_names) && x != target) non_id_date_features.append(x);
    self.attr("_non_id_date_features") = non_id_date_features;
}

// Checks run in this order: feature names, splits, target, role membership, then
// categorical/continuous overlap. The instance attributes are stored only after that.
// check_features and set_combined_data read those attributes, so they must come last.
object init(const Call& c) {
    const Value& self = c["self"];
    const Value& feature_names = c["feature_names"];
    // A missing feature list is rejected before the splits are examined, so this error wins even
    // when no data is given either.
    if (feature_names.is_none()) rt::raise(rt::value_error(), "No feature names specified.");

    Value categorical_features = or_empty(c["categorical_features"]);
    Value continuous_features = or_empty(c["continuous_features"]);
    Value date_features = or_empty(c["date_features"]);
    Value id_features = or_empty(c["id_features"]);

    // History is stored before any validation. If a later step raises, the attribute stays set on
    // the partly built instance.
    self.attr("_history") = or_empty(c["history"]);

    std::array<Value, 3> splits = splits_of(c);
    Value target_name = target_name_of(c, splits);

    // The set is built once and shared by the four membership checks below.
    py::set feature_set = rt::to_set(feature_names);
    check_roles_are_features(categorical_features, feature_set, "Categorical feature \"",
                             "\" not present in features.");
    check_roles_are_features(continuous_features, feature_set, "Continuous feature\" ", "\" not present in features.");
    check_roles_are_features(date_features, feature_set, "Date feature\" ", "\" not present in features.");
    check_roles_are_features(id_features, feature_set, "ID feature\" ", "\" not present in features.");

    // The overlap is tested on the lists as given, before ids and dates are removed. So a feature
    // listed as categorical, continuous and id still raises.
    py::list features_cat_and_cont = rt::to_list(set_of(categorical_features) & set_of(continuous_features));
    if (!features_cat_and_cont.empty())
        rt::raise(rt::value_error(),
                  rt::cat({"Features ", features_cat_and_cont, " are bothcategorical and continuous."}));

    // Id and date roles take precedence. For example, categorical [a, b] with id [b] stores
    // categorical as [a]. Going through sets also means the stored order follows set iteration,
    // not the caller's order.
    Value id_or_date = set_of(id_features) | set_of(date_features);
    py::list categorical = rt::to_list(set_of(categorical_features) - id_or_date);
    py::list continuous = rt::to_list(set_of(continuous_features) - id_or_date);

    self.attr("_training_data") = splits[0];
    self.attr("_validation_data") = splits[1];
    self.attr("_testing_data") = splits[2];
    // Each list is stored as a new list, so later changes to the caller's sequences do not reach
    // the instance.
    self.attr("_feature_names") = rt::to_list(feature_names);
    self.attr("_categorical_features") = rt::to_list(categorical);
    self.attr("_continuous_features") = rt::to_list(continuous);
    self.attr("_date_features") = rt::to_list(date_features);
    self.attr("_id_features") = rt::to_list(id_features);
    self.attr("_target_categorical") = c["target_categorical"];
    self.attr("_target_name") = target_name;
    // A random uuid4 string identifies the instance, and it doubles as the name when none is
    // given.
    Value id = rt::str(c.module["uuid"].attr("uuid4")());
    self.attr("_id") = id;
    self.attr("name") = c.is_none("name") ? id : c["name"];
    // The checksums start empty: an empty string and an empty dict. The checksum and
    // overall_checksum properties return these attributes directly.
    self.attr("_overall_checksum") = py::str("");
    self.attr("_checksum") = py::dict();

    // Both calls read the attributes set just above, which is why they follow the assignments.
    // set_combined_data relies on check_features having confirmed that the split columns match.
    check_features(self);
    set_combined_data(self);
    return py::none();
}

// ---- feature categories ---------------------------------------------------------

// Reassigns one of the two plain categories to `value` and gives every other plain
// feature the other category.
void set_category(const Call& c, const char* chosen_field, const char* other_field) {
    // The target is accepted in `value` but removed afterwards. Anything else outside
    // _feature_names raises, and the message lists what lies outside the features. For example,
    // features {a, b, c}, id {c} and value [a, target] give a chosen list of [a] and an other list
    // of [b]. Ids and dates are not removed from the chosen list here. Instead, that list is
    // passed with the id and date lists to ensure_mutual_exclusion.
    const Value& self = c["self"];
    Value new_set = set_of(c["value"]);
    Value restricted = set_of(self.attr("get_restricted_features")());
    Value feature_set = set_of(self.attr("_feature_names"));
    Value all_features_and_target = feature_set | restricted;
    if (!(new_set <= all_features_and_target))
        rt::raise(rt::value_error(), rt::cat({"Feature(s) ", new_set - feature_set, " not in dataset features."}));
    new_set = new_set - set_of(self.attr("get_restricted_features")());
    self.attr(chosen_field) = rt::to_list(new_set);
    // Every feature that is not chosen, not an id and not a date goes to the other category.
    // Assigning one category therefore rewrites both.
    Value rest = set_of(self.attr("_feature_names")) - new_set - set_of(self.attr("_id_features")) -
                 set_of(self.attr("_date_features"));
    self.attr(other_field) = rt::to_list(rest);
    // The id and date lists are each appended as a whole, so `others` holds two lists rather than
    // their elements.
    py::list others;
    others.append(self.attr("_id_features"));
    others.append(self.attr("_date_features"));
    c.module["ensure_mutual_exclusion"](self.attr(chosen_field), others);
}

// The entries of _feature_names, in order, outside every list of `excluded`.
object names_excluding(const Value& self, std::vector<Value> excluded) {
    // `excluded` is a by-value copy, so adding the restricted names does not touch the caller's
    // vector. Because of this push, the target is excluded from every result.
    excluded.push_back(self.attr("get_restricted_features")());
    py::list result;
    for (py::handle x : self.attr("_feature_names")) {
        bool keep = true;
        // Once `keep` is false, the && skips the remaining membership tests.
        for (const Value& group : excluded) keep = keep && !in(x, group);
        if (keep) result.append(x);
    }
    return rt::to_tuple(result);
}

std::string returns_doc(const std::string& first_line, const std::string& type) {
    // The eight-space indentation and the trailing newline plus indent make the generated text
    // read like an indented method docstring.
    return first_line + "\n\n        Returns:\n            " + type + "\n        ";
}

std::string feature_doc(const std::string& first_line, const std::string& data) {
    return first_line +
           "\n\n        Args:\n            name (str): name of the feature\n\n        Returns:\n"
           "            DataFrame: " +
           data + " of the feature\n        ";
}

object get_metric_calculation_params(const Call& c) {
    const Value& self = c["self"];
    // The target is appended last. _non_id_date_features already leaves it out, so it appears
    // exactly once.
    py::list calculation_features = rt::to_list(self.attr("_non_id_date_features"));
    calculation_features.append(self.attr("target_name"));
    // The validation split is projected to the calculation columns. The result is a 4-tuple of
    // that frame, None, the target name, and None.
    return py::make_tuple(select_names(self.attr("_validation_data"), calculation_features), py::none(),
                          self.attr("target_name"), py::none());
}

}  // namespace

// List order is the positional parameter order of __init__. Every parameter after self defaults to
// None except target_categorical, which defaults to True.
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

// The imports are registered first because later lookups such as m["Optional"] and m["DataFrame"]
// read the names they bind.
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

    // The class has no base classes, only the docstring given here.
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
        // `body` is captured by value, so the property keeps working after this builder lambda's
        // frame is gone.
        cls.property({
            .name = name,
            .params = {param("self")},
            .body = [body](const Call& c) { return body(c["self"]); },
            .returns = returns,
            .doc = std::move(doc),
        });
    };
    auto field = [](const char* field_name) {
        // Only the char pointer is captured. That is fine because every call passes a string
        // literal, which lives for the whole program.
        return [field_name](const Value& self) { return object(self.attr(field_name)); };
    };

    // The property always returns DataBackend.SPARK, whatever the instance holds.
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
    // This counts through the feature_names property, so ids, dates and the target are left out.
    // For example, features [a, b, i] with id [i] gives 2.
    getter("number_of_features", int_,
           [](const Value& self) { return object(py::int_(rt::len(self.attr("feature_names")))); });
    getter("number_of_id_features", int_,
           [](const Value& self) { return object(py::int_(rt::len(self.attr("_id_features")))); });
    getter("number_of_date_features", int_,
           [](const Value& self) { return object(py::int_(rt::len(self.attr("_date_features")))); });
    auto counter = [](const char* frame) {
        // Each access calls DataFrame.count(), which runs a Spark job; the count is not cached.
        return [frame](const Value& self) { return object(self.attr(frame).attr("count")()); };
    };
    // _all_features is the union minus the target column, so it has the same number of rows as
    // _all_data.
    getter("number_of_samples", int_, counter("_all_features"));
    getter("number_of_training_samples", int_, counter("_training_data"));
    getter("number_of_validation_samples", int_, counter("_validation_data"));
    getter("number_of_testing_samples", int_, counter("_testing_data"));

    getter("all_features", DataFrame, [](const Value& self) -> object {
        // all_feature_names excludes only the target, so ids and dates are included in this frame.
        return select_names(self.attr("_all_features"), rt::to_list(self.attr("all_feature_names")));
    });
    // The projections of each split by role; the lists are those fixed at construction.
    auto projection = [](const char* frame, const char* names) {
        // The name list is read on each access. However, _non_id_date_features is set only at
        // construction, so a later set_category call does not change these projections.
        return [frame, names](const Value& self) -> object { return select_names(self.attr(frame), self.attr(names)); };
    };
    auto target_of = [](const char* frame) {
        return [frame](const Value& self) -> object { return select_one(self.attr(frame), self.attr("_target_name")); };
    };
    getter("features", DataFrame, projection("_all_features", "_non_id_date_features"));
    getter("id_features", DataFrame, projection("_all_features", "_id_features"));
    getter("date_features", DataFrame, projection("_all_features", "_date_features"));
    // The loop generates 12 properties: four for each of training, validation and testing. Each
    // one projects the matching split.
    for (auto [suffix, frame] : {std::pair{"training", "_training_data"}, std::pair{"validation", "_validation_data"},
                                 std::pair{"testing", "_testing_data"}}) {
        // Copying `suffix` into a std::string lets "features_" + s build a std::string rather than
        // add two pointers.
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
    // The target is taken from _all_data, because _all_features has had the target column dropped.
    getter("target", DataFrame, target_of("_all_data"));

    // The getter returns a tuple copy, so callers cannot change the stored list. The setter
    // reassigns both plain categories through set_category.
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
    // This mirrors categorical_features with the two fields swapped. Setting continuous features
    // makes every other plain feature categorical.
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
    // This keeps _feature_names order and removes only the names returned by
    // get_restricted_features, that is, the target.
    getter(
        "all_feature_names", names_tuple, [](const Value& self) { return names_excluding(self, {}); },
        returns_doc("Return the names of the features stored in the dataset", "Tuple[str, ...]"));
    getter(
        "feature_names", names_tuple,
        [](const Value& self) {
            // Ids, dates and the target are all excluded here, which is the list
            // number_of_features counts.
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
    // The property calls the is_target_categorical method instead of reading the field. A subclass
    // that overrides the method therefore changes this property too.
    getter("target_categorical", bool_, [](const Value& self) { return object(self.attr("is_target_categorical")()); });
    getter("target_name", str_, field("_target_name"));

    // ---- methods ----
    auto feature_method = [&](const char* name, const char* frame, std::string doc) {
        // `frame` is captured by pointer to a string literal, so each generated method reads its
        // own split at call time.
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
        // Membership is a plain test against the stored list. After set_category runs, the answer
        // follows the reassigned lists.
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
    // The result is the negation of the truthiness of _target_categorical, so any falsy stored
    // value counts as continuous.
    cls.method({
        .name = "is_target_continuous",
        .params = {param("self")},
        .body = [](const Call& c) -> object { return py::bool_(!Value(c["self"].attr("_target_categorical"))); },
        .returns = bool_,
    });
    membership("is_id_feature", "_id_features");
    membership("is_date_feature", "_date_features");
    // This returns a one-element tuple holding the target name. set_category and names_excluding
    // use it to keep the target out of the feature lists.
    cls.method({
        .name = "get_restricted_features",
        .params = {param("self")},
        .body = [](const Call& c) -> object { return py::make_tuple(c["self"].attr("_target_name")); },
        .returns = names_tuple,
    });
    // toPandas collects the whole union, target included, into driver memory.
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
    // bins defaults to 15 when the caller omits it.
    cls.method({
        .name = "histogram",
        .params = {param("self"), param("feature_name", str_), param("bins", int_, py::int_(15))},
        .body = histogram,
    });
    // The alias names the imported spark_min function; feature_extreme resolves it by that name.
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
    // The annotation is the string "AbstractDataset", left as a forward reference.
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
    // gt_feature and lt_feature are required, while ids defaults to None.
    cls.method({
        .name = "check_column_ordering_violations",
        .params = {param("self"), param("gt_feature", str_), param("lt_feature", str_),
                   param("ids", optional_names_tuple, py::none())},
        .body = check_column_ordering_violations,
        .returns = m["Iterator"],
    });
    // Both the subset and the ids default to None.
    cls.method({
        .name = "check_duplicate_row_violations",
        .params = {param("self"), param("duplicate_features_subset", optional_names_tuple, py::none()),
                   param("ids", optional_names_tuple, py::none())},
        .body = check_duplicate_row_violations,
        .returns = m["Iterator"],
    });
    // primary_ids defaults to None and is annotated as an optional list of strings.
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

    // Called after every method and property has been registered.
    cls.build();
}

}  // namespace emberkit
