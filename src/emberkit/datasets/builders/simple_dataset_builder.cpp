/*
 * Defines the simple Spark dataset builder, its DatasetError and the helpers that the bias builder
 * shares. A builder holds either one feature frame or three split frames, plus feature and target
 * names, four role lists and split settings. Fluent setters fill these fields; build randomly
 * splits the single frame, checks for rows and passes every field as keywords to the Spark
 * dataset. The two factories read the columns and choose the target, add names and data, then add
 * the id and date roles. They then settle the categorical and continuous roles from the given
 * lists or a guess over the data, and mark a continuous target. Setting one of the two value roles
 * refills the other as the complement of the other three lists, so the order of the add calls
 * matters.
 */
#include "emberkit/bodies.h"
#include "emberkit/datasets/builders/builders.h"
#include "emberkit/spark.h"

#include <optional>

namespace emberkit {
namespace {

using rt::object;
using rt::Value;
using spark::column;

// ---------------------------------------------------------------- helpers

// `a, b, ... = value` with the interpreter's messages when the length differs.
py::list unpack(py::handle value, size_t expected) {
    // Stops reading at the first item past `expected`, so an over-long iterable is not drained.
    // Example: a split that yields two frames where three are expected raises "not enough values
    // to unpack (expected 3, got 2)".
    py::list items;
    size_t got = 0;
    for (py::handle item : py::iter(value)) {
        if (got == expected)
            rt::raise(rt::value_error(),
                      rt::cat({"too many values to unpack (expected ", std::to_string(expected), ")"}));
        items.append(item);
        ++got;
    }
    if (got < expected)
        rt::raise(rt::value_error(), rt::cat({"not enough values to unpack (expected ", std::to_string(expected),
                                              ", got ", std::to_string(got), ")"}));
    return items;
}

// The distinct entries of `items`, first occurrences in order.
py::list distinct(py::handle items) {
    py::list out;
    // Membership goes through a set, so items must be hashable, as for any Python set.
    py::set seen;
    for (py::handle item : py::iter(items)) {
        if (rt::contains(seen, item)) continue;
        seen.add(item);
        out.append(item);
    }
    return out;
}

// The distinct entries of `items` that none of `excluded` holds. Stands for a list
// made from a set difference, whose order is free; keeping the order of `items`
// makes it reproducible.
py::list difference(py::handle items, std::initializer_list<py::handle> excluded) {
    // Each excluded collection becomes a set once, before the loop over items. Example: items [a,
    // b, a, c] with excluded [b] give [a, c].
    std::vector<py::set> sets;
    for (py::handle e : excluded) sets.push_back(rt::to_set(e));
    py::list out;
    for (py::handle item : distinct(items)) {
        bool keep = true;
        for (const py::set& s : sets) {
            if (rt::contains(s, item)) {
                keep = false;
                break;
            }
        }
        if (keep) out.append(item);
    }
    return out;
}

void remove_first(py::list& items, py::handle value) {
    // Does nothing when the value is absent; of repeated entries, only the first is removed.
    if (rt::contains(items, value)) items.attr("remove")(value);
}

bool same_name_ignoring_case(const Value& a, py::handle b) {
    // Tries exact equality first, then lower, upper and casefold applied to both sides. casefold
    // also matches pairs that lower and upper miss.
    if (a == b) return true;
    for (const char* fold : {"lower", "upper", "casefold"}) {
        if (Value(a.attr(fold)()) == b.attr(fold)()) return true;
    }
    return false;
}

// True when `target` names exactly one column of `columns`, even under Spark's
// case-insensitive resolution: only then does the whole-frame guess see the
// very column that selecting the target would give.
bool resolves_uniquely(const py::list& columns, py::handle target) {
    // A non-string target, or any non-string column name, gives false, and the caller then scans
    // the target column on its own.
    if (!py::isinstance<py::str>(target)) return false;
    int matches = 0;
    for (py::handle name : columns) {
        if (!py::isinstance<py::str>(name)) return false;
        if (same_name_ignoring_case(name, target)) ++matches;
    }
    // Example: columns [Age, age, y] with target age give two matches and return false.
    return matches == 1;
}

// The first list (categorical names) of the guess on `data`.
object guessed_categorical(const rt::Module& m, py::handle data) {
    // The guess must return a pair of lists; any other length raises the unpack ValueError.
    return unpack(m["spark_guess_cont_cat_col"](data), 2)[0];
}

bool target_guessed_categorical(const rt::Module& m, py::handle data, py::handle target) {
    // Runs a guess over the target column alone, one Spark job; a non-empty categorical list marks
    // the target as categorical.
    return bool(Value(guessed_categorical(m, data.attr("select")(column(target)))));
}

py::list without_role(py::handle names, py::handle role) {
    py::list kept;
    for (py::handle name : py::iter(names)) {
        if (!rt::contains(role, name)) kept.append(name);
    }
    // The result is sorted, so pruning by id or date roles also reorders the categorical list;
    // with neither role given, the original order stays.
    return rt::builtin("sorted")(kept);
}

object prune_id_date(object cat, py::handle id_features, py::handle date_features) {
    // A None role leaves the list as it is.
    if (!id_features.is_none()) cat = without_role(cat, id_features);
    if (!date_features.is_none()) cat = without_role(cat, date_features);
    return cat;
}

object role_list(py::handle value) {
    // None becomes a new empty list on each call, so builders never share one default list.
    return value.is_none() ? object(py::list()) : py::reinterpret_borrow<object>(value);
}

// The categorical list and the target's kind, shared by both factories. `builder`
// holds everything up to the date features; its categorical features are added here.
// Whenever the categorical list follows from the arguments alone it is validated
// before any guess scans the data, so bad names fail without a Spark job.
struct Roles {
    // The builder returned by add_categorical_features.
    object builder;
    // Whether the target is categorical, taken from the caller's categorical list or from a guess.
    bool target_categorical;
};

Roles categorical_roles(const rt::Module& m, object builder, py::handle data, const py::list& columns,
                        py::handle target, py::handle cat_features, py::handle cont_features, py::handle id_features,
                        py::handle date_features) {
    // The caller's list is never modified.
    std::optional<py::list> cat;
    if (!cat_features.is_none()) cat = rt::to_list(cat_features);

    std::optional<bool> target_categorical;
    // A target in the caller's categorical list settles its kind without a scan and is taken out
    // of the list, since it is not a feature.
    if (cat && rt::contains(*cat, target)) {
        cat->attr("remove")(target);
        target_categorical = true;
    }

    // When either list is given, the categorical list follows from the arguments, and
    // add_categorical_features checks its names against the feature names before the target guess
    // runs.
    if (cat || !cont_features.is_none()) {
        if (!cat) {
            // Only continuous given: categorical is every column not in the continuous list, minus
            // the target. Example: columns [a, b, y], continuous [a] and target y give [b].
            cat = difference(columns, {cont_features});
            remove_first(*cat, target);
        }
        object final_cat = prune_id_date(*cat, id_features, date_features);
        builder = builder.attr("add_categorical_features")(final_cat);
        // A target absent from the caller's list is still guessed from its own column, which costs
        // one Spark job.
        if (!target_categorical) target_categorical = target_guessed_categorical(m, data, target);
        return {builder, *target_categorical};
    }

    // Neither list given: guess every column. The guess of the target column alone
    // gives the same answer as its entry in the whole-frame guess (same column, same
    // row count), so one scan serves both where the target resolves to one column.
    object first;
    if (resolves_uniquely(columns, target)) {
        first = guessed_categorical(m, data);
        target_categorical = rt::contains(first, target);
    } else {
        // An ambiguous target name costs two scans: the target selected alone, then the whole
        // frame.
        target_categorical = target_guessed_categorical(m, data, target);
        first = guessed_categorical(m, data);
    }
    // A categorical target appears in the guessed list, so it is taken out before the roles are
    // set.
    py::list guessed = rt::to_list(first);
    remove_first(guessed, target);
    object final_cat = prune_id_date(guessed, id_features, date_features);
    builder = builder.attr("add_categorical_features")(final_cat);
    return {builder, *target_categorical};
}

py::list feature_names_of(py::handle columns, py::handle target) {
    // Works on a copy of the columns, and the target leaves it only once.
    py::list names = rt::to_list(columns);
    remove_first(names, target);
    return names;
}

object convert_dates(py::handle cls, py::handle df, py::handle date_features, py::handle convert_date_cols,
                     py::handle datetime_format) {
    // Builds a throwaway instance only to reach the static converter through it.
    return cls().attr("convert_date_columns")(df, py::arg("date_features") = date_features,
                                              py::arg("convert_date_cols") = convert_date_cols,
                                              py::arg("datetime_format") = datetime_format);
}

// ---------------------------------------------------------------- fluent interface

object reset(const rt::Call& c) {
    const Value& self = c["self"];
    // Every field gets a fresh object, so no list is shared with an earlier build. random_seed is
    // not touched: it is read only when splits are non-empty, and add_train_test_valid_splits sets
    // both.
    self.attr("feature_data") = py::none();
    self.attr("name") = py::str("");
    self.attr("training_data") = py::none();
    self.attr("validation_data") = py::none();
    self.attr("test_data") = py::none();
    self.attr("feature_names") = py::list();
    self.attr("categorical_features") = py::list();
    self.attr("continuous_features") = py::list();
    self.attr("date_features") = py::list();
    self.attr("id_features") = py::list();
    self.attr("target_name") = py::str("");
    // The target starts out categorical; only set_continuous_target turns this off.
    self.attr("target_categorical") = py::bool_(true);
    // An empty tuple makes build skip the random split.
    self.attr("splits") = py::tuple();
    return self;
}

object add_train_test_valid_splits(const rt::Call& c) {
    const Value& self = c["self"];
    Value splits = c["train_valid_test_splits"];
    Value split_sum = rt::builtin("sum")(splits);
    // Proportions are scaled to sum to 1: (3, 1, 1) sums to 5 and becomes (0.6, 0.2, 0.2). 0.7 +
    // 0.2 + 0.1 lands just below 1.0 in floating point and is rescaled as well. A sum of exactly
    // 1.0 keeps the argument as passed, list or tuple, and a zero sum fails on division.
    if (split_sum != 1.0) {
        py::list scaled;
        for (py::handle p : py::iter(splits)) scaled.append(p / split_sum);
        splits = rt::to_tuple(scaled);
    }
    self.attr("splits") = splits;
    self.attr("random_seed") = c["random_seed"];
    return self;
}

// Steps shared by the four role methods: the subset check, then the builder's own
// list replaced in place. The names are copied first, so that passing the builder's
// own list (or a one-shot iterator) does not lose them when the list is cleared.
py::list replace_role(const rt::Module& m, py::handle self, py::handle given, const char* role, bool distinct_only) {
    // Copying first also lets a one-shot iterator be read twice, once for the set and once for the
    // stored list.
    py::list names = rt::to_list(given);
    py::set given_set = rt::to_set(names);
    py::set features = rt::to_set(self.attr("feature_names"));
    // Example: feature names [a, b] and given names [a, c] raise DatasetError naming {'c'}, and
    // the builder's list is left untouched.
    if (!Value(given_set.attr("issubset")(features))) {
        dataset_error(m, rt::cat({"The features ", given_set.attr("difference")(features), " are not in the set"}));
    }
    // Cleared and refilled in place, so the list object stays the one that every reference to this
    // field holds.
    object own = self.attr(role);
    own.attr("clear")();
    // Only the continuous setter drops duplicate names; the other three keep repeated entries.
    own.attr("extend")(distinct_only ? distinct(names) : names);
    return names;
}

void ensure_exclusive(const rt::Module& m, py::handle self, const char* role,
                      std::initializer_list<const char*> others) {
    py::list other_lists;
    // The other three lists go in as one list of lists, next to the list just set.
    for (const char* other : others) other_lists.append(self.attr(other));
    m["ensure_mutual_exclusion"](self.attr(role), other_lists);
}

// Refill `role` with the feature names in none of the three other role lists.
void complement(py::handle self, const char* role, const char* a, const char* b, const char* c) {
    // Keeps the feature names found in none of the three given lists, in feature order and without
    // duplicates. Example: features [a, b, c, d], continuous [a], id [d] and date [] leave
    // categorical [b, c].
    py::list rest = difference(self.attr("feature_names"), {self.attr(a), self.attr(b), self.attr(c)});
    object own = self.attr(role);
    own.attr("clear")();
    own.attr("extend")(rest);
}

object add_continuous_features(const rt::Call& c) {
    const Value& self = c["self"];
    replace_role(c.module, self, c["continuous_features"], "continuous_features", true);
    ensure_exclusive(c.module, self, "continuous_features", {"categorical_features", "id_features", "date_features"});
    // Categorical becomes the complement of the other three lists at this moment, so an id or date
    // list added later does not shrink it. The factories add ids and dates first.
    complement(self, "categorical_features", "continuous_features", "id_features", "date_features");
    return self;
}

object add_categorical_features(const rt::Call& c) {
    const Value& self = c["self"];
    replace_role(c.module, self, c["categorical_features"], "categorical_features", false);
    ensure_exclusive(c.module, self, "categorical_features", {"continuous_features", "id_features", "date_features"});
    // Continuous becomes the complement of the other three lists at this moment, under the same
    // ordering rule as the continuous setter.
    complement(self, "continuous_features", "categorical_features", "id_features", "date_features");
    return self;
}

object add_id_features(const rt::Call& c) {
    const Value& self = c["self"];
    // Id and date setters do not refill the categorical or continuous lists.
    replace_role(c.module, self, c["id_features"], "id_features", false);
    ensure_exclusive(c.module, self, "id_features", {"continuous_features", "categorical_features", "date_features"});
    return self;
}

object add_date_features(const rt::Call& c) {
    const Value& self = c["self"];
    replace_role(c.module, self, c["date_features"], "date_features", false);
    ensure_exclusive(c.module, self, "date_features", {"continuous_features", "categorical_features", "id_features"});
    return self;
}

object build(const rt::Call& c) {
    const Value& self = c["self"];
    // The random split and the row check come first, so an empty builder raises DatasetError
    // instead of making a dataset.
    split_and_require_rows(c.module, self);
    return c.module["SimpleSparkDataset"](**dataset_arguments(self, {}));
}

// ---------------------------------------------------------------- factories

object from_spark_dataframe(const rt::Call& c) {
    Value cls = c["cls"];
    Value spark_df = c["spark_df"];
    Value target = c["target_feature"];
    Value id_features = c["id_features"];
    Value date_features = c["date_features"];

