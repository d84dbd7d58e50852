#include "emberkit/spark.h"

#include <limits>
#include <map>
#include <utility>

namespace emberkit::spark {

using rt::object;
using rt::Value;

// ---- columns ------------------------------------------------------------------------

Value F(const char* name) { return rt::import("pyspark.sql.functions").attr(name); }

Value lit(const Value& value) { return F("lit")(value); }

std::string quote_name(const std::string& name) {
    std::string quoted = "`";
    for (char c : name) {
        quoted += c;
        if (c == '`') quoted += '`';
    }
    return quoted + "`";
}

Value column(py::handle name) {
    if (!py::isinstance<py::str>(name)) return name;
    object doubled = name.attr("replace")("`", "``");
    return F("col")(rt::cat({"`", doubled, "`"}));
}

py::list columns(py::handle names) {
    py::list result;
    for (py::handle name : names) result.append(column(name));
    return result;
}

std::string quoted(py::handle name) { return quote_name(py::str(name).cast<std::string>()); }

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) text += (i ? separator : "") + parts[i];
    return text;
}

std::string as(const std::string& expr, const std::string& name) { return expr + " AS " + name; }

namespace {

// `texts` joined by commas, with the braces of format fields doubled: the text goes
// through spark.sql's formatting, which names the frame {rows}.
std::string listed_sql(const std::vector<std::string>& texts) {
    std::string listed;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) listed += ", ";
        for (char c : texts[i]) {
            listed += c;
            if (c == '{' || c == '}') listed += c;
        }
    }
    return listed;
}

// expr(text) for each text: Column arguments of groupBy or agg.
py::list sql_columns(const std::vector<std::string>& texts) {
    py::list list;
    for (const std::string& text : texts) list.append(F("expr")(text));
    return list;
}

}  // namespace

// Up to this many texts a select goes through selectExpr, whose list py4j hands to
// the JVM element by element; beyond, as one SQL text, for which PySpark creates and
// drops a temporary view (about 0.1 s in a fresh JVM, a few ms once warm).
constexpr size_t kFewTexts = 64;

Value select_sql(py::handle df, const std::vector<std::string>& texts) {
    if (texts.size() <= kFewTexts) {
        py::list list;
        for (const std::string& text : texts) list.append(py::str(text));
        return df.attr("selectExpr")(*list);
    }
    return df.attr("sparkSession").attr("sql")("SELECT " + listed_sql(texts) + " FROM {rows}", py::arg("rows") = df);
}

// Not as SQL text over a temporary view: dropping the view has Spark look for it
// among the cached plans, comparing a canonical form of the whole plan with each
// (0.14 s for the drift's grouping at 1,000 features).
Value grouped_sql(py::handle df, const std::vector<std::string>& keys, const std::vector<std::string>& aggregates) {
    py::list key_list;
    for (const std::string& key : keys) key_list.append(py::str(key));
    return df.attr("groupBy")(*key_list).attr("agg")(*sql_columns(aggregates));
}

Value select_named(py::handle df, py::handle names) {
    py::list list = rt::to_list(names);
    std::vector<std::string> texts;
    for (py::handle name : list) {
        if (!py::isinstance<py::str>(name)) return df.attr("select")(columns(list));
        texts.push_back(quoted(name));
    }
    return select_sql(df, texts);
}

std::string present_sql(const std::string& x, py::handle data_type) {
    std::string keep = x + " IS NOT NULL";
    if (is_float(data_type)) keep += " AND NOT isnan(" + x + ")";
    return "(" + keep + ")";
}

Value with_typed_nulls(py::handle df, const std::vector<Value>& types, const std::string& prefix) {
    if (types.empty()) return Value(df);
    py::list list;
    list.append(py::str("*"));
    for (size_t j = 0; j < types.size(); ++j)
        list.append(lit(Value()).attr("cast")(types[j]).attr("alias")(prefix + std::to_string(j)));
    return df.attr("select")(*list);
}

