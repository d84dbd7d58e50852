#include "emberkit/bodies.h"

namespace emberkit {

void base_spark_dataset_body(rt::Module& m) {
    m.import("uuid");
    m.import_from("functools", {"lru_cache"});
    m.import_from("typing", {"Any", "Dict", "Iterator", "List", "Optional", "Sequence", "Tuple"});
    m.import_as("pandas", "pd");
    m.import_from("zentrik.dataprofile", {"DataProfile", "FeatureDataProfile", "FeatureType"});
    m.import_from("zentrik.datasets", {"AbstractDataset", "DataBackend"});
    m.import_from("zentrik.utils", {"ensure_mutual_exclusion"});
    m.import_from("pyspark.sql", {"SparkSession"});
    m.import_from("pyspark.sql.dataframe", {"DataFrame"});
    m.import_from("pyspark.sql.functions", {"col", "format_string", "lit", {"count", "spark_count"},
                                            {"max", "spark_max"}, {"min", "spark_min"}, {"stddev", "spark_std"}});
    m.import_from("pyspark.sql.types", {"ByteType", "DecimalType", "DoubleType", "FloatType", "IntegerType",
                                        "LongType", "ShortType", "StringType"});
    m.import_from("", {"utils"}, 2);  // TODO(skeleton): from ..utils import computeNumericHistogram
}

}  // namespace emberkit
