#include "emberkit/bodies.h"

namespace emberkit {

void package_body(rt::Module& m) {
    m.import_from("zentrik", {"register_histogram_handler"});
    m.import_from("pyspark.sql.dataframe", {{"DataFrame", "SparkDataFrame"}});
    m.import_from("", {"calculation_handlers"}, 1);
    m.import_from("", {"datasets"}, 1);
    m.import_from("", {"metrics"}, 1);
    m.import_from("", {"model"}, 1);
    m.import_from("", {"utils"}, 1);
}

}  // namespace emberkit
