#include "emberkit/bodies.h"

namespace emberkit {

void datasets_body(rt::Module& m) {
    m.import_from("simple_spark_dataset", {"SimpleSparkDataset"}, 1);
    m.import_from("", {"bias_spark_dataset"}, 1);
    m.import_from("", {"builders"}, 1);
}

}  // namespace emberkit
