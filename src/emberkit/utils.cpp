#include "emberkit/utils.h"
#include "emberkit/bodies.h"
#include "emberkit/spark.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace emberkit {

namespace utils {

using rt::object;
using rt::Value;
using spark::F;

namespace {

// A 64-bit row hash is summed as three non-negative/small chunks so that no 64-bit
// sum can overflow (ANSI mode would raise) before ~2^41 rows per frame; the driver
// puts the exact total back together and wraps it.
constexpr int kLowBits = 22;
constexpr int kHighShift = 44;

Value wrap_signed_64(const Value& value) {
    Value pow = rt::builtin("pow");
    Value two_63 = pow(2, 63);
    return (value + two_63) % pow(2, 64) - two_63;
}

// The columns of df under names that Spark reads back unchanged: a repeated name is
// made unique by its position, so errors (a map column cannot be hashed) still name
// the user's column. Also says whether any name was changed.
std::pair<py::list, bool> unique_names(const object& df) {
    py::list given = rt::to_list(df.attr("columns"));
    Value times = rt::import("collections").attr("Counter")(given);
    py::set used = rt::to_set(given);
    py::list names;
    bool changed = false;
    for (py::ssize_t c = 0; c < rt::len(given); ++c) {
        Value name = given[c];
        if (times[name] > 1) {
            std::string suffix = " (column " + std::to_string(c) + ")";
            do name = name + suffix;
            while (rt::contains(used, name));
            used.add(name);
            changed = true;
        }
        names.append(name);
    }
    return {names, changed};
}

// The frame's row hashes in three chunks, tagged with the frame's position `s`.
// Written as SQL text: one call to the JVM however many columns are hashed. The hash
// of all columns is one column that the chunks read: written into each chunk, the
// plan would hold three hashes of every column.
Value hash_chunks(const object& df, size_t position) {
    auto [names, changed] = unique_names(df);
    // Renaming costs an analysis of every column: only where a name repeats.
    Value renamed = changed ? Value(df.attr("toDF")(*names)) : Value(df);
    std::vector<std::string> quoted;
    for (py::handle name : names) quoted.push_back(spark::quoted(name));
    Value hashed = spark::select_sql(renamed, {spark::as("xxhash64(" + spark::joined(quoted) + ")", "h")});
    std::string low_mask = std::to_string((int64_t{1} << kLowBits) - 1);
    return spark::select_sql(hashed,
                             {spark::as(std::to_string(position), "s"), spark::as("(h & " + low_mask + ")", "c0"),
                              spark::as("(shiftright(h, " + std::to_string(kLowBits) + ") & " + low_mask + ")", "c1"),
                              spark::as("shiftright(h, " + std::to_string(kHighShift) + ")", "c2")});
}

std::string chunk_name(size_t position, int chunk) {
    return "s" + std::to_string(position) + "c" + std::to_string(chunk);
}

}  // namespace

// Each frame hashes its own columns before the union, so columns whose types differ
// between frames (the union would widen them) hash as they do alone. The sums are
// gathered as observed metrics of a write to the no-op sink: one pass over the rows,
// no shuffle and no stage of its own for the final merge.
std::vector<object> hash_frames(const std::vector<object>& frames) {
    std::vector<object> result;
    if (frames.empty()) return result;

    Value tagged;
    py::list sums;
    for (size_t i = 0; i < frames.size(); ++i) {
        Value part = hash_chunks(frames[i], i);
        tagged = i == 0 ? part : Value(tagged.attr("union")(part));
        Value is_frame = F("col")("s") == i;
        for (int chunk = 0; chunk < 3; ++chunk) {
            Value chunk_column = F("col")("c" + std::to_string(chunk));
            sums.append(F("sum")(F("when")(is_frame, chunk_column)).attr("alias")(chunk_name(i, chunk)));
        }
    }
    Value metrics = spark::observed_metrics(tagged, sums);

    for (size_t i = 0; i < frames.size(); ++i) {
        std::array<Value, 3> part;
        for (int chunk = 0; chunk < 3; ++chunk) {
            Value sum = metrics[chunk_name(i, chunk)];
            part[chunk] = sum.is_none() ? Value(0) : sum;  // no rows: sum is null
        }
        Value total = part[2] * (int64_t{1} << kHighShift) + part[1] * (int64_t{1} << kLowBits) + part[0];
        result.push_back(wrap_signed_64(total));
    }
    return result;
}

}  // namespace utils

