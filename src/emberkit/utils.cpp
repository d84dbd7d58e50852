#include "emberkit/bodies.h"

namespace emberkit {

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
}

}  // namespace emberkit
