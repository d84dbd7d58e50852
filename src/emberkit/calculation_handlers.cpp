// emberkit.calculation_handlers: the module's names. The algorithms live beside
// it, in calculation_handlers/ (histogram, KS test, their bucket thresholds and SQL text).
#include "emberkit/bodies.h"
#include "emberkit/calculation_handlers/handlers.h"

namespace emberkit {

using rt::object;
// Registers the module's imports first, because every later step reads a name they bind from m,
// such as SparkDataframe, List, Optional, Tuple, Window or proxy_calculation_for_type.
void calculation_handlers_body(rt::Module& m) {
    m.import_from("collections", {"Counter"});
    m.import_from("typing", {"List", "Optional", "Tuple"});
    m.import_as("numpy", "np");
    m.import_as("scipy", "sp");
    m.import_from("zentrik.calculation_handlers", {"proxy_calculation_for_type"});
    m.import_from("pyspark.sql.dataframe", {{"DataFrame", "SparkDataframe"}});
    // The Spark abs, max and min are bound under spark_ aliases, so the module's own names abs,
    // max and min are left untouched; the handlers look them up as spark_abs, spark_max and
    // spark_min.
    m.import_from("pyspark.sql.functions", {{"abs", "spark_abs"},
                                            "col",
                                            "count",
                                            "cume_dist",
                                            "last",
                                            "percentile_approx",
                                            {"max", "spark_max"},
                                            {"min", "spark_min"}});
    m.import_from("pyspark.sql.window", {"Window"});

    // Returns its argument unchanged.
    m.def({.name = "id_func", .params = {rt::param("x")}, .body = [](const rt::Call& c) -> object { return c["x"]; }});

    m.def({
        .name = "scale_range",
        .params = {rt::param("input"), rt::param("min"), rt::param("max")},
        .body = calculation_handlers::scale_range,
    });

    object SparkDataframe = m["SparkDataframe"];
    object List = m["List"], Optional = m["Optional"], Tuple = m["Tuple"];
    object py_float = rt::builtin("float");
    object float_list = List[py_float];
    // With number_of_bins None and no breakpoints, the bin count is derived from the row count;
    // bucket_type selects how edges are made when breakpoints is None.
    m.def({
        .name = "spark_histogram_handler",
        .params = {rt::param("expected_dist", SparkDataframe), rt::param("new_dist", SparkDataframe),
                   rt::param("number_of_bins", Optional[rt::builtin("int")], py::none()),
                   rt::param("bucket_type", rt::builtin("str"), py::str("bins")),
                   rt::param("is_categorical", rt::builtin("bool"), py::bool_(false)),
                   rt::param("breakpoints", Optional[float_list], py::none()), rt::star_kwargs("kwargs")},
        .body = calculation_handlers::spark_histogram_handler,
        .returns = Tuple[py::make_tuple(float_list, float_list)],
    });

    m.def({
        .name = "get_cdf",
        .params = {rt::param("df", SparkDataframe), rt::param("col_name", rt::builtin("str"))},
        .body = calculation_handlers::get_cdf,
        .returns = SparkDataframe,
    });

    // Built as a function object without binding the name, so that the name can be bound to a
    // wrapped version of it.
    object ks = m.function({
        .name = "spark_ks_2samp",
        .params = {rt::param("df1", SparkDataframe), rt::param("df2", SparkDataframe)},
        .body = calculation_handlers::spark_ks_2samp,
        .returns = Tuple[py::make_tuple(py_float, py_float)],
    });
    // The module name spark_ks_2samp ends up as the result of applying
    // proxy_calculation_for_type("ks_2samp", SparkDataframe) to the plain function.
    m.set("spark_ks_2samp", m["proxy_calculation_for_type"]("ks_2samp", SparkDataframe)(ks));
}

}  // namespace emberkit
