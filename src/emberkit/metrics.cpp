#include "emberkit/bodies.h"

namespace emberkit {

void metrics_body(rt::Module& m) {
    m.import("math");
    m.import_from("typing", {"Any", "Callable"});
    m.import_from("zentrik.calculation_handlers", {"proxy_calculation_for_type"});
    m.import_from("pyspark.sql.dataframe", {{"DataFrame", "SparkDataframe"}});
    m.import_from("pyspark.sql.functions", {"col", "lit"});
}

}  // namespace emberkit
