#include "emberkit/bodies.h"

namespace emberkit {

void datasets_body(rt::Module& m) {
    m.import_from("simple_spark_dataset", {"SimpleSparkDataset"}, 1);
    m.import_from("", {"bias_spark_dataset"}, 1);  // BiasSparkDataset arrives with the bias dataset
    m.import_from("builders", {"SimpleSparkDatasetBuilder"}, 1);
    m.set("__all__", py::list(py::make_tuple("SimpleSparkDataset", "SimpleSparkDatasetBuilder")));
}

}  // namespace emberkit