Value present(py::handle column, py::handle data_type) {
    Value keep = column.attr("isNotNull")();
    if (is_float(data_type)) keep = keep & ~F("isnan")(column);
    return keep;
}

// ---- data types ---------------------------------------------------------------------

namespace {

struct KindByClass {
    const char* class_name;
    TypeKind kind;
};

constexpr KindByClass kinds_by_class[] = {
    {"ByteType", TypeKind::int8},           {"ShortType", TypeKind::int16},
    {"IntegerType", TypeKind::int32},       {"LongType", TypeKind::int64},
    {"FloatType", TypeKind::float32},       {"DoubleType", TypeKind::float64},
    {"DecimalType", TypeKind::decimal},     {"BooleanType", TypeKind::boolean},
    {"StringType", TypeKind::string},       {"CharType", TypeKind::string},
    {"VarcharType", TypeKind::string},      {"DateType", TypeKind::date},
    {"TimestampType", TypeKind::timestamp}, {"TimestampNTZType", TypeKind::timestamp_ntz},
    {"ArrayType", TypeKind::array},         {"MapType", TypeKind::map},
    {"StructType", TypeKind::structure},    {"VariantType", TypeKind::variant},
};

TypeKind kind_by_isinstance(py::handle data_type) {
    object types = rt::import("pyspark.sql.types");
    for (const KindByClass& entry : kinds_by_class)
        if (rt::isinstance(data_type, types.attr(entry.class_name))) return entry.kind;
    return TypeKind::other;
}

}  // namespace

// A call asks for the kinds of a few type classes thousands of times: at a thousand
// features the isinstance checks cost a fifth of a second. Each class's kind is
// found once; the classes are held and never let go, so no class compared by
// address can have been freed and its address reused.
TypeKind kind_of(py::handle data_type) {
    static auto* known = new std::vector<std::pair<Value, TypeKind>>();
    py::handle cls = py::type::handle_of(data_type);
    for (const auto& [seen, kind] : *known)
        if (seen.ptr() == cls.ptr()) return kind;
    TypeKind kind = kind_by_isinstance(data_type);
    known->emplace_back(Value(cls), kind);
    return kind;
}

bool is_integral(TypeKind kind) {
    return kind == TypeKind::int8 || kind == TypeKind::int16 || kind == TypeKind::int32 || kind == TypeKind::int64;
}

bool is_float(TypeKind kind) { return kind == TypeKind::float32 || kind == TypeKind::float64; }

bool is_numeric(TypeKind kind) { return is_integral(kind) || is_float(kind) || kind == TypeKind::decimal; }

bool is_datetime(TypeKind kind) {
    return kind == TypeKind::date || kind == TypeKind::timestamp || kind == TypeKind::timestamp_ntz;
}

bool is_numeric(py::handle data_type) { return is_numeric(kind_of(data_type)); }

bool is_float(py::handle data_type) { return is_float(kind_of(data_type)); }

bool is_orderable(py::handle data_type) {
    switch (kind_of(data_type)) {
    case TypeKind::map:
    case TypeKind::variant:
        return false;
    case TypeKind::array:
        return is_orderable(data_type.attr("elementType"));
    case TypeKind::structure: {
        py::list fields = rt::to_list(data_type.attr("fields"));
        for (py::handle field : fields)
            if (!is_orderable(field.attr("dataType"))) return false;
        return true;
    }
    default:
        return true;
    }
}

std::string type_name(py::handle data_type) {
    return py::str(py::type::of(data_type).attr("__name__")).cast<std::string>();
}

// ---- numbers read back from Spark -----------------------------------------------------

namespace {

[[noreturn]] void raise_inconsistent(const char* what, py::handle value, const std::string& expected) {
    rt::raise(PyExc_RuntimeError,
              rt::cat({"inconsistent result: ", what, " is ", rt::repr(value), ", but must be ", expected}));
}

}  // namespace

