#include "emberkit/bodies.h"

namespace emberkit {

void simple_spark_dataset_body(rt::Module& m) {
    m.import_from("typing", {"List", "Sequence", "Tuple", "Optional"});
    m.import_from("pyspark.sql.dataframe", {"DataFrame"});
    m.import_from("base_spark_dataset", {}, 1);
    m.import_from("", {"utils"}, 2);  // TODO(skeleton): from ..utils import hash_df
    m.import_from("zentrik.datasets", {"SimpleDataset", "AbstractDataset"});
}

}  // namespace emberkit
