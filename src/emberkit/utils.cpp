#include "emberkit/bodies.h"

#include <cstdint>
#include <string>
#include <vector>

namespace emberkit {
namespace {

// A PySpark column function that the module does not bind as a global.
rt::object F(const char* name) { return rt::import("pyspark.sql.functions").attr(name); }

// `name` as an identifier inside Spark SQL text: backticks around it, inner backticks doubled.
std::string quote_name(const std::string& name) {
    std::string out = "`";
    for (char c : name) {
        out += c;
        if (c == '`') out += '`';
    }
    return out + "`";
}

// A reference to the column called exactly `name` (dots, spaces and backticks taken literally).
rt::object column(const rt::Module& m, py::handle name) { return m["col"](quote_name(py::str(name))); }

rt::object hash_df(const rt::Module& m, const rt::Args& a) {
    rt::object df = a["df"];
    // Per-row hash over every column in column order (the star expands exactly to df.columns,
    // duplicate names included).
    rt::object h = m["xxhash64"](m["col"]("*"));
    // The row hashes are summed modulo 2**64. A plain sum of longs raises on overflow in ANSI
    // mode, so each hash is split into a signed top part and two unsigned 21-bit parts whose
    // sums cannot overflow below 2**42 rows; the driver recombines them with wrap-around. The
    // sums are null only when there are no rows, so one aggregation gives both the emptiness
    // check and the hash.
    rt::object spark_sum = m["spark_sum"];
    rt::object shiftright = F("shiftright");
    py::int_ mask((1LL << 21) - 1);
    rt::object row = df.attr("agg")(spark_sum(shiftright(h, 42)),
                                    spark_sum(shiftright(h, 21).attr("bitwiseAND")(mask)),
                                    spark_sum(h.attr("bitwiseAND")(mask)))
                         .attr("first")();
    if (rt::is_none(row[py::int_(0)])) return py::int_(0);
    uint64_t high = static_cast<uint64_t>(row[py::int_(0)].cast<int64_t>());
    uint64_t middle = static_cast<uint64_t>(row[py::int_(1)].cast<int64_t>());
    uint64_t low = static_cast<uint64_t>(row[py::int_(2)].cast<int64_t>());
    uint64_t total = (high << 42) + (middle << 21) + low;
    return py::int_(static_cast<int64_t>(total));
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
    py::list aggregates;
    aggregates.append(F("count")(F("lit")(1)));
    for (py::handle field : fields) {
        rt::object tn = field.attr("dataType").attr("typeName")();
        bool is_integral = rt::contains(spark_numeric_types, tn) && !rt::contains(spark_float_types, tn);
        integral.push_back(is_integral);
        if (is_integral) {
            // Exact distinct count (nulls not counted) and non-null count of the column: a null,
            // if any, is one more distinct value, as a distinct() of the column would keep it.
            rt::object c = column(m, field.attr("name"));
            aggregates.append(F("count_distinct")(c));
            aggregates.append(F("count")(c));
        }
    }

    // All counts in one aggregation; a frame without integral or decimal columns needs none.
    rt::object counts;
    if (rt::len(aggregates) > 1) counts = data.attr("agg")(*aggregates).attr("first")();
    size_t next = 1;
    for (size_t i = 0; i < integral.size(); ++i) {
        py::handle field = fields[i];
        rt::object tn = field.attr("dataType").attr("typeName")();
        if (!rt::contains(spark_numeric_types, tn)) {
            cat_col.append(field.attr("name"));
        } else if (integral[i]) {
            rt::object data_len = counts[py::int_(0)];
            rt::object distinct = counts[py::int_(next)];
            rt::object non_null = counts[py::int_(next + 1)];
            next += 2;
            if (rt::truthy(rt::lt(non_null, data_len))) distinct = rt::add(distinct, py::int_(1));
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
    m.import_from("", {"model"}, 1);  // SparkPrecalculatedModel arrives with the model

    rt::Module mod = m;
    rt::object SparkDataFrame = m["SparkDataFrame"];
    rt::object List = m["List"];
    rt::object Tuple = m["Tuple"];
    py::object str_type = rt::builtin("str");

    m.def({
        .name = "hash_df",
        .params = {rt::param("df", SparkDataFrame)},
        .body = [mod](const rt::Args& a) { return hash_df(mod, a); },
        .returns = rt::builtin("int"),
        .doc = std::nullopt,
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
}

}  // namespace emberkit
