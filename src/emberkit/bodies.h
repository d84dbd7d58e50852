// The body of every module of the package, one per source file of the same name.
#pragma once

#include "runtime/modules.h"

namespace emberkit {
void package_body(rt::Module& m);
void calculation_handlers_body(rt::Module& m);
void utils_body(rt::Module& m);
void model_body(rt::Module& m);
void metrics_body(rt::Module& m);
void drift_body(rt::Module& m);
void fairness_body(rt::Module& m);
void datasets_body(rt::Module& m);
void base_spark_dataset_body(rt::Module& m);
void simple_spark_dataset_body(rt::Module& m);
void bias_spark_dataset_body(rt::Module& m);
void builders_body(rt::Module& m);
void simple_dataset_builder_body(rt::Module& m);
void bias_dataset_builder_body(rt::Module& m);
}  // namespace emberkit
