#include "emberkit/bodies.h"

namespace emberkit {

void bias_dataset_builder_body(rt::Module& m) {
    m.import_from("typing", {"List", "Optional", "Tuple"});
    m.import_from("zentrik.biasparams", {"BiasParams"});
    m.import_from("zentrik.config", {"use_config_for_missing_args", "use_config_section_for_missing_args"});
    m.import_from("pyspark.sql", {{"DataFrame", "SparkDataFrame"}});
    m.import_from("", {}, 2);
    m.import_from("simple_dataset_builder", {}, 1);
}

}  // namespace emberkit
