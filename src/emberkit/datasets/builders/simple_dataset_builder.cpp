#include "emberkit/bodies.h"

namespace emberkit {

void simple_dataset_builder_body(rt::Module& m) {
    m.import_from("collections", {"OrderedDict"});
    m.import_from("typing", {"List", "Optional", "Tuple", "TypeVar"});
    m.import_from("pyspark.sql", {{"DataFrame", "SparkDataFrame"}});
    m.import_from("pyspark.sql", {"SparkSession"});
    m.import_from("pyspark.sql.functions", {{"to_timestamp", "spark_to_timestamp"}});
    m.import_from("zentrik.config", {"use_config_for_missing_args", "use_config_section_for_missing_args"});
    m.import_from("zentrik.datasets", {"SimpleDataset"});
    m.import_from("zentrik.utils", {"ensure_mutual_exclusion"});
    m.import_from("", {"utils"}, 3);  // TODO(skeleton): guess_cont_cat_col as spark_guess_cont_cat_col
    m.import_from("", {}, 2);
}

}  // namespace emberkit
