#include "emberkit/bodies.h"

namespace emberkit {

void bias_spark_dataset_body(rt::Module& m) {
    m.import_from("typing", {"Any", "List", "Optional", "Sequence", "Tuple"});
    m.import_from("pyspark.sql.dataframe", {"DataFrame"});
    m.import_from("zentrik.datasets", {"AbstractDataset", "BiasDataset"});
    m.import_from("utils", {"hash_df"}, 2);
    m.import_from("base_spark_dataset", {"BaseSparkDatasetMixin"}, 1);
}

}  // namespace emberkit