    py::list columns = rt::to_list(spark_df.attr("columns"));
    // None or an empty string picks the last column. Example: columns [a, b, y] give target y and
    // feature names [a, b].
    if (!target) {
        target = columns[py::int_(-1)];
    } else if (!rt::contains(columns, target)) {
        dataset_error(c.module, rt::cat({"Target feature ", target, " not present in dataframe."}));
    }

    py::list feature_names = feature_names_of(columns, target);

    // The guesses look at the frame as given, before any date conversion.
    object data = spark_df;
    // Conversion runs only when date features are given and the flag is set; the builder then
    // stores the converted frame.
    if (!date_features.is_none() && c["convert_date_cols"]) {
        spark_df = convert_dates(cls, spark_df, date_features, c["convert_date_cols"], c["datetime_format"]);
    }

    // Feature names go first because every role setter checks its names against them. Ids and
    // dates go before the categorical step so that its complement leaves them out.
    object builder = cls()
                         .attr("add_feature_names")(feature_names)
                         .attr("add_target_name")(target)
                         .attr("add_feature_data")(spark_df)
                         .attr("add_train_test_valid_splits")(c["splits"], c["random_seed"])
                         .attr("add_id_features")(role_list(id_features))
                         .attr("add_date_features")(role_list(date_features));
    Roles roles = categorical_roles(c.module, builder, data, columns, target, c["cat_features"], c["cont_features"],
                                    id_features, date_features);
    // The target stays categorical from reset unless the role step found otherwise.
    if (!roles.target_categorical) roles.builder.attr("set_continuous_target")();
    // The name is set only when given; otherwise the empty name from reset stays.
    if (!c.is_none("dataset_name")) roles.builder.attr("add_name")(c["dataset_name"]);
    return roles.builder;
}

// The columns of `frame`, after checking that no name occurs twice.
py::list checked_columns(const rt::Module& m, py::handle frame, const char* which) {
    py::list columns = rt::to_list(frame.attr("columns"));
    // OrderedDict.fromkeys keeps one entry per name. Example: [a, b, a] gives two names against
    // three columns and raises.
    py::list unique = rt::to_list(m["OrderedDict"].attr("fromkeys")(columns));
    if (rt::len(unique) != rt::len(columns)) dataset_error(m, rt::cat({"Duplicate columns in ", which, " dataframe."}));
    return columns;
}

object from_split_spark_dataframes(const rt::Call& c) {
    Value cls = c["cls"];
    Value training = c["training"];
    Value validation = c["validation"];
    Value testing = c["testing"];
    Value target = c["target_feature"];
    Value id_features = c["id_features"];
    Value date_features = c["date_features"];

