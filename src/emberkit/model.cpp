#include "emberkit/bodies.h"

namespace emberkit {

void model_body(rt::Module& m) {
    m.import("uuid");
    m.import_from("typing", {"Optional"});
    m.import_from("zentrik.model", {"BaseModel"});
    m.import_from("pyspark.sql", {{"DataFrame", "SparkDataFrame"}});
}

}  // namespace emberkit