namespace {

using rt::Call;
using rt::object;
using rt::Value;
using spark::F;

object hash_df(const Call& c) { return utils::hash_frames({c["df"]}).front(); }

// ---- computeNumericHistogram -------------------------------------------------------------

// The most buckets a histogram may have: its edges and counts are lists in the driver's memory.
constexpr long long kMaxBins = 10'000'000;

// The number of buckets, checked before any Spark job.
long long bucket_count(const Value& bins) {
    Value number = rt::import("operator").attr("index")(bins);  // TypeError for non-integers
    if (number < 0) rt::raise(rt::value_error(), rt::cat({"bins must not be negative: ", bins}));
    if (number == 0)
        rt::raise(rt::zero_division_error(), "bins must be at least 1: the range cannot be divided into 0 buckets");
    if (number > kMaxBins)
        rt::raise(rt::value_error(), rt::cat({"bins must be at most ", std::to_string(kMaxBins),
                                              " (the edges and counts are lists in memory): got ", bins}));
    return number.cast<long long>();
}

// The Spark type of the column, which must be numeric.
Value numeric_type(const Value& df, const Value& column, const Value& value_col) {
    Value fields = df.attr("select")(column).attr("schema").attr("fields");
    Value data_type = fields[0].attr("dataType");
    if (!spark::is_numeric(data_type))
        rt::raise(rt::type_error(), rt::cat({"computeNumericHistogram needs a numeric column; column ",
                                             rt::repr(value_col), " has type ", data_type}));
    return data_type;
}

// Equal-width buckets need finite extremes and a step that double precision can hold.
void check_finite(const Value& value_col, const Value& min_val, const Value& max_val, const Value& step) {
    Value is_finite = rt::import("math").attr("isfinite");
    if (!is_finite(min_val) || !is_finite(max_val))
        rt::raise(rt::value_error(),
                  rt::cat({"column ", rt::repr(value_col), " holds infinite values (minimum ", min_val, ", maximum ",
                           max_val, "): equal-width buckets need finite extremes"}));
    if (!is_finite(step))
        rt::raise(rt::value_error(), rt::cat({"the range of column ", rt::repr(value_col), " (", min_val, " to ",
                                              max_val, ") is too wide for equal-width buckets in double precision"}));
}

// The count of each of the n buckets between the extremes, from one grouped query.
py::list bucket_counts(const Value& df, const Value& column, const Value& min_val, const Value& max_val, long long n) {
    // The extremes go into the query as typed literals, never as SQL text.
    Value bucket = F("width_bucket")(column, spark::lit(min_val), spark::lit(max_val), spark::lit(n));
    // One row per non-empty bucket (at most bins + 1 and a null bucket); empty buckets are
    // filled in here instead of by a join with a table of all bucket numbers.
    Value rows =
        df.attr("select")(bucket.attr("alias")("bucket")).attr("groupBy")("bucket").attr("count")().attr("collect")();
    std::vector<int64_t> counts(static_cast<size_t>(n) + 1, 0);
    for (py::handle row_handle : rows) {
        Value row = row_handle;
        Value number = row[0];
        if (number.is_none()) continue;  // nulls (and NaN) fall into no bucket
        // Buckets 1 .. bins + 1; anything else means the column changed since its extremes
        // were taken (a nondeterministic frame).
        size_t index = spark::index_from(number - 1, counts.size(), "histogram bucket - 1");
        counts[index] = spark::count_from(row[1], "histogram bucket count");
    }
    // Bucket bins + 1 holds the rows equal to the maximum: they belong to the last bucket.
    spark::add_count(counts[n - 1], counts[n], "histogram bucket count");
    py::list result;
    for (long long i = 0; i < n; ++i) result.append(counts[i]);
    return result;
}

object computeNumericHistogram(const Call& c) {
    Value df = c["df"];
    Value value_col = c["value_col"];
    Value bins = c["bins"];
    long long n = bucket_count(bins);
    Value column = spark::column(value_col);
    Value data_type = numeric_type(df, column, value_col);
    // NaN is neither a bucket value nor an extreme: Spark orders it above every number (the
    // maximum would be NaN and every bucket empty) and width_bucket gives it no bucket, so NaN
    // rows are left out like nulls.
    bool floating = spark::is_float(data_type);
    Value values = floating ? F("when")(~F("isnan")(column), column) : column;
    // Minimum, maximum and the number of counted rows in one job.
    Value extremes = df.attr("agg")(c.module["spark_min"](values), c.module["spark_max"](values), F("count")(values))
                         .attr("first")();
    Value min_val = extremes[0];
    Value max_val = extremes[1];
    Value counted = extremes[2];
    if (min_val.is_none() || max_val.is_none())
        rt::raise(rt::type_error(), rt::cat({"column ", rt::repr(value_col),
                                             " has no values to bucket (no rows, or only nulls and NaN), so it "
                                             "has no minimum and maximum"}));
    Value step = (max_val - min_val) / bins;
    if (floating) check_finite(value_col, min_val, max_val, step);