    // The training frame's distinct columns are the reference of the other two.
    std::optional<py::list> reference;
    // The training frame's columns serve as the reference for the other two frames.
    if (!training.is_none()) reference = checked_columns(c.module, training, "training");
    if (!validation.is_none()) {
        py::list columns = checked_columns(c.module, validation, "validation");
        // A column count that differs from a non-empty training frame's raises; column names are
        // not compared here.
        if (reference && rt::len(*reference) > 0 && rt::len(columns) != rt::len(*reference))
            dataset_error(c.module, "Validation dataframe contains columns not in training dataframe");
    }
    if (!testing.is_none()) {
        py::list columns = checked_columns(c.module, testing, "testing");
        if (reference && rt::len(*reference) > 0 && rt::len(columns) != rt::len(*reference))
            dataset_error(c.module, "Testing dataframe contains columns not in training dataframe");
    }

    // The active session is fetched up front but used only when a frame is missing.
    object spark = c.module["SparkSession"].attr("getActiveSession")();
    object first_given = !training.is_none() ? training : !validation.is_none() ? validation : testing;
    // With all three frames None there is nothing to build.
    if (first_given.is_none()) dataset_error(c.module, "No training, test or validation data provided.");
    object schema = first_given.attr("schema");
    object* frames[] = {&training, &validation, &testing};
    // Each missing frame becomes an empty frame with the first given frame's schema, so the union
    // below and the per-split setters always get three frames.
    for (object* frame : frames) {
        if (!frame->is_none()) continue;
        if (spark.is_none()) rt::raise(rt::exception(), "Unable to get active spark session.");
        *frame = spark.attr("createDataFrame")(py::list(), py::arg("schema") = schema);
    }

