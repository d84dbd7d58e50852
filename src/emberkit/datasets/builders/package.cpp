#include "emberkit/bodies.h"

namespace emberkit {

void builders_body(rt::Module& m) {
    m.import_from("simple_dataset_builder", {"SimpleSparkDatasetBuilder"}, 1);
    m.import_from("", {"bias_dataset_builder"}, 1);  // BiasSparkDatasetBuilder arrives with the bias builder
    m.set("__all__", py::list(py::make_tuple("SimpleSparkDatasetBuilder")));
}

}  // namespace emberkit
