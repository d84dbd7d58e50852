// Reading and checking the inputs of dataset_drift. Nothing here starts a Spark
// job: schemas and plans only, so bad input fails before any work is done.
#include "emberkit/calculation_handlers/thresholds.h"
#include "emberkit/drift/drift.h"
#include "emberkit/spark.h"

#include <cmath>

namespace emberkit::drift {
namespace {

const std::array<const char*, 3> kSplits = {"training", "validation", "testing"};

// Tests against the module's SparkDataFrame class; read_inputs uses it to pick the DataFrame path,
// and from_frames uses it to check that `new` is a frame too.
bool is_frame(const rt::Module& m, py::handle value) { return rt::isinstance(value, m["SparkDataFrame"]); }

// The Spark types of a frame's columns by name (a list: a frame may repeat a name),
// read from its schema once: looking each feature up through the whole schema
// would cost the square of the width.
py::dict types_by_name(py::handle frame) {
    // Maps each column name to a list of its Spark types, so a name used by two columns keeps both
    // entries and column_type can refuse it.
    py::dict types;
    Value schema = frame.attr("schema");
    py::list fields = schema.attr("fields");
    for (py::handle field : fields) {
        py::object name = field.attr("name");
        // The first field with a name creates its list, and later fields with the same name add to
        // it; two "age" columns give a list of two types.
        if (!types.contains(name)) types[name] = py::list();
        py::list(types[name]).append(field.attr("dataType"));
    }
    return types;
}

// The Spark type of the column called exactly `name`; an error naming the feature
// when the frame has no such column, or more than one.
Value column_type(const py::dict& types, const py::str& name, const std::string& period) {
    // A name absent from the schema raises ValueError, naming the period (e.g. "new period") where
    // it is missing.
    if (!types.contains(name))
        rt::raise(rt::value_error(), rt::cat({"feature ", rt::repr(name), " is not a column of the ", period}));
    py::list found = types[name];
    // A duplicated column name is refused rather than resolved, because either column could be the
    // one meant.
    if (found.size() > 1)
        rt::raise(rt::value_error(),
                  rt::cat({"feature ", rt::repr(name), " names more than one column of the ", period}));
    // Exactly one type remains here.
    return found[0];
}

bool is_date_or_timestamp(py::handle data_type) {
    // Compares by type name only, so any DateType or TimestampType instance matches.
    std::string t = spark::type_name(data_type);
    return t == "DateType" || t == "TimestampType";
}

// Types a continuous feature can have: numbers, booleans, dates and timestamps.
bool binnable(py::handle data_type) {
    // The same test that check_kinds applies to every continuous feature in both periods.
    return spark::is_numeric(data_type) || spark::type_name(data_type) == "BooleanType" ||
           is_date_or_timestamp(data_type);
}

py::list names_from(const Value& value, const char* what) {
    // A str is itself iterable, so it is refused first; otherwise "age" would become the three
    // names 'a', 'g' and 'e'.
    if (py::isinstance<py::str>(value) || !rt::isinstance(value, rt::import("collections.abc").attr("Iterable")))
        rt::raise(rt::type_error(), rt::cat({what, " must be a list of column names, not ", rt::repr(value)}));
    py::list names = rt::to_list(value);
    // Every element must be a str, so a list such as ["a", 1] raises TypeError naming the 1.
    for (py::handle name : names)
        if (!py::isinstance<py::str>(name))
            rt::raise(rt::type_error(), rt::cat({what, " must hold column names (str), not ", rt::repr(name)}));
    return names;
}

int64_t positive_int(const Value& value, const char* what) {
    // bool is a subclass of int in Python, so without the first test True would pass as 1.
    if (py::isinstance<py::bool_>(value) || !py::isinstance<py::int_>(value))
        rt::raise(rt::type_error(), rt::cat({what, " must be an int, not ", rt::repr(value)}));
    int64_t n = spark::int_from(value, what);
    // The accepted range is 1 to kMostBins inclusive; 0, negative values and anything above the
    // bound raise ValueError.
    if (n < 1) rt::raise(rt::value_error(), rt::cat({what, " must be at least 1, got ", rt::repr(value)}));
    if (n > kMostBins)
        rt::raise(rt::value_error(),
                  rt::cat({what, " must be at most ", std::to_string(kMostBins), ", got ", rt::repr(value)}));
    return n;
}

// The caller's thresholds over the defaults: known keys only, each a number in its range.
Verdict read_thresholds(const Value& given) {
    // Starts from Verdict's defaults; None keeps all of them, and a mapping overrides only the
    // keys it names.
    Verdict verdict;
    if (given.is_none()) return verdict;
    if (!rt::isinstance(given, rt::import("collections.abc").attr("Mapping")))
        rt::raise(rt::type_error(),
                  rt::cat({"thresholds must map 'psi', 'js_distance' or 'p_value' to numbers, not ", rt::repr(given)}));
    struct Known {
        const char* key;
        double* value;
        double most;  // the largest allowed; every threshold is above 0
    };
    // psi has no upper bound (HUGE_VAL); js_distance and p_value must not exceed 1.
    const Known known[] = {{"psi", &verdict.psi, HUGE_VAL},
                           {"js_distance", &verdict.js_distance, 1.0},
                           {"p_value", &verdict.p_value, 1.0}};
    // Each key must match one of the three known keys; a non-str key never matches, so a key of 1
    // raises ValueError.
    for (py::handle key : rt::to_list(given.attr("keys")())) {
        const Known* found = nullptr;
        for (const Known& k : known)
            if (py::isinstance<py::str>(key) && rt::truthy(rt::eq(key, py::str(k.key)))) found = &k;
        if (!found)
            rt::raise(rt::value_error(), rt::cat({"thresholds name ", rt::repr(key),
                                                  "; the known keys are 'psi', 'js_distance' and 'p_value'"}));
        Value value = given[key];
        // bool is excluded explicitly, while numbers.Real admits ints, floats and other registered
        // real types.
        bool number = !py::isinstance<py::bool_>(value) && rt::isinstance(value, rt::import("numbers").attr("Real"));
        if (!number)
            rt::raise(rt::type_error(),
                      rt::cat({"thresholds[", rt::repr(key), "] must be a number, not ", rt::repr(value)}));
        double x = spark::double_from(rt::builtin("float")(value), "threshold");
        // Written as a negation so that NaN fails as well. For example, p_value 0 or 1.5 raises,
        // while psi 40 passes; "and at most 1" appears in the message only for the bounded keys.
        if (!(x > 0.0 && x <= found->most))
            rt::raise(rt::value_error(),
                      rt::cat({"thresholds[", rt::repr(key), "] must be above 0",
                               found->most < HUGE_VAL ? " and at most 1" : "", ", got ", rt::repr(value)}));
        *found->value = x;
    }
    return verdict;
}

void check_kinds(Feature& f, const Inputs& in) {
    // s is 0 for the expected period and 1 for the new period, matching f.types and in.names.
    for (size_t s = 0; s < 2; ++s) {
        const Value& t = f.types[s];
        if (f.continuous() && !binnable(t))
            rt::raise(rt::type_error(),
                      rt::cat({"continuous feature ", rt::repr(f.name), " has type ", t, " in the ", in.names[s],
                               "; only numbers, booleans, dates and timestamps can be binned",
                               " (name it as categorical to count its values)"}));
        // A categorical feature's values are grouped, so its type must be orderable in both
        // periods.
        if (!f.continuous() && !spark::is_orderable(t))
            rt::raise(rt::type_error(), rt::cat({"categorical feature ", rt::repr(f.name), " has type ", t,
                                                 ", whose values cannot be grouped"}));
    }
    // A continuous feature may be IntegerType in one period and DoubleType in the other, since
    // set_common_types widens them. Every other pair, and every categorical pair, must be exactly
    // equal.
    bool both_numeric = spark::is_numeric(f.types[0]) && spark::is_numeric(f.types[1]);
    bool same = rt::truthy(rt::eq(f.types[0], f.types[1]));
    if (f.continuous() ? !(both_numeric || same) : !same)
        rt::raise(rt::type_error(),
                  rt::cat({f.continuous() ? "continuous" : "categorical", " feature ", rt::repr(f.name), " has type ",
                           f.types[0], " in the ", in.names[0], " but ", f.types[1], " in the ", in.names[1]}));
}

// The caller's edges as floats, checked as the histogram checks them.
py::list checked_edges(const Feature& f, const Value& edges) {
    // Any Python Exception raised in here is raised again below, prefixed with the feature's name.
    try {
        py::list floats;
        for (py::handle e : rt::to_list(edges)) {
            // Strings and bools are refused explicitly, because float() would accept "1.5" or
            // True.
            if (py::isinstance<py::bool_>(e) || py::isinstance<py::str>(e))
                rt::raise(rt::type_error(), rt::cat({"edge ", rt::repr(e), " is not a number"}));
            floats.append(rt::builtin("float")(e));
        }
        // A value repeated is a bin of its own, as in the table's bins: the rest is
        // checked as the histogram checks its edges.
        py::list distinct;
        // Collapses runs of equal consecutive values; for example, [0, 1, 1, 2] becomes [0, 1, 2]
        // for check_edges.
        for (py::handle e : floats)
            if (rt::len(distinct) == 0 || !rt::truthy(rt::eq(distinct[rt::len(distinct) - 1], e))) distinct.append(e);
        // [v, v] collapses to the single edge v, so +inf is added to give check_edges two edges;
        // [3, 3] is checked as [3, inf].
        if (rt::len(distinct) == 1 && rt::len(floats) == 2)  // [v, v]: the bin of v alone
            distinct.append(rt::builtin("float")(py::str("inf")));
        calculation_handlers::check_edges(distinct);
        // The bin of +inf alone has no edge above it to close it.
        Py_ssize_t n = rt::len(floats);
        // The last two edges equal and +inf means a repeated inf, which is refused.
        if (n >= 2 && rt::truthy(rt::eq(floats[n - 1], floats[n - 2])) &&
            spark::double_from(floats[n - 1], "edge") == HUGE_VAL)
            rt::raise(rt::value_error(), "inf cannot be repeated: a bin of inf alone has no edge above it");
        // An edge equal to the one two places before it repeats a value beyond a pair; for
        // example, [1, 1, 1] raises here.
        for (Py_ssize_t j = 2; j < rt::len(floats); ++j)
            if (rt::truthy(rt::eq(floats[j], floats[j - 2])))
                rt::raise(rt::value_error(),
                          rt::cat({"edge ", rt::repr(floats[j]),
                                   " appears more than twice (twice is a bin of that value alone)"}));
        // Returns every float, repeats included, not the collapsed list, so a repeated edge still
        // marks a bin of that value alone.
        return floats;
    } catch (py::error_already_set& err) {
        // Only Exception subclasses are rewrapped; anything else, such as KeyboardInterrupt,
        // propagates unchanged.
        if (!err.matches(PyExc_Exception)) throw;
        rt::object message = err.value().is_none() ? rt::object(py::str("")) : rt::object(py::str(err.value()));
        // A TypeError stays a TypeError and every other exception becomes a ValueError, each
        // keeping its message after the feature prefix.
        bool type = err.matches(PyExc_TypeError);
        rt::raise(type ? rt::type_error() : rt::value_error(),
                  rt::cat({"breakpoints of feature ", rt::repr(f.name), ": ", message}));
    }
}

void read_breakpoints(const Value& given, Inputs& in) {
    // None leaves every feature without caller edges.
    if (given.is_none()) return;
    if (!rt::isinstance(given, rt::import("collections.abc").attr("Mapping")))
        rt::raise(rt::type_error(), rt::cat({"breakpoints must map feature names to edges, not ", rt::repr(given)}));
    py::dict position;  // of each feature, by name: a search per key would cost the square of the width
    // Maps each name to its index in in.features; names are unique here because read_inputs has
    // already refused duplicates.
    for (size_t i = 0; i < in.features.size(); ++i) position[in.features[i].name] = py::int_(i);
    for (py::handle key : rt::to_list(given.attr("keys")())) {
        Feature* found = nullptr;
        // Non-str keys cannot match, so they fall through to the error below.
        if (py::isinstance<py::str>(key) && position.contains(key)) found = &in.features[position[key].cast<size_t>()];
        if (!found)
            rt::raise(rt::value_error(),
                      rt::cat({"breakpoints name ", rt::repr(key), ", which is not a compared feature"}));
        // Needs kinds, so this must run after from_frames or from_dataset has set them.
        if (!found->continuous())
            rt::raise(rt::value_error(), rt::cat({"breakpoints name the categorical feature ", rt::repr(key),
                                                  "; only continuous "
                                                  "features are binned by edges"}));
        found->breakpoints = checked_edges(*found, given[key]);
    }
}

// Features, their roles and kinds from a dataset of this package.
void from_dataset(const rt::Call& c, Inputs& in) {
    const Value& data = c["data"];
    // A dataset carries both periods and their kinds, so new and categorical must be left as None.
    if (!c.is_none("new"))
        rt::raise(rt::type_error(), "new must be None when data is a dataset: its splits are the two periods");
    if (!c.is_none("categorical"))
        rt::raise(rt::type_error(), "categorical must be None when data is a dataset: the dataset says which "
                                    "features are categorical");
    // s = 0 reads expected_split and s = 1 reads new_split, filling frames and names in the same
    // order that from_frames uses.
    for (size_t s = 0; s < 2; ++s) {
        const Value& split = c[s == 0 ? "expected_split" : "new_split"];
        bool known = false;
        // Only the three names in kSplits are accepted, so only these can reach the getattr below.
        for (const char* name : kSplits) known = known || rt::truthy(rt::eq(split, py::str(name)));
        if (!known)
            rt::raise(rt::value_error(), rt::cat({s == 0 ? "expected_split" : "new_split",
                                                  " must be one of "
                                                  "'training', 'validation' or 'testing', not ",
                                                  rt::repr(split)}));
        // The frame is the attribute "_" + split + "_data"; for example, "validation" reads
        // data._validation_data.
        in.frames[s] = py::getattr(data, rt::cat({"_", split, "_data"}));
        in.names[s] = rt::cat({s == 0 ? "expected period (" : "new period (", split, " split)"});
    }
    // Checked after the loop, so both splits are already known to be valid names.
    if (c["expected_split"] == c["new_split"])
        rt::raise(rt::value_error(), rt::cat({"expected_split and new_split are both ", rt::repr(c["new_split"]),
                                              "; compare two different splits"}));
    Value target = data.attr("target_name");
    py::list known = rt::to_list(data.attr("feature_names"));
    py::list names;
    // By default, every dataset feature is compared, followed by the target.
    if (c.is_none("features")) {
        names = rt::to_list(known);
        names.append(target);
    } else {
        names = names_from(c["features"], "features");
    }
    for (py::handle name : names) {
        Feature f;
        f.name = py::str(name);
        // The target is accepted even though it is not among feature_names.
        f.is_target = rt::truthy(rt::eq(name, target));
        if (!f.is_target && !rt::contains(known, name))
            rt::raise(rt::value_error(), rt::cat({"feature ", rt::repr(name),
                                                  " is not a feature of the dataset "
                                                  "(nor its target); its features are ",
                                                  rt::repr(known)}));
        // The dataset decides each kind: is_target_categorical for the target,
        // is_categorical_feature for the others.
        bool categorical = f.is_target ? rt::truthy(data.attr("is_target_categorical")())
                                       : rt::truthy(data.attr("is_categorical_feature")(name));
        f.kind = categorical ? Kind::categorical : Kind::continuous;
        in.features.push_back(f);
    }
}

// Features and kinds of two DataFrames.
void from_frames(const rt::Call& c, Inputs& in) {
    if (!is_frame(c.module, c["new"]))
        rt::raise(rt::type_error(), rt::cat({"new must be the new period's DataFrame when data is a DataFrame, not ",
                                             rt::repr(c["new"])}));
    // Any value other than "training" and "testing" means the caller chose dataset splits, which
    // two frames cannot have.
    if (c["expected_split"] != "training" || c["new_split"] != "testing")
        rt::raise(rt::type_error(), "expected_split and new_split choose splits of a dataset; with two DataFrames "
                                    "the frames are the periods");
    // data is the expected period and new is the new period, at indices 0 and 1.
    in.frames = {c["data"], c["new"]};
    in.names = {"expected period", "new period"};
    // By default, every column of the expected frame is compared.
    py::list names =
        c.is_none("features") ? rt::to_list(in.frames[0].attr("columns")) : names_from(c["features"], "features");
    std::optional<py::list> categorical;
    py::set categorical_names, compared = rt::to_set(names);  // sets: a list search per feature grows as its square
    if (!c.is_none("categorical")) {
        categorical = names_from(c["categorical"], "categorical");
        categorical_names = rt::to_set(*categorical);
    }
    // Kinds are inferred from the expected frame only; read_inputs then checks both periods'
    // types.
    py::dict types = types_by_name(in.frames[0]);
    for (py::handle name : names) {
        Feature f;
        f.name = py::str(name);
        Value type = column_type(types, f.name, in.names[0]);
        // Without a categorical list, numbers, dates and timestamps are continuous and everything
        // else is categorical. BooleanType is therefore categorical by default, though it could be
        // binned.
        bool is_categorical = categorical ? rt::contains(categorical_names, name)
                                          : !(spark::is_numeric(type) || is_date_or_timestamp(type));
        f.kind = is_categorical ? Kind::categorical : Kind::continuous;
        in.features.push_back(f);
    }
    // Checked after the loop; each name in categorical must also be a compared feature.
    if (categorical)
        for (py::handle name : *categorical)
            if (!rt::contains(compared, name))
                rt::raise(rt::value_error(),
                          rt::cat({"categorical names ", rt::repr(name), ", which is not a compared feature"}));
}

// The distinct Spark types among `features` of one kind; each feature learns its slot.
std::vector<Value> value_slots(std::vector<Feature>& features, Kind kind) {
    // Slots are numbered in first-seen order, so the first feature of the kind gets slot 0.
    std::vector<Value> slots;
    std::vector<std::string> keys;
    for (Feature& f : features) {
        if (f.kind != kind) continue;
        // Keys on the type's JSON, so equal types share a slot. This needs common_type, which is
        // why read_inputs calls this after set_common_types.
        std::string key = py::str(f.common_type.attr("json")()).cast<std::string>();
        size_t slot = 0;
        while (slot < keys.size() && keys[slot] != key) ++slot;
        // No key matched, so a new slot is added at index keys.size().
        if (slot == keys.size()) {
            keys.push_back(key);
            slots.push_back(f.common_type);
        }
        f.value_slot = slot;
    }
    return slots;
}

// The type of each feature in the union of both periods: the type its values are
// compared in (Spark widens numbers exactly as a union of the two columns does).
void set_common_types(Inputs& in) {
    // Equal types are their own union, which then costs no plan.
    bool same = true;
    // The shortcut applies only if every feature has equal types in both periods.
    for (Feature& f : in.features) same = same && rt::truthy(rt::eq(f.types[0], f.types[1]));
    if (same) {
        // Equal types are their own union, so the expected period's type is used.
        for (Feature& f : in.features) f.common_type = f.types[0];
        return;
    }
    // SQL text, one call per period: a Column per feature costs round trips to the JVM.
    py::list columns;
    // Each feature is selected under the alias x<i> by its quoted name, so field i of the union is
    // feature i.
    for (size_t i = 0; i < in.features.size(); ++i) {
        std::string name = spark::quote_name(in.features[i].name.cast<std::string>());
        columns.append(py::str(name + " AS x" + std::to_string(i)));
    }
    // union matches columns by position, and both selections list the features in the same order.
    // Reading the schema builds a plan without running a job.
    Value both = in.frames[0].attr("selectExpr")(*columns).attr("union")(in.frames[1].attr("selectExpr")(*columns));
    py::list fields = both.attr("schema").attr("fields");
    for (size_t i = 0; i < in.features.size(); ++i) in.features[i].common_type = fields[i].attr("dataType");
}

}  // namespace

// The order matters: breakpoints need kinds, common types need both periods' types, and slots need
// common types.
Inputs read_inputs(const rt::Call& c) {
    Inputs in;
    in.bins = positive_int(c["bins"], "bins");
    in.max_categories = positive_int(c["max_categories"], "max_categories");
    in.verdict = read_thresholds(c["thresholds"]);
    // A frame takes the DataFrame path and a BaseSparkDatasetMixin takes the dataset path; any
    // other data raises TypeError naming its type.
    if (is_frame(c.module, c["data"]))
        from_frames(c, in);
    else if (rt::isinstance(c["data"], c.module["BaseSparkDatasetMixin"]))
        from_dataset(c, in);
    else
        rt::raise(rt::type_error(), rt::cat({"data must be a Spark dataset of emberkit or the expected period's "
                                             "DataFrame, not ",
                                             rt::repr(py::type::of(c["data"]))}));
    // An empty features list is refused here, whichever path built it.
    if (in.features.empty()) rt::raise(rt::value_error(), "no features to compare");
    py::set seen;
    // Each period's schema is read once, and every feature is then looked up in both.
    std::array<py::dict, 2> types = {types_by_name(in.frames[0]), types_by_name(in.frames[1])};
    for (Feature& f : in.features) {
        // A name given twice, for example in features, raises before its types are read.
        if (rt::contains(seen, f.name))
            rt::raise(rt::value_error(), rt::cat({"feature ", rt::repr(f.name), " is named twice"}));
        seen.add(f.name);
        // A feature missing from, or duplicated in, either period raises here, naming that period.
        for (size_t s = 0; s < 2; ++s) f.types[s] = column_type(types[s], f.name, in.names[s]);
        check_kinds(f, in);
    }
    read_breakpoints(c["breakpoints"], in);
    set_common_types(in);
    // Separate slot lists per kind; each feature's value_slot indexes the list of its own kind.
    in.continuous_slots = value_slots(in.features, Kind::continuous);
    in.categorical_slots = value_slots(in.features, Kind::categorical);
    return in;
}

}  // namespace emberkit::drift
