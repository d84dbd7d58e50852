/*
 * Builds the datasets package module: imports the two Spark dataset classes and their two builders
 * into it, then sets __all__ to exactly those four names.
 */
#include "emberkit/bodies.h"

namespace emberkit {

void datasets_body(rt::Module& m) {
    m.import_from("simple_spark_dataset", {"SimpleSparkDataset"}, 1);
    m.import_from("bias_spark_dataset", {"BiasSparkDataset"}, 1);
    m.import_from("builders", {"SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"}, 1);
    m.set("__all__", py::list(py::make_tuple("SimpleSparkDataset", "BiasSparkDataset", "SimpleSparkDatasetBuilder",
                                             "BiasSparkDatasetBuilder")));
}

}  // namespace emberkit
