#include "emberkit/bodies.h"

namespace emberkit {

void calculation_handlers_body(rt::Module& m) {
    m.import_from("collections", {"Counter"});
    m.import_from("typing", {"List", "Optional", "Tuple"});
    m.import_as("numpy", "np");
    m.import_as("scipy", "sp");
    m.import_from("zentrik.calculation_handlers", {"proxy_calculation_for_type"});
    m.import_from("pyspark.sql.dataframe", {{"DataFrame", "SparkDataframe"}});
    m.import_from("pyspark.sql.functions", {{"abs", "spark_abs"}, "col", "count", "cume_dist", "last",
                                            "percentile_approx", {"max", "spark_max"}, {"min", "spark_min"}});
    m.import_from("pyspark.sql.window", {"Window"});

    m.def({.name = "id_func", .params = {rt::param("x")}, .body = [](const rt::Args& a) { return a["x"]; }});
}

}  // namespace emberkit
