// C++ entry points that the builder modules share.
#pragma once

#include "runtime/modules.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace emberkit {

// The first steps of every builder's build: the seeded random split of the builder's
// single frame (when it has splits), then DatasetError when no split has a row.
// `m` is a module that binds DatasetError.
void split_and_require_rows(const rt::Module& m, py::handle self);

// The keyword arguments, in the order of the dataset's parameters, of the dataset that
// build() makes of the builder's state: the core fields, `more_fields`, then the name.
py::dict dataset_arguments(py::handle self, std::initializer_list<const char*> more_fields);

// raise DatasetError(message); `m` is a module that binds DatasetError.
[[noreturn]] void dataset_error(const rt::Module& m, const std::string& message);

// The body of a fluent setter: self.<attribute> = <parameter>; return self.
rt::object setter(const rt::Call& c, const char* attribute, const char* parameter);

// The parameters of the factories from_spark_dataframe and from_split_spark_dataframes,
// annotated with the typing names and SparkDataFrame bound in `m`. The bias builder
// adds its protected feature after them.
std::vector<rt::Param> from_spark_dataframe_params(const rt::Module& m);
std::vector<rt::Param> from_split_spark_dataframes_params(const rt::Module& m);

}  // namespace emberkit