    py::list counts;
    if (min_val == max_val) {
        // One distinct value: width_bucket has no bucket for it (zero width), so the
        // literal query would count nothing. Every value equals the maximum, and the maximum
        // belongs to the last bucket; all edges equal the minimum.
        for (long long i = 0; i + 1 < n; ++i) counts.append(0);
        counts.append(counted);
    } else {
        counts = bucket_counts(df, column, min_val, max_val, n);
    }
    py::list edges;
    for (long long i = 0; i <= n; ++i) edges.append(min_val + i * step);
    return py::make_tuple(edges, counts);
}

// ---- predictions -------------------------------------------------------------------------

const char* const predict_key = "emberkit.utils.predictions_from_sklearn.predict";

// The model's predictions for one batch of feature Series, as a Series. Captures: the
// model (or its broadcast variable) and the feature names.
object predict_batch(const Call& c) {
    Value pd = c.module["pd"];
    Value icols = c["icols"];
    // Spark hands a lone feature column over as a bare Series, not a 1-tuple.
    if (rt::isinstance(icols, pd.attr("Series"))) icols = py::make_tuple(icols);
    Value X = pd.attr("concat")(icols, py::arg("axis") = 1);
    Value feature_cols = c.captured(1);
    if (!feature_cols.is_none()) X.attr("columns") = rt::to_list(feature_cols);
    // A broadcast variable from a classic session, the model itself from Connect.
    Value clf = c.captured(0);
    bool broadcast = rt::isinstance(clf, rt::import("pyspark").attr("Broadcast"));
    Value model = broadcast ? Value(clf.attr("value")) : clf;
    return pd.attr("Series")(model.attr("predict")(X));
}

// The pandas UDF body: a lazy map of predict_batch over the batches (the generator of
// the UDF). predict_batch is made for each call from this closure's own captures, so
// the model is held only where the garbage collector sees it.
object predict_batches(const Call& c) {
    object batch_predictor = rt::make_function(
        {
            .name = "predict_batch",
            .params = {rt::param("icols")},
            .body = predict_batch,
            .qualname = "predictions_from_sklearn.<locals>.predict.<locals>.predict_batch",
            .captures = py::make_tuple(c.captured(0), c.captured(1)),
        },
        c.module);
    return rt::builtin("map")(batch_predictor, c["cols"]);
}

// The predict closure over the model (or its broadcast variable) and the feature names;
// executors rebuild it from those two values through the factory registered under
// predict_key.
object make_predict(const rt::Module& m, const py::tuple& captures) {
    Value series = m["pd"].attr("Series");
    Value Iterator = m["Iterator"];
    Value batches = Iterator[Value(m["Tuple"])[py::make_tuple(series, py::ellipsis())]];
    return rt::make_closure(
        {
            .name = "predict",
            .params = {rt::param("cols", batches)},
            .body = predict_batches,
            .returns = Iterator[series],
            .qualname = "predictions_from_sklearn.<locals>.predict",
        },
        predict_key, captures, m);
}

// The function handed to pandas_udf travels to the executors by value, as Python code:
// an executor whose Python lacks the package must still be able to unpickle it and
// say how to ship the package, instead of failing with a bare ModuleNotFoundError
// while reading the UDF. On the executor it rebuilds the native predict closure from
// the captured values through the package's loader.
const char* const executor_predict_source = R"(
import importlib

def rebuild_predict(key, captures):
    try:
        utils = importlib.import_module("emberkit.utils")
    except ImportError as error:
        raise ModuleNotFoundError(
            f"{error}. Predictions run emberkit on the Spark executors, and their Python"
            " workers cannot import it. Run the executors with the driver's Python"
            " environment (PYSPARK_PYTHON), ship a packed environment with spark.archives,"
            " or add the extension module with spark.sparkContext.addPyFile(emberkit.__file__).",
            name=error.name,
        ) from error
    return utils.__loader__.rebuild_closure(key, captures)

def udf_function(key, captures):
    def predict(cols):
        return rebuild_predict(key, captures)(cols)
    return predict
)";