    // Spark's union matches columns by position, and the result takes the training frame's column
    // names.
    object spark_df = training.attr("union")(validation).attr("union")(testing);

    py::list training_columns = rt::to_list(training.attr("columns"));
    if (target.is_none()) {
        // The training frame, real or empty with the same schema, supplies the default target: its
        // last column, as a string.
        target = rt::str(training_columns[py::int_(-1)]);
    } else if (!rt::contains(training_columns, target)) {
        dataset_error(c.module, rt::cat({"Target feature ", target, " not present in dataframe."}));
    }

    py::list columns = rt::to_list(spark_df.attr("columns"));
    py::list feature_names = feature_names_of(columns, target);

    // Each split is converted after the union was formed, so spark_df, which the guesses read,
    // keeps the raw date columns.
    if (!date_features.is_none() && c["convert_date_cols"]) {
        Value flag = c["convert_date_cols"], format = c["datetime_format"];
        training = convert_dates(cls, training, date_features, flag, format);
        testing = convert_dates(cls, testing, date_features, flag, format);
        validation = convert_dates(cls, validation, date_features, flag, format);
    }

    // Same order as the single-frame factory, with the three frames added directly and no split
    // settings.
    object builder = cls()
                         .attr("add_feature_names")(feature_names)
                         .attr("add_target_name")(target)
                         .attr("add_feature_training_data")(training)
                         .attr("add_feature_validation_data")(validation)
                         .attr("add_feature_test_data")(testing)
                         .attr("add_id_features")(role_list(id_features))
                         .attr("add_date_features")(role_list(date_features));
    Roles roles = categorical_roles(c.module, builder, spark_df, columns, target, c["cat_features"], c["cont_features"],
                                    id_features, date_features);
    if (!roles.target_categorical) roles.builder.attr("set_continuous_target")();
    if (!c.is_none("dataset_name")) roles.builder.attr("add_name")(c["dataset_name"]);
    return roles.builder;
}

object convert_date_columns(const rt::Call& c) {
    Value df = c["df"];
    object date_features = role_list(c["date_features"]);
    bool convert = bool(c["convert_date_cols"]);
    const Value& datetime_format = c["datetime_format"];
    object df_con = df;
    // Walks the frame's own columns, so date names the frame lacks are ignored; with the flag
    // false the frame comes back unchanged.
    for (py::handle name : py::iter(df.attr("columns"))) {
        if (!(rt::contains(date_features, name) && convert)) continue;
        // An empty format lets to_timestamp use its default parsing; otherwise the format is
        // passed as its second argument.
        object converted = datetime_format == "" ? c.module["spark_to_timestamp"](column(name))
                                                 : c.module["spark_to_timestamp"](column(name), datetime_format);
        df_con = df_con.attr("withColumn")(name, converted);
    }
    return df_con;
}

object dataset(const rt::Call& c) {
    // A Spark dataset carries the target as a column named by label, so a separate target frame is
    // refused.
    if (!c.is_none("target"))
        rt::raise(rt::value_error(), "For a spark dataset the target should be in the same dataframe as the features");
    object builder = c.module["SimpleSparkDatasetBuilder"].attr("from_spark_dataframe")(
        py::arg("spark_df") = c["features"], py::arg("target_feature") = c["label"],
        py::arg("cat_features") = c["cat_col"], py::arg("cont_features") = c["cont_col"],
        py::arg("id_features") = c["id_col"], py::arg("date_features") = c["date_col"],
        py::arg("splits") = c["train_valid_test_splits"], py::arg("random_seed") = c["random_seed"],
        py::arg("convert_date_cols") = c["convert_date_cols"], py::arg("datetime_format") = c["datetime_format"],
        py::arg("dataset_name") = c["name"]);
    return builder.attr("build")();
}

object datasets(const rt::Call& c) {
    for (const char* which : {"training", "validation", "testing"}) {
        // Checks training, validation and testing in that order; the first target frame that is
        // given raises.
        if (!c.is_none(std::string(which) + "_target"))
            rt::raise(rt::value_error(), rt::cat({"For a spark dataset the ", which,
                                                  " target should be in the same dataframe as the features"}));
    }
    object builder = c.module["SimpleSparkDatasetBuilder"].attr("from_split_spark_dataframes")(
        py::arg("training") = c["training_features"], py::arg("validation") = c["validation_features"],
        py::arg("testing") = c["testing_features"], py::arg("target_feature") = c["label"],
        py::arg("cat_features") = c["cat_col"], py::arg("cont_features") = c["cont_col"],
        py::arg("id_features") = c["id_col"], py::arg("date_features") = c["date_col"],
        py::arg("convert_date_cols") = c["convert_date_cols"], py::arg("datetime_format") = c["datetime_format"],
        py::arg("dataset_name") = c["name"]);
    return builder.attr("build")();
}

// Docstrings as a source docstring inside the class stores them.
std::string doc(const std::string& summary, const std::string& args) {
    // Example: doc("Reset the builder.", "") has no Args section and ends with the Returns section
    // indented as in the class body.
    std::string text = summary + "\n\n";
    if (!args.empty()) text += "        Args:\n" + args + "\n";
    text += "        Returns:\n            SimpleSparkDatasetBuilder: the builder itself\n        ";
    return text;
}

std::string arg(const std::string& name, const std::string& meaning) {
    // Twelve spaces of indent and one line per argument.
    return "            " + name + ": " + meaning + "\n";
}

}  // namespace

// True when one of the builder's split frames has a row; the splits are counted in
// order until one does.
static bool any_split_has_rows(py::handle self) {
    // Each count() starts a Spark job; the loop stops at the first split with a row, so later
    // splits are not counted.
    for (const char* split : {"training_data", "validation_data", "test_data"}) {
        Value frame = self.attr(split);
        if (frame.is_none()) continue;
        Value rows = frame.attr("count")();
        if (rows != 0) return true;
    }
    return false;
}

void split_and_require_rows(const rt::Module& m, py::handle self) {
    object splits = self.attr("splits");
    object feature_data = self.attr("feature_data");
    // Only a builder that has both splits and a single feature frame is split; frames added per
    // split are used as they are.
    if (rt::len(splits) > 0 && !feature_data.is_none()) {
        // randomSplit with the stored seed gives one frame per weight, so anything other than
        // three weights fails the unpack.
        py::list parts = unpack(feature_data.attr("randomSplit")(splits, self.attr("random_seed")), 3);
        self.attr("training_data") = parts[0];
        self.attr("validation_data") = parts[1];
        self.attr("test_data") = parts[2];
    }
    // A split frame that exists but has zero rows counts the same as a missing one.
    if (!any_split_has_rows(self)) dataset_error(m, "No training, test or validation data provided.");
}

py::dict dataset_arguments(py::handle self, std::initializer_list<const char*> more_fields) {
    py::dict arguments;
    // The builder's test_data field becomes the testing_data keyword.
    arguments["training_data"] = self.attr("training_data");
    arguments["validation_data"] = self.attr("validation_data");
    arguments["testing_data"] = self.attr("test_data");
    for (const char* field : {"feature_names", "categorical_features", "continuous_features", "id_features",
                              "date_features", "target_name", "target_categorical"})
        arguments[field] = self.attr(field);
    // Extra fields, such as the bias builder's two, come after the core fields and before the
    // name.
    for (const char* field : more_fields) arguments[field] = self.attr(field);
    arguments["name"] = self.attr("name");
    return arguments;
}

// Declared [[noreturn]], so control never comes back to the caller.
void dataset_error(const rt::Module& m, const std::string& message) { rt::raise(m["DatasetError"], message); }

object setter(const rt::Call& c, const char* attribute, const char* parameter) {
    const Value& self = c["self"];
    // Returning self lets setter calls chain.
    self.attr(attribute) = c[parameter];
    return self;
}

namespace {

// The parameters both factories take in the same order: the target and the four role
// lists, then, after what differs, the date conversion.
struct FactoryParams {
    // The target and the four role lists, in that order.
    std::vector<rt::Param> roles;
    // The convert flag and the datetime format, which follow the parameters that differ between
    // the factories.
    std::vector<rt::Param> date_conversion;
};

FactoryParams factory_params(const rt::Module& m) {
    object str_ = rt::builtin("str");
    object optional_list = m["Optional"][m["List"][str_]];
    object none = py::none();
    return {{rt::param("target_feature", m["Optional"][str_], none), rt::param("cat_features", optional_list, none),
             rt::param("cont_features", optional_list, none), rt::param("id_features", optional_list, none),
             rt::param("date_features", optional_list, none)},
            {rt::param("convert_date_cols", {}, py::bool_(false)), rt::param("datetime_format", str_, py::str(""))}};
}

}  // namespace

std::vector<rt::Param> from_spark_dataframe_params(const rt::Module& m) {
    object float_ = rt::builtin("float");
    FactoryParams shared = factory_params(m);
    // Order: cls, spark_df, splits, the target and the four role lists, dataset_name,
    // convert_date_cols, datetime_format and random_seed. The bias builder appends its two
    // parameters after random_seed.
    std::vector<rt::Param> params = {
        rt::param("cls"), rt::param("spark_df", m["SparkDataFrame"]),
        rt::param("splits", m["Tuple"][py::make_tuple(float_, float_, float_)], py::make_tuple(0.6, 0.2, 0.2))};
    params.insert(params.end(), shared.roles.begin(), shared.roles.end());
    params.push_back(rt::param("dataset_name", m["Optional"][rt::builtin("str")], py::none()));
    params.insert(params.end(), shared.date_conversion.begin(), shared.date_conversion.end());
    params.push_back(rt::param("random_seed", rt::builtin("int"), py::int_(2)));
    return params;
}

std::vector<rt::Param> from_split_spark_dataframes_params(const rt::Module& m) {
    object optional_df = m["Optional"][m["SparkDataFrame"]];
    FactoryParams shared = factory_params(m);
    // Here dataset_name comes last, after the date conversion, and there are no splits or seed.
    std::vector<rt::Param> params = {rt::param("cls"), rt::param("training", optional_df, py::none()),
                                     rt::param("validation", optional_df, py::none()),
                                     rt::param("testing", optional_df, py::none())};
    params.insert(params.end(), shared.roles.begin(), shared.roles.end());
    params.insert(params.end(), shared.date_conversion.begin(), shared.date_conversion.end());
    params.push_back(rt::param("dataset_name", m["Optional"][rt::builtin("str")], py::none()));
    return params;
}

void simple_dataset_builder_body(rt::Module& m) {
    m.import_from("collections", {"OrderedDict"});
    m.import_from("typing", {"List", "Optional", "Tuple", "TypeVar"});
    m.import_from("pyspark.sql", {{"DataFrame", "SparkDataFrame"}});
    m.import_from("pyspark.sql", {"SparkSession"});
    m.import_from("pyspark.sql.functions", {{"to_timestamp", "spark_to_timestamp"}});
    m.import_from("zentrik.config", {"use_config_for_missing_args", "use_config_section_for_missing_args"});
    m.import_from("zentrik.datasets", {"SimpleDataset"});
    m.import_from("zentrik.utils", {"ensure_mutual_exclusion"});
    m.import_from("utils", {{"guess_cont_cat_col", "spark_guess_cont_cat_col"}}, 3);
    m.import_from("", {"SimpleSparkDataset"}, 2);

    // The bound is given by name, as a forward reference, because the class is defined below.
    m.set("SimpleSparkDatasetBuilderType",
          m["TypeVar"]("SimpleSparkDatasetBuilderType", py::arg("bound") = "SimpleSparkDatasetBuilder"));
    // Built before the builder class, so the module holds DatasetError for every method that
    // raises it.
    m.class_("DatasetError", py::make_tuple(rt::exception()), "Base class for dataset errors").build();

    object str_ = rt::builtin("str");
    object bool_ = rt::builtin("bool");
    object int_ = rt::builtin("int");
    object float_ = rt::builtin("float");
    object SparkDataFrame = m["SparkDataFrame"];
    object List = m["List"];
    object Optional = m["Optional"];
    object list_str = List[str_];
    object optional_list = Optional[list_str];
    object optional_str = Optional[str_];
    object optional_df = Optional[SparkDataFrame];
    object splits_type = m["Tuple"][py::make_tuple(float_, float_, float_)];
    object SimpleDataset = m["SimpleDataset"];
    object self_type = py::str("SimpleSparkDatasetBuilder");
    object none = py::none();

    auto cls = m.class_("SimpleSparkDatasetBuilder", py::tuple(), "\n    A builder for the SimpleDataset class\n    ");

    cls.method({
        .name = "__init__",
        .params = {rt::param("self")},
        .body = [](const rt::Call& c) -> object {
            // Called through attribute lookup, so a subclass's reset, such as the bias builder's,
            // runs at construction.
            c["self"].attr("reset")();
            return py::none();
        },
    });
    cls.method({
        .name = "reset",
        .params = {rt::param("self")},
        .body = reset,
        .returns = self_type,
        .doc = doc("Reset the builder.", ""),
    });

    // One row per plain setter. annotated_return false leaves the method without a return
    // annotation; only add_feature_test_data uses that.
    struct Setter {
        const char* method;
        const char* parameter;
        const char* attribute;
        object annotation;
        bool annotated_return;
        std::string doc;
    };
    const Setter setters[] = {
        {"add_name", "dataset_name", "name", str_, true,
         doc("Adds the specified name to the data set", arg("dataset_name", "name of the dataset"))},
        {"add_target_name", "target_name", "target_name", str_, true,
         doc("Adds the specified name for the dataset target feature.",
             arg("target_name", "name of the target column"))},
        {"add_feature_names", "feature_names", "feature_names", list_str, true,
         doc("Adds the names to be used for the predictor features in the dataset",
             arg("feature_names", "names of the predictor features; they should be in column order"))},
        {"add_feature_training_data", "training_data", "training_data", SparkDataFrame, true,
         doc("Adds the features to be used in the training dataset",
             arg("training_data", "Spark DataFrame of the training split"))},
        {"add_feature_validation_data", "validation_data", "validation_data", SparkDataFrame, true,
         doc("Adds the features to be used in the validation dataset",
             arg("validation_data", "Spark DataFrame of the validation split"))},
        {"add_feature_test_data", "test_data", "test_data", SparkDataFrame, false,
         doc("Adds the features to be used in the test dataset",
             arg("test_data", "Spark DataFrame of the test split"))},
        {"add_feature_data", "feature_data", "feature_data", SparkDataFrame, true,
         doc("Adds predictor features data to the dataset",
             arg("feature_data", "Spark DataFrame with all rows, split at random by build"))},
    };
    // The lambda captures the attribute and parameter names, string literals that live for the
    // whole program.
    for (const Setter& s : setters) {
        cls.method({
            .name = s.method,
            .params = {rt::param("self"), rt::param(s.parameter, s.annotation)},
            .body = [attribute = s.attribute,
                     parameter = s.parameter](const rt::Call& c) { return setter(c, attribute, parameter); },
            .returns = s.annotated_return ? self_type : object(),
            .doc = s.doc,
        });
    }

    cls.method({
        .name = "add_train_test_valid_splits",
        .params = {rt::param("self"), rt::param("train_valid_test_splits", splits_type, py::make_tuple(0.6, 0.2, 0.2)),
                   rt::param("random_seed", {}, py::int_(2))},
        .body = add_train_test_valid_splits,
        .returns = self_type,
        .doc = doc("Adds test/validation/test splits to the data",
                   arg("train_valid_test_splits",
                       "proportions of the training, validation and test splits; scaled to sum to 1") +
                       arg("random_seed", "seed of the random split")),
    });

    using RoleBody = object (*)(const rt::Call&);
    // The four role setters share one signature, and each body carries its own complement and
    // exclusion rules.
    const std::pair<const char*, RoleBody> roles[] = {
        {"continuous_features", add_continuous_features},
        {"categorical_features", add_categorical_features},
        {"id_features", add_id_features},
        {"date_features", add_date_features},
    };
    for (const auto& [role, body] : roles) {
        cls.method({
            .name = std::string("add_") + role,
            .params = {rt::param("self"), rt::param(role, list_str)},
            .body = body,
            .returns = self_type,
        });
    }

    cls.method({
        .name = "set_categorical_target",
        .params = {rt::param("self")},
        .body =
            [](const rt::Call& c) {
                const Value& self = c["self"];
                self.attr("target_categorical") = py::bool_(true);
                return self;
            },
        .returns = self_type,
    });
    cls.method({
        .name = "set_continuous_target",
        .params = {rt::param("self")},
        .body =
            [](const rt::Call& c) {
                const Value& self = c["self"];
                self.attr("target_categorical") = py::bool_(false);
                return self;
            },
        .returns = self_type,
    });
    cls.method({
        .name = "build",
        .params = {rt::param("self")},
        .body = build,
        .returns = SimpleDataset,
        .doc = std::string("Builds and returns a SimpleDataset object\n\n"
                           "        Returns:\n"
                           "            SimpleDataset: a SimpleSparkDataset of the builder's data and feature roles\n"
                           "        "),
    });

    cls.classmethod({
        .name = "from_spark_dataframe",
        .params = from_spark_dataframe_params(m),
        .body = from_spark_dataframe,
        .returns = self_type,
    });
    cls.classmethod({
        .name = "from_split_spark_dataframes",
        .params = from_split_spark_dataframes_params(m),
        .body = from_split_spark_dataframes,
        .returns = self_type,
    });
    // Static, so the factories can call it through a builder instance without reading any builder
    // state.
    cls.staticmethod({
        .name = "convert_date_columns",
        .params = {rt::param("df"), rt::param("date_features", list_str),
                   rt::param("convert_date_cols", bool_, py::bool_(false)),
                   rt::param("datetime_format", str_, py::str(""))},
        .body = convert_date_columns,
    });
    // The default splits (0.8, 0.2, 0.0) leave the test split empty, though randomSplit still
    // returns three frames.
    cls.classmethod(
        {
            .name = "dataset",
            .params = {rt::param("cls"), rt::param("features", SparkDataFrame), rt::param("target", optional_df, none),
                       rt::param("label", optional_str, none), rt::param("cat_col", optional_list, none),
                       rt::param("cont_col", optional_list, none), rt::param("id_col", optional_list, none),
                       rt::param("date_col", optional_list, none),
                       rt::param("train_valid_test_splits", splits_type, py::make_tuple(0.8, 0.2, 0.0)),
                       rt::param("random_seed", int_, py::int_(2)),
                       rt::param("convert_date_cols", bool_, py::bool_(false)),
                       rt::param("datetime_format", str_, py::str("")), rt::param("name", optional_str, none)},
            .body = dataset,
            .returns = SimpleDataset,
        },
        {m["use_config_for_missing_args"]});
    // The three target parameters exist only to be refused; each must be None.
    cls.classmethod(
        {
            .name = "datasets",
            .params = {rt::param("cls"), rt::param("training_features", optional_df, none),
                       rt::param("training_target", optional_df, none),
                       rt::param("validation_features", optional_df, none),
                       rt::param("validation_target", optional_df, none),
                       rt::param("testing_features", optional_df, none), rt::param("testing_target", optional_df, none),
                       rt::param("label", optional_str, none), rt::param("cat_col", optional_list, none),
                       rt::param("cont_col", optional_list, none), rt::param("id_col", optional_list, none),
                       rt::param("date_col", optional_list, none), rt::param("convert_date_cols", {}, py::bool_(false)),
                       rt::param("datetime_format", {}, py::str("")), rt::param("name", optional_str, none)},
            .body = datasets,
            .returns = SimpleDataset,
        },
        {m["use_config_section_for_missing_args"](py::arg("section_name") = "dataset")});
    cls.build();
}

}  // namespace emberkit