// The number checks below run once per returned row: they use the C API's type
// checks rather than Python calls, with the same meaning (bool is an int).
int64_t int_from(py::handle value, const char* what) {
    static constexpr const char* expected = "a 64-bit integer";
    if (!PyLong_Check(value.ptr())) raise_inconsistent(what, value, expected);
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0) raise_inconsistent(what, value, expected);
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

int64_t count_from(py::handle value, const char* what) {
    int64_t count = int_from(value, what);
    if (count < 0) raise_inconsistent(what, value, "a count of rows (not negative)");
    return count;
}

size_t index_from(py::handle value, size_t size, const char* what) {
    int64_t index = int_from(value, what);
    if (index < 0 || static_cast<uint64_t>(index) >= size)
        raise_inconsistent(what, value, "a position from 0 to " + std::to_string(size) + " (excluded)");
    return static_cast<size_t>(index);
}

double double_from(py::handle value, const char* what) {
    if (PyFloat_Check(value.ptr())) return PyFloat_AsDouble(value.ptr());
    if (!PyLong_Check(value.ptr())) raise_inconsistent(what, value, "a number");
    double number = PyLong_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

void add_count(int64_t& total, int64_t amount, const char* what) {
    if (__builtin_add_overflow(total, amount, &total))
        rt::raise(PyExc_RuntimeError, rt::cat({what, " exceeds 64 bits"}));
}

// ---- one pass over the rows -----------------------------------------------------------

Observed observe(py::handle df, const py::list& aggregates) {
    Value observation = rt::import("pyspark.sql").attr("Observation")();
    return {df.attr("observe")(observation, *aggregates), observation};
}

Value rows_only(py::handle df) { return df.attr("select")(lit(0).attr("alias")("_")); }

void run(py::handle df) { df.attr("write").attr("format")("noop").attr("mode")("overwrite").attr("save")(); }

Value observed_metrics(py::handle df, const py::list& aggregates) {
    Observed observed = observe(df, aggregates);
    run(rows_only(observed.frame));
    return observed.observation.attr("get");
}

Value null_row_like(py::handle df) {
    py::list nulls;
    Value fields = df.attr("schema").attr("fields");
    for (py::handle field : fields)
        nulls.append(lit(Value()).attr("cast")(field.attr("dataType")).attr("alias")(field.attr("name")));
    return df.attr("sparkSession").attr("range")(1).attr("select")(nulls);
}

// ---- column summaries -----------------------------------------------------------------

namespace {

// The grouping slot of a column's values and the values in it, as SQL text over `x`.
// Integers, booleans, dates (days) and timestamps (microseconds) are exact as longs
// and share one slot, which keeps the grouping key narrow; every other type keeps
// its own slot.
std::pair<Value, std::string> slot_value(const Value& data_type, const std::string& x) {
    Value as_long = rt::import("pyspark.sql.types").attr("LongType")();
    TypeKind kind = kind_of(data_type);
    if (is_integral(kind) || kind == TypeKind::boolean) return {as_long, "CAST(" + x + " AS BIGINT)"};
    if (kind == TypeKind::date) return {as_long, "CAST(unix_date(" + x + ") AS BIGINT)"};
    if (kind == TypeKind::timestamp) return {as_long, "unix_micros(" + x + ")"};
    return {data_type, x};
}

std::string numbered(const char* prefix, size_t i) { return prefix + std::to_string(i); }

// The requests of `summarise` that one posexplode unpivots: one Spark type, one treatment.
struct SummaryGroup {
    Value data_type;
    bool distinct;
    bool counts_missing;
    Extremes extremes;
    std::vector<size_t> members;  // positions in the requests
};

bool same_treatment(const SummaryGroup& group, const SummaryRequest& request) {
    return group.distinct == request.distinct && group.counts_missing == request.counts_missing &&
           group.extremes == request.extremes && bool(group.data_type == request.data_type);
}

std::vector<SummaryGroup> summary_groups(const std::vector<SummaryRequest>& requests) {
    std::vector<SummaryGroup> groups;
    for (size_t i = 0; i < requests.size(); ++i) {
        const SummaryRequest& request = requests[i];
        size_t g = 0;
        while (g < groups.size() && !same_treatment(groups[g], request)) ++g;
        if (g == groups.size())
            groups.push_back({request.data_type, request.distinct, request.counts_missing, request.extremes, {}});
        groups[g].members.push_back(i);
    }
    return groups;
}

// A prefix p such that none of p0 .. p<count - 1> names a column of `df`.
std::string unused_prefix(py::handle df, size_t count) {
    py::set taken = rt::to_set(df.attr("columns"));
    std::string prefix = "n";
    auto clashes = [&] {
        for (size_t j = 0; j < count; ++j)
            if (rt::contains(taken, py::str(numbered(prefix.c_str(), j)))) return true;
        return false;
    };
    while (clashes()) prefix = "_" + prefix;
    return prefix;
}

// The slot of the extremes of a group's values, and its value as SQL text over `x`.
// Integers widen to longs and floats to doubles: exact, the same Python numbers, and
// fewer slots.
std::pair<Value, std::string> extreme_slot(const SummaryGroup& group, const std::string& x) {
    Value types = rt::import("pyspark.sql.types");
    if (group.extremes == Extremes::epoch_micros)
        return {types.attr("LongType")(), "unix_micros(CAST(" + x + " AS TIMESTAMP))"};
    TypeKind kind = kind_of(group.data_type);
    if (is_integral(kind)) return {types.attr("LongType")(), "CAST(" + x + " AS BIGINT)"};
    if (is_float(kind)) return {types.attr("DoubleType")(), "CAST(" + x + " AS DOUBLE)"};
    return {group.data_type, x};
}

// The position of `type` among `slots`, added at the end when new.
size_t slot_of(std::vector<Value>& slots, const Value& type) {
    size_t slot = 0;
    while (slot < slots.size() && bool(slots[slot] != type)) ++slot;
    if (slot == slots.size()) slots.push_back(type);
    return slot;
}

}  // namespace

Summary summarise(py::handle df, const std::vector<SummaryRequest>& requests) {
    Summary summary{Value(0), std::vector<ColumnSummary>(requests.size(), {Value(0), Value(0), Value(), Value()})};
    if (requests.empty()) return summary;
    std::vector<SummaryGroup> groups = summary_groups(requests);

    // Every slot of every group, first: each group fills its own and leaves the others
    // null, so that all groups' rows have one type.
    std::vector<Value> key_slots;
    std::vector<Value> extreme_slots;
    std::vector<size_t> key_slot_of(groups.size(), 0);
    std::vector<size_t> extreme_slot_of(groups.size(), 0);
    for (size_t g = 0; g < groups.size(); ++g) {
        if (groups[g].distinct) key_slot_of[g] = slot_of(key_slots, slot_value(groups[g].data_type, "x").first);
        if (groups[g].extremes != Extremes::none)
            extreme_slot_of[g] = slot_of(extreme_slots, extreme_slot(groups[g], "x").first);
    }
    // The typed nulls of the empty slots, as columns under names that none of `df` has.
    std::vector<Value> slot_types = key_slots;
    slot_types.insert(slot_types.end(), extreme_slots.begin(), extreme_slots.end());
    std::string null_prefix = unused_prefix(df, slot_types.size());
    auto null_slot = [&](size_t j) { return numbered(null_prefix.c_str(), j); };

    // One row per value of every request, in one pass over `df`: the columns of each
    // group g as an array a<g>, the arrays zipped and exploded (position p), and each
    // zipped row stacked into one row per group: whether p is one of its columns, k (the
    // position of the request among all groups' members in order; request_of maps it
    // back), whether the value is missing, whether it counts as a distinct value, its key
    // slots and its extremes slots. Unpivoting each group apart would read `df` once per
    // group, and a frame from randomSplit sorts its rows again at each reading; a
    // lambda over the values is interpreted rather than compiled.
    std::vector<size_t> request_of;
    std::vector<std::string> arrays;
    std::vector<std::string> stacked;
    for (size_t g = 0; g < groups.size(); ++g) {
        const SummaryGroup& group = groups[g];
        std::vector<std::string> members;
        for (size_t i : group.members) members.push_back(quoted(requests[i].name));
        arrays.push_back(as("array(" + joined(members) + ")", numbered("a", g)));
        std::string x = "t." + numbered("a", g);
        std::string present = present_sql(x, group.data_type);
        stacked.push_back("p < " + std::to_string(members.size()));
        stacked.push_back("p + " + std::to_string(request_of.size()));
        stacked.push_back("NOT " + present);
        stacked.push_back(group.counts_missing ? "true" : present);
        for (size_t j = 0; j < key_slots.size(); ++j) {
            std::string value = null_slot(j);
            if (group.distinct && j == key_slot_of[g]) {
                value = slot_value(group.data_type, x).second;
                if (!group.counts_missing) value = "CASE WHEN " + present + " THEN " + value + " END";
            }
            stacked.push_back(value);
        }
        for (size_t j = 0; j < extreme_slots.size(); ++j) {
            bool own = group.extremes != Extremes::none && j == extreme_slot_of[g];
            stacked.push_back(own ? extreme_slot(group, x).second : null_slot(key_slots.size() + j));
        }
        request_of.insert(request_of.end(), group.members.begin(), group.members.end());
    }
    std::vector<std::string> nulls;
    for (size_t j = 0; j < slot_types.size(); ++j) nulls.push_back(null_slot(j));
    std::vector<std::string> array_names;
    for (size_t g = 0; g < groups.size(); ++g) array_names.push_back(numbered("a", g));
    std::vector<std::string> zipped = {"posexplode(arrays_zip(" + joined(array_names) + ")) AS (p, t)"};
    zipped.insert(zipped.end(), nulls.begin(), nulls.end());
    arrays.insert(arrays.end(), nulls.begin(), nulls.end());
    std::vector<std::string> names = {"valid", "k", "miss", "counted"};
    for (size_t j = 0; j < key_slots.size(); ++j) names.push_back(numbered("v", j));
    for (size_t j = 0; j < extreme_slots.size(); ++j) names.push_back(numbered("e", j));
    Value columns = select_sql(with_typed_nulls(df, slot_types, null_prefix), arrays);
    Value rows = select_sql(select_sql(columns, zipped), {"stack(" + std::to_string(groups.size()) + ", " +
                                                          joined(stacked) + ") AS (" + joined(names) + ")"})
                     .attr("where")("valid");

    // By value (one row per distinct value, or per missing or not where values are not
    // counted), then by column.
    std::vector<std::string> keys = {"k", "miss", "counted"};
    for (size_t j = 0; j < key_slots.size(); ++j) keys.push_back(numbered("v", j));
    std::vector<std::string> by_value = {"count(1) AS n"};
    std::vector<std::string> by_column = {"sum(n) AS rows", "sum(CASE WHEN miss THEN n ELSE 0 END) AS missing",
                                          "count(CASE WHEN counted THEN 1 END) AS distinct"};
    for (size_t j = 0; j < extreme_slots.size(); ++j) {
        for (const char* extreme : {"min", "max"}) {
            std::string name = numbered(extreme, j);
            by_value.push_back(std::string(extreme) + "(" + numbered("e", j) + ") AS " + name);
            by_column.push_back(std::string(extreme) + "(" + name + ") AS " + name);
        }
    }
    Value values = grouped_sql(rows, keys, by_value);
    Value figures = grouped_sql(values, {"k"}, by_column).attr("collect")();

    // Where each request's extremes are.
    std::vector<size_t> extremes_of(requests.size(), 0);
    for (size_t g = 0; g < groups.size(); ++g) {
        const SummaryGroup& group = groups[g];
        for (size_t i : group.members) extremes_of[i] = extreme_slot_of[g];
    }
    for (py::handle row : figures) {
        size_t i = request_of[index_from(Value(row["k"]), request_of.size(), "column index of a summary")];
        const SummaryRequest& request = requests[i];
        ColumnSummary& column = summary.columns[i];
        summary.rows = Value(row["rows"]);
        column.missing = Value(row["missing"]);
        if (request.distinct) column.distinct = Value(row["distinct"]);
        if (request.extremes != Extremes::none) {
            column.minimum = Value(row[py::str(numbered("min", extremes_of[i]))]);
            column.maximum = Value(row[py::str(numbered("max", extremes_of[i]))]);
        }
    }
    return summary;
}

std::vector<rt::Value> types_named(py::handle frame, const py::str& name) {
    std::vector<rt::Value> found;
    rt::Value schema = frame.attr("schema");
    py::list fields = schema.attr("fields");
    for (py::handle field : fields)
        if (rt::truthy(rt::eq(field.attr("name"), name))) found.emplace_back(field.attr("dataType"));
    return found;
}

rt::Value result_column(const py::list& values) {
    bool any_none = false;
    for (py::handle v : values) any_none = any_none || v.is_none();
    rt::Value pd = rt::import("pandas");
    if (any_none) return pd.attr("Series")(values, py::arg("dtype") = "object");
    return pd.attr("Series")(values);
}

namespace {

// What each raised conf was before the first of the calls that hold it raised it:
// concurrent calls on one session share it, and the last one out restores it.
// Touched only with the GIL held.
struct Raised {
    Value before;  // None where the key was unset
    int64_t holders = 0;
};
using RaisedAt = std::pair<const void*, std::string>;  // the session and the key

std::map<RaisedAt, Raised>& raised_confs() {
    static auto* confs = new std::map<RaisedAt, Raised>();
    return *confs;
}

// Whether this call now holds the conf raised (and must lower it).
bool raise_conf(const Value& conf, const RaisedAt& at, int64_t least) {
    int64_t now = int_from(rt::builtin("int")(conf.attr("get")(at.second)), "a session conf");
    auto& confs = raised_confs();
    auto held = confs.find(at);
    if (held == confs.end() && now >= least) return false;
    if (held == confs.end()) held = confs.emplace(at, Raised{conf.attr("get")(at.second, py::none()), 0}).first;
    held->second.holders += 1;
    if (now < least) conf.attr("set")(at.second, py::str(std::to_string(least)));
    return true;
}

void lower_conf(const Value& conf, const RaisedAt& at) {
    auto& confs = raised_confs();
    auto held = confs.find(at);
    if (held == confs.end() || --held->second.holders > 0) return;
    Value before = held->second.before;
    confs.erase(held);
    if (before.is_none())
        conf.attr("unset")(at.second);
    else
        conf.attr("set")(at.second, before);
}

}  // namespace

Value with_conf_at_least(py::handle session, const std::string& key, int64_t least,
                         const std::function<Value()>& action) {
    Value conf = session.attr("conf");
    RaisedAt at(session.ptr(), key);
    bool holding = raise_conf(conf, at, least);
    Value result;
    try {
        result = action();
    } catch (...) {
        if (holding) {
            // The action's error is the one to report.
            try {
                lower_conf(conf, at);
            } catch (py::error_already_set& lowering) {
                lowering.discard_as_unraisable("restoring a session conf");
            }
        }
        throw;
    }
    if (holding) lower_conf(conf, at);
    return result;
}

}  // namespace emberkit::spark