object executor_predict(const rt::Module& m, const py::tuple& captures) {
    // Fresh functions that no module attribute names: cloudpickle ships them by value.
    py::dict namespace_;
    namespace_["__name__"] = py::str("emberkit.utils");
    rt::builtin("exec")(executor_predict_source, namespace_);
    Value udf_function = namespace_["udf_function"];
    Value predict = udf_function(predict_key, captures);
    predict.attr("__qualname__") = "predictions_from_sklearn.<locals>.predict";
    Value series = m["pd"].attr("Series");
    Value Iterator = m["Iterator"];
    py::dict annotations;
    annotations["cols"] = Iterator[Value(m["Tuple"])[py::make_tuple(series, py::ellipsis())]];
    annotations["return"] = Iterator[series];
    predict.attr("__annotations__") = annotations;
    return predict;
}

// A classic session ships the model once per executor as a broadcast variable. A Spark
// Connect session has no SparkContext to broadcast with: there the model travels inside
// the UDF, which Spark sends with the query.
Value model_for_executors(const Value& model, const Value& session) {
    if (!rt::isinstance(session, rt::import("pyspark.sql.session").attr("SparkSession"))) return model;
    return session.attr("sparkContext").attr("broadcast")(model);
}

// Every column of df but the target and the excluded ones, in schema order.
py::list default_feature_cols(const Value& df, const Value& target_label, const Value& exclude_labels) {
    py::list names;
    Value fields = df.attr("schema").attr("fields");
    for (py::handle field : fields) {
        Value name = field.attr("name");
        if (name != target_label && !rt::contains(exclude_labels, name)) names.append(name);
    }
    return names;
}

object predictions_from_sklearn(const Call& c) {
    Value model = c["model"];
    Value df = c["df"];
    if (Value(py::type::of(model)) == c.module["SparkPrecalculatedModel"])
        return py::make_tuple(model.attr("predict")(df), model.attr("prediction_label"));
    Value prediction_label = c.is_none("prediction_label") ? Value("predictions") : c["prediction_label"];
    Value clf = model_for_executors(model, df.attr("sparkSession"));
    Value exclude_labels = c.is_none("exclude_labels") ? Value(py::list()) : c["exclude_labels"];
    Value target_label = c["target_label"];
    Value feature_cols =
        c.is_none("feature_cols") ? Value(default_feature_cols(df, target_label, exclude_labels)) : c["feature_cols"];
    Value udf = c.module["pandas_udf"](c.module["DoubleType"]());
    Value predict = udf(executor_predict(c.module, py::make_tuple(clf, feature_cols)));
    df = df.attr("withColumn")(prediction_label, predict(*spark::columns(feature_cols)));
    if (!target_label.is_none()) {
        Value label_datatype = Value(df.attr("schema"))[target_label].attr("dataType");
        df = df.attr("withColumn")(prediction_label, spark::column(prediction_label).attr("cast")(label_datatype));
    }
    return py::make_tuple(df, prediction_label);
}

// ---- guess_cont_cat_col ------------------------------------------------------------------

