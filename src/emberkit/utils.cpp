#include "emberkit/bodies.h"
#include "emberkit/utils.h"

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace emberkit {

namespace utils {

std::string quote_name(const std::string& name) {
    std::string quoted = "`";
    for (char c : name) {
        quoted += c;
        if (c == '`') quoted += '`';
    }
    return quoted + "`";
}

rt::object column(py::handle name) {
    if (!py::isinstance<py::str>(name)) return py::reinterpret_borrow<rt::object>(name);
    // Quoted with str methods: any str (a lone surrogate too) reaches Spark unchanged.
    py::str quoted = py::str("`{}`").format(name.attr("replace")("`", "``"));
    return rt::import("pyspark.sql.functions").attr("col")(quoted);
}

py::list columns(py::handle names) {
    py::list result;
    for (py::handle name : names) result.append(column(name));
    return result;
}

namespace {

[[noreturn]] void raise_inconsistent(const char* what, py::handle value, const std::string& expected) {
    rt::raise(PyExc_RuntimeError, rt::cat({"inconsistent result: ", what, " is ", rt::repr(value), ", but must be ",
                                           expected}));
}

std::string spark_type_name(py::handle data_type) {
    return py::str(py::type::of(data_type).attr("__name__")).cast<std::string>();
}

}  // namespace

int64_t int_from(py::handle value, const char* what) {
    static constexpr const char* expected = "a 64-bit integer";
    if (!rt::isinstance(value, rt::builtin("int"))) raise_inconsistent(what, value, expected);
    if (rt::truthy(rt::lt(value, py::int_(std::numeric_limits<int64_t>::min()))) ||
        rt::truthy(rt::gt(value, py::int_(std::numeric_limits<int64_t>::max()))))
        raise_inconsistent(what, value, expected);
    return value.cast<int64_t>();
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
    if (!rt::isinstance(value, py::make_tuple(rt::builtin("int"), rt::builtin("float"))))
        raise_inconsistent(what, value, "a number");
    return rt::builtin("float")(value).cast<double>();
}

void add_count(int64_t& total, int64_t amount, const char* what) {
    if (__builtin_add_overflow(total, amount, &total))
        rt::raise(PyExc_RuntimeError, rt::cat({what, " exceeds 64 bits"}));
}

bool is_numeric_type(py::handle data_type) {
    std::string name = spark_type_name(data_type);
    for (const char* numeric :
         {"ByteType", "ShortType", "IntegerType", "LongType", "FloatType", "DoubleType", "DecimalType"})
        if (name == numeric) return true;
    return false;
}

bool is_orderable_type(py::handle data_type) {
    std::string name = spark_type_name(data_type);
    if (name == "MapType" || name == "VariantType") return false;
    if (name == "ArrayType") return is_orderable_type(data_type.attr("elementType"));
    if (name == "StructType") {
        py::list fields = rt::to_list(data_type.attr("fields"));
        for (py::handle field : fields)
            if (!is_orderable_type(field.attr("dataType"))) return false;
    }
    return true;
}

namespace {
using rt::object;
// A 64-bit row hash is summed as three non-negative/small chunks so that no 64-bit
// sum can overflow (ANSI mode would raise) before ~2^41 rows per frame; the driver
// puts the exact total back together and wraps it.
constexpr int kLowBits = 22;
constexpr int kHighShift = 44;

object wrap_signed_64(object value) {
    object two_63 = rt::builtin("pow")(2, 63);
    object two_64 = rt::builtin("pow")(2, 64);
    return rt::sub(rt::mod(rt::add(value, two_63), two_64), two_63);
}

}  // namespace

// Each frame hashes its own columns before the union, so columns whose types differ
// between frames (the union would widen them) hash as they do alone. The sums are
// gathered as observed metrics of a write to the no-op sink: one pass over the rows,
// no shuffle and no stage of its own for the final merge.
std::vector<object> hash_frames(const std::vector<object>& frames) {
    std::vector<object> result;
    if (frames.empty()) return result;
    object F = rt::import("pyspark.sql.functions");
    object low_mask = py::int_((1LL << kLowBits) - 1);

    object tagged;
    for (size_t i = 0; i < frames.size(); ++i) {
        const object& df = frames[i];
        // Columns are read through quoted names (dots, backticks); a repeated name is made
        // unique by its position. Errors (a map column cannot be hashed) name the user's column.
        py::list given = rt::to_list(df.attr("columns"));
        object times = rt::import("collections").attr("Counter")(given);
        py::set used = rt::to_set(given);
        py::list names;
        for (py::ssize_t c = 0; c < rt::len(given); ++c) {
            object name = given[c];
            if (rt::truthy(rt::gt(times[name], py::int_(1)))) {
                std::string suffix = " (column " + std::to_string(c) + ")";
                do name = rt::add(name, py::str(suffix)); while (rt::contains(used, name));
                used.add(name);
            }
            names.append(name);
        }
        object renamed = df.attr("toDF")(*names);
        py::list hash_args;
        for (py::handle n : names) hash_args.append(column(n));
        object h = F.attr("xxhash64")(*hash_args);
        object part = renamed.attr("select")(
            F.attr("lit")(py::int_(i)).attr("alias")("s"),
            h.attr("bitwiseAND")(low_mask).attr("alias")("c0"),
            F.attr("shiftright")(h, kLowBits).attr("bitwiseAND")(low_mask).attr("alias")("c1"),
            F.attr("shiftright")(h, kHighShift).attr("alias")("c2"));
        tagged = tagged ? tagged.attr("union")(part) : part;
    }

    py::list sums;
    for (size_t i = 0; i < frames.size(); ++i) {
        object is_frame = rt::eq(F.attr("col")("s"), py::int_(i));
        for (const char* chunk : {"c0", "c1", "c2"})
            sums.append(F.attr("sum")(F.attr("when")(is_frame, F.attr("col")(chunk)))
                            .attr("alias")("s" + std::to_string(i) + chunk));
    }
    object observation = rt::import("pyspark.sql").attr("Observation")();
    tagged.attr("observe")(observation, *sums).attr("write").attr("format")("noop").attr("mode")("overwrite").attr(
        "save")();
    object metrics = observation.attr("get");

    for (size_t i = 0; i < frames.size(); ++i) {
        std::array<object, 3> part;
        for (int k = 0; k < 3; ++k) {
            object v = metrics[py::str("s" + std::to_string(i) + "c" + std::to_string(k))];
            part[k] = v.is_none() ? object(py::int_(0)) : v;  // no rows: sum is null
        }
        object total = rt::add(rt::add(rt::mul(part[2], rt::builtin("pow")(2, kHighShift)),
                                       rt::mul(part[1], rt::builtin("pow")(2, kLowBits))),
                               part[0]);
        result.push_back(wrap_signed_64(total));
    }
    return result;
}

}  // namespace utils

namespace {

// A PySpark column function that the module does not bind as a global.
rt::object F(const char* name) { return rt::import("pyspark.sql.functions").attr(name); }

rt::object column(const rt::Module&, py::handle name) { return utils::column(name); }

rt::object hash_df(const rt::Args& a) { return utils::hash_frames({a["df"]}).front(); }

// The most buckets a histogram may have: its edges and counts are lists in the driver's memory.
constexpr long long kMaxBins = 10'000'000;

// The number of buckets, checked before any Spark job.
long long bucket_count(py::handle bins) {
    rt::object number = rt::import("operator").attr("index")(bins);  // TypeError for non-integers
    if (rt::truthy(rt::lt(number, py::int_(0))))
        rt::raise(rt::value_error(), rt::cat({"bins must not be negative: ", bins}));
    if (rt::truthy(rt::eq(number, py::int_(0))))
        rt::raise(rt::zero_division_error(), "bins must be at least 1: the range cannot be divided into 0 buckets");
    if (rt::truthy(rt::gt(number, py::int_(kMaxBins))))
        rt::raise(rt::value_error(), rt::cat({"bins must be at most ", std::to_string(kMaxBins),
                                              " (the edges and counts are lists in memory): got ", bins}));
    return number.cast<long long>();
}

rt::object computeNumericHistogram(const rt::Module& m, const rt::Args& a) {
    rt::object df = a["df"];
    rt::object value_col = a["value_col"];
    rt::object bins = a["bins"];
    long long n = bucket_count(bins);
    rt::object c = column(m, value_col);
    rt::object selected = df.attr("select")(c);
    rt::object fields = selected.attr("schema").attr("fields");
    rt::object data_type = fields[py::int_(0)].attr("dataType");
    if (!utils::is_numeric_type(data_type))
        rt::raise(rt::type_error(), rt::cat({"computeNumericHistogram needs a numeric column; column ",
                                             rt::repr(value_col), " has type ", data_type}));
    // NaN is neither a bucket value nor an extreme: Spark orders it above every number (the
    // maximum would be NaN and every bucket empty) and width_bucket gives it no bucket, so NaN
    // rows are left out like nulls.
    rt::object values = c;
    bool floating = rt::isinstance(data_type, py::make_tuple(m["FloatType"], m["DoubleType"]));
    if (floating) values = F("when")(rt::invert(F("isnan")(c)), c);
    // Minimum, maximum and the number of counted rows in one job.
    rt::object extremes =
        df.attr("agg")(m["spark_min"](values), m["spark_max"](values), F("count")(values)).attr("first")();
    rt::object min_val = extremes[py::int_(0)];
    rt::object max_val = extremes[py::int_(1)];
    rt::object counted = extremes[py::int_(2)];
    if (min_val.is_none() || max_val.is_none())
        rt::raise(rt::type_error(), rt::cat({"column ", rt::repr(value_col),
                                             " has no values to bucket (no rows, or only nulls and NaN), so it "
                                             "has no minimum and maximum"}));
    rt::object step = rt::truediv(rt::sub(max_val, min_val), bins);
    if (floating) {
        rt::object is_finite = rt::import("math").attr("isfinite");
        if (!rt::truthy(is_finite(min_val)) || !rt::truthy(is_finite(max_val)))
            rt::raise(rt::value_error(), rt::cat({"column ", rt::repr(value_col), " holds infinite values (minimum ",
                                                  min_val, ", maximum ", max_val,
                                                  "): equal-width buckets need finite extremes"}));
        if (!rt::truthy(is_finite(step)))
            rt::raise(rt::value_error(), rt::cat({"the range of column ", rt::repr(value_col), " (", min_val, " to ",
                                                  max_val,
                                                  ") is too wide for equal-width buckets in double precision"}));
    }

    py::list values_out;
    if (rt::truthy(rt::eq(min_val, max_val))) {
        // One distinct value: width_bucket has no bucket for it (zero width), so the
        // literal query would count nothing. Every value equals the maximum, and the maximum
        // belongs to the last bucket; all edges equal the minimum.
        for (long long i = 0; i + 1 < n; ++i) values_out.append(py::int_(0));
        values_out.append(counted);
    } else {
        // The extremes go into the query as typed literals, never as SQL text.
        rt::object bucket = F("width_bucket")(c, F("lit")(min_val), F("lit")(max_val), F("lit")(py::int_(n)));
        // One row per non-empty bucket (at most bins + 1 and a null bucket); empty buckets are
        // filled in here instead of by a join with a table of all bucket numbers.
        rt::object rows = df.attr("select")(bucket.attr("alias")("bucket"))
                              .attr("groupBy")("bucket")
                              .attr("count")()
                              .attr("collect")();
        std::vector<int64_t> counts(static_cast<size_t>(n) + 1, 0);
        for (py::handle row : rows) {
            py::object number = row[py::int_(0)];
            if (number.is_none()) continue;  // nulls (and NaN) fall into no bucket
            // Buckets 1 .. bins + 1; anything else means the column changed since its extremes
            // were taken (a nondeterministic frame).
            size_t index = utils::index_from(rt::sub(number, py::int_(1)), counts.size(), "histogram bucket - 1");
            counts[index] = utils::count_from(row[py::int_(1)], "histogram bucket count");
        }
        // Bucket bins + 1 holds the rows equal to the maximum: they belong to the last bucket.
        utils::add_count(counts[n - 1], counts[n], "histogram bucket count");
        for (long long i = 0; i < n; ++i) values_out.append(py::int_(counts[i]));
    }
    py::list edges;
    for (long long i = 0; i <= n; ++i) edges.append(rt::add(min_val, rt::mul(py::int_(i), step)));
    return py::make_tuple(edges, values_out);
}

// ---- predictions -------------------------------------------------------------------------

const char* const predict_key = "emberkit.utils.predictions_from_sklearn.predict";

// The pandas UDF body: for each batch of feature Series, the model's predictions as a Series.
// It captures the broadcast model and the feature names, and pickles as a call of the factory
// registered under predict_key with those two values, so executors rebuild it after importing
// this module.
rt::object make_predict(const rt::Module& m, const py::tuple& captures) {
    rt::object clf = captures[0];
    rt::object feature_cols = captures[1];
    rt::object pd = m["pd"];
    rt::object Iterator = m["Iterator"];
    rt::object series = pd.attr("Series");
    rt::Module mod = m;
    rt::object predict_batch = mod.function({
        .name = "predict_batch",
        .params = {rt::param("icols")},
        .body =
            [mod, clf, feature_cols](const rt::Args& a) -> rt::object {
                rt::object pd = mod["pd"];
                rt::object icols = a["icols"];
                // Spark hands a lone feature column over as a bare Series, not a 1-tuple.
                if (rt::isinstance(icols, pd.attr("Series"))) icols = py::make_tuple(icols);
                rt::object X = pd.attr("concat")(icols, py::arg("axis") = 1);
                if (!feature_cols.is_none()) X.attr("columns") = rt::to_list(feature_cols);
                return pd.attr("Series")(clf.attr("value").attr("predict")(X));
            },
        .qualname = "predictions_from_sklearn.<locals>.predict.<locals>.predict_batch",
    });
    return mod.closure(
        {
            .name = "predict",
            .params = {rt::param("cols", rt::object(Iterator[rt::object(
                                             m["Tuple"][py::make_tuple(series, py::ellipsis())])]))},
            // A lazy map over the batches: the generator of the pandas UDF.
            .body = [predict_batch](const rt::Args& a) { return rt::builtin("map")(predict_batch, a["cols"]); },
            .returns = rt::object(Iterator[series]),
            .qualname = "predictions_from_sklearn.<locals>.predict",
        },
        predict_key, py::make_tuple(clf, feature_cols));
}

rt::object predictions_from_sklearn(const rt::Module& m, const rt::Args& a) {
    rt::object model = a["model"];
    rt::object df = a["df"];
    if (rt::truthy(rt::eq(py::type::of(model), m["SparkPrecalculatedModel"])))
        return py::make_tuple(model.attr("predict")(df), model.attr("prediction_label"));
    rt::object prediction_label = a.is_none("prediction_label") ? py::str("predictions") : a["prediction_label"];
    rt::object clf = df.attr("sparkSession").attr("sparkContext").attr("broadcast")(model);
    rt::object exclude_labels = a.is_none("exclude_labels") ? py::list() : a["exclude_labels"];
    rt::object target_label = a["target_label"];
    rt::object feature_cols = a["feature_cols"];
    if (feature_cols.is_none()) {
        py::list names;
        rt::object schema = df.attr("schema");  // the fields borrow from it
        for (py::handle field : schema.attr("fields")) {
            rt::object name = field.attr("name");
            if (rt::truthy(rt::ne(name, target_label)) && !rt::contains(exclude_labels, name)) names.append(name);
        }
        feature_cols = names;
    }
    rt::object predict = m["pandas_udf"](m["DoubleType"]())(make_predict(m, py::make_tuple(clf, feature_cols)));
    py::list arguments;
    for (py::handle name : feature_cols) arguments.append(column(m, name));
    df = df.attr("withColumn")(prediction_label, predict(*arguments));
    if (!target_label.is_none()) {
        rt::object label_datatype = df.attr("schema")[target_label].attr("dataType");
        df = df.attr("withColumn")(prediction_label, column(m, prediction_label).attr("cast")(label_datatype));
    }
    return py::make_tuple(df, prediction_label);
}

rt::object type_name(const rt::Module& m, const char* type_class) {
    return m[type_class]().attr("typeName")();
}

rt::object guess_cont_cat_col(const rt::Module& m, const rt::Args& a) {
    rt::object data = a["data"];
    rt::object names_col = data.attr("columns");
    py::list cat_col;
    py::list spark_numeric_types;
    for (const char* t : {"ByteType", "ShortType", "IntegerType", "LongType", "FloatType", "DoubleType",
                          "DecimalType"})
        spark_numeric_types.append(type_name(m, t));
    py::list spark_float_types;
    for (const char* t : {"FloatType", "DoubleType"}) spark_float_types.append(type_name(m, t));

    py::list fields = rt::to_list(data.attr("schema").attr("fields"));
    std::vector<bool> integral;
    py::list pairs;  // (position, value as text) for every integral or decimal column
    for (py::handle field : fields) {
        rt::object tn = field.attr("dataType").attr("typeName")();
        bool is_integral = rt::contains(spark_numeric_types, tn) && !rt::contains(spark_float_types, tn);
        integral.push_back(is_integral);
        if (is_integral)
            pairs.append(F("struct")(F("lit")(py::int_(integral.size() - 1)).attr("alias")("k"),
                                     column(m, field.attr("name")).attr("cast")("string").attr("alias")("v")));
    }

    // Exact distinct counts of all these columns and the row count in one query. The
    // columns are unpivoted into (position, value) rows and grouped twice, which scales
    // with the width of the table (one aggregate per column would expand every row once
    // per column inside a single task's memory). A value's text identifies it within
    // its column; a null is one more distinct value, as distinct() of the column keeps it.
    std::map<int64_t, rt::object> distinct_counts;
    rt::object data_len = py::int_(0);
    if (rt::len(pairs) > 0) {
        rt::object per_value = data.attr("select")(F("explode")(F("array")(*pairs)).attr("alias")("p"))
                                   .attr("select")("p.k", "p.v")
                                   .attr("groupBy")("k", "v")
                                   .attr("count")();
        rt::object rows = per_value.attr("groupBy")("k")
                              .attr("agg")(F("count")(F("lit")(1)).attr("alias")("distinct"),
                                           F("sum")("count").attr("alias")("rows"))
                              .attr("collect")();
        for (py::handle row : rows) {
            distinct_counts[utils::int_from(row[py::int_(0)], "column position")] = row[py::int_(1)];
            data_len = row[py::int_(2)];  // the same for every column
        }
    }
    for (size_t i = 0; i < integral.size(); ++i) {
        py::handle field = fields[i];
        rt::object tn = field.attr("dataType").attr("typeName")();
        if (!rt::contains(spark_numeric_types, tn)) {
            cat_col.append(field.attr("name"));
        } else if (integral[i]) {
            auto found = distinct_counts.find(static_cast<int64_t>(i));
            rt::object distinct = found == distinct_counts.end() ? rt::object(py::int_(0)) : found->second;
            if (rt::truthy(rt::eq(data_len, py::int_(0))))
                rt::raise(rt::zero_division_error(),
                          rt::cat({"guess_cont_cat_col: the frame has no rows, so column ",
                                   rt::repr(field.attr("name")), " has no ratio of distinct values to rows"}));
            if (rt::truthy(rt::lt(rt::truediv(distinct, data_len), py::float_(0.001))))
                cat_col.append(field.attr("name"));
        }
    }
    py::set cat_set = rt::to_set(cat_col);
    rt::object sorted = rt::builtin("sorted");
    return py::make_tuple(sorted(rt::to_list(cat_set)), sorted(rt::to_list(rt::sub(rt::to_set(names_col), cat_set))));
}

}  // namespace

void utils_body(rt::Module& m) {
    m.import_from("typing", {"Iterator", "List", "Optional", "Tuple"});
    m.import_as("numpy", "np");
    m.import_as("pandas", "pd");
    m.import_from("zentrik.calculation_handlers", {"proxy_calculation_for_type"});
    m.import_from("pyspark.sql", {{"DataFrame", "SparkDataFrame"}});
    m.import_from("pyspark.sql.functions", {"col", "pandas_udf", "xxhash64", {"max", "spark_max"},
                                            {"min", "spark_min"}, {"sum", "spark_sum"}});
    m.import_from("pyspark.sql.types", {"ByteType", "DecimalType", "DoubleType", "FloatType", "IntegerType",
                                        "LongType", "ShortType"});
    m.import_from("model", {"SparkPrecalculatedModel"}, 1);

    rt::Module mod = m;
    rt::object SparkDataFrame = m["SparkDataFrame"];
    rt::object List = m["List"];
    rt::object Tuple = m["Tuple"];
    py::object str_type = rt::builtin("str");

    m.def({
        .name = "hash_df",
        .params = {rt::param("df", SparkDataFrame)},
        .body = hash_df,
        .returns = rt::builtin("int"),
        .doc = std::nullopt,
    });

    m.def({
        .name = "computeNumericHistogram",
        .params = {rt::param("df", SparkDataFrame), rt::param("value_col", str_type),
                   rt::param("bins", rt::builtin("int"))},
        .body = [mod](const rt::Args& a) { return computeNumericHistogram(mod, a); },
        .returns = rt::object(Tuple[py::make_tuple(rt::object(List[rt::builtin("float")]),
                                                   rt::object(List[rt::builtin("int")]))]),
        .doc = "\n"
               "    Compute the count/frequency histogram of a given DataFrame column, as long as the column\n"
               "    is numeric.\n"
               "\n"
               "    :param df: the Spark DataFrame holding the column\n"
               "    :param value_col: the name of the numeric column\n"
               "    :param min_val: the minimum value of the column, the first bucket edge\n"
               "    :param max_val: the maximum value of the column, the last bucket edge\n"
               "    :param bins: the number of buckets of equal width\n"
               "    :return: a tuple (edges, counts): edges are the bucket edges, counts the count for the\n"
               "        corresponding buckets\n"
               "    ",
    });

    m.def({
        .name = "guess_cont_cat_col",
        .params = {rt::param("data", SparkDataFrame)},
        .body = [mod](const rt::Args& a) { return guess_cont_cat_col(mod, a); },
        .returns = rt::object(Tuple[py::make_tuple(rt::object(List[str_type]), rt::object(List[str_type]))]),
        .doc = "\n"
               "    Attempt to guess which columns have categorical data and which ones have continuous data.\n"
               "\n"
               "    :param data: the Spark DataFrame whose columns are sorted\n"
               "    :param names_col: the names of the columns of data\n"
               "    :return: a tuple whose first element holds the names of the columns assumed to be\n"
               "        categorical and whose second element holds the names of those assumed to be continuous\n"
               "    ",
    });

    rt::register_closure_factory(predict_key,
                                 [mod](const py::tuple& captures) { return make_predict(mod, captures); });
    rt::object Optional = m["Optional"];
    rt::object optional_names = rt::object(Optional[rt::object(List[str_type])]);
    rt::object optional_name = rt::object(Optional[str_type]);
    rt::object predictions = m.function({
        .name = "predictions_from_sklearn",
        .params = {rt::param("model"), rt::param("df", SparkDataFrame),
                   rt::param("feature_cols", optional_names, py::none()),
                   rt::param("prediction_label", optional_name, py::none()),
                   rt::param("target_label", optional_name, py::none()),
                   rt::param("exclude_labels", optional_names, py::none())},
        .body = [mod](const rt::Args& a) { return predictions_from_sklearn(mod, a); },
        .doc = "\n"
               "    Make predictions.\n"
               "\n"
               "    Arguments:\n"
               "        model: Sklearn model\n"
               "        df (pyspark.sql.DataFrame): Input data frame containing feature_cols.\n"
               "        feature_cols (list[str]): List of feature columns in df.\n"
               "\n"
               "    Returns:\n"
               "        df (pyspark.sql.DataFrame): Output data frame with probability column.\n"
               "    ",
    });
    m.set("predictions_from_sklearn", m["proxy_calculation_for_type"]("predictions", SparkDataFrame)(predictions));
}

}  // namespace emberkit