// A column's kind by its Spark type: non-numeric columns are categorical, floating-point
// ones continuous, and integral or decimal ones decided by the ratio of their distinct
// values (a null counts as one) to the rows.
object guess_cont_cat_col(const Call& c) {
    Value data = c["data"];
    Value names_col = data.attr("columns");
    py::list fields = rt::to_list(data.attr("schema").attr("fields"));
    std::vector<spark::TypeKind> kinds;
    std::vector<spark::SummaryRequest> counted;  // every integral or decimal column
    for (py::handle field : fields) {
        kinds.push_back(spark::kind_of(field.attr("dataType")));
        if (spark::is_numeric(kinds.back()) && !spark::is_float(kinds.back()))
            counted.push_back({field.attr("name"), field.attr("dataType"), true, true, spark::Extremes::none});
    }
    spark::Summary summary = spark::summarise(data, counted);
    Value rows = summary.rows;

    py::list cat_col;
    size_t next = 0;
    for (size_t i = 0; i < kinds.size(); ++i) {
        Value name = fields[i].attr("name");
        if (!spark::is_numeric(kinds[i])) {
            cat_col.append(name);
        } else if (!spark::is_float(kinds[i])) {
            Value distinct_values = summary.columns.at(next++).distinct;
            if (rows == 0)
                rt::raise(rt::zero_division_error(),
                          rt::cat({"guess_cont_cat_col: the frame has no rows, so column ", rt::repr(name),
                                   " has no ratio of distinct values to rows"}));
            if (distinct_values / rows < 0.001) cat_col.append(name);
        }
    }
    Value cat_set = rt::to_set(cat_col);
    Value sorted = rt::builtin("sorted");
    return py::make_tuple(sorted(rt::to_list(cat_set)), sorted(rt::to_list(rt::to_set(names_col) - cat_set)));
}

}  // namespace

void utils_body(rt::Module& m) {
    m.import_from("typing", {"Iterator", "List", "Optional", "Tuple"});
    m.import_as("numpy", "np");
    m.import_as("pandas", "pd");
    m.import_from("zentrik.calculation_handlers", {"proxy_calculation_for_type"});
    m.import_from("pyspark.sql", {{"DataFrame", "SparkDataFrame"}});
    m.import_from("pyspark.sql.functions",
                  {"col", "pandas_udf", "xxhash64", {"max", "spark_max"}, {"min", "spark_min"}, {"sum", "spark_sum"}});
    m.import_from("pyspark.sql.types",
                  {"ByteType", "DecimalType", "DoubleType", "FloatType", "IntegerType", "LongType", "ShortType"});
    m.import_from("model", {"SparkPrecalculatedModel"}, 1);

    rt::object SparkDataFrame = m["SparkDataFrame"];
    Value List = m["List"];
    Value Tuple = m["Tuple"];
    Value Optional = m["Optional"];
    Value str_type = rt::builtin("str");
    Value int_type = rt::builtin("int");

    m.def({
        .name = "hash_df",
        .params = {rt::param("df", SparkDataFrame)},
        .body = hash_df,
        .returns = int_type,
        .doc = std::nullopt,
    });

    m.def({
        .name = "computeNumericHistogram",
        .params = {rt::param("df", SparkDataFrame), rt::param("value_col", str_type), rt::param("bins", int_type)},
        .body = computeNumericHistogram,
        .returns = Tuple[py::make_tuple(List[rt::builtin("float")], List[int_type])],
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
        .body = guess_cont_cat_col,
        .returns = Tuple[py::make_tuple(List[str_type], List[str_type])],
        .doc = "\n"
               "    Attempt to guess which columns have categorical data and which ones have continuous data.\n"
               "\n"
               "    :param data: the Spark DataFrame whose columns are sorted\n"
               "    :param names_col: the names of the columns of data\n"
               "    :return: a tuple whose first element holds the names of the columns assumed to be\n"
               "        categorical and whose second element holds the names of those assumed to be continuous\n"
               "    ",
    });

    rt::Module mod = m;  // the factory outlives this body, as the module does
    rt::register_closure_factory(predict_key, [mod](const py::tuple& captures) { return make_predict(mod, captures); });
    Value optional_names = Optional[List[str_type]];
    Value optional_name = Optional[str_type];
    rt::object predictions = m.function({
        .name = "predictions_from_sklearn",
        .params = {rt::param("model"), rt::param("df", SparkDataFrame),
                   rt::param("feature_cols", optional_names, py::none()),
                   rt::param("prediction_label", optional_name, py::none()),
                   rt::param("target_label", optional_name, py::none()),
                   rt::param("exclude_labels", optional_names, py::none())},
        .body = predictions_from_sklearn,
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
