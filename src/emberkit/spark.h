// The Spark helpers every module uses: column functions, quoted column names and
// column references, and the names of Spark's data types.
#pragma once

#include "runtime/value.h"

#include <array>
#include <string>

namespace emberkit::spark {

// pyspark.sql.functions.<name>, for functions a module does not bind as a global:
// `spark::F("when")(condition, value)`.
rt::Value F(const char* name);

// `name` as an identifier inside Spark SQL text: in backticks, inner backticks doubled.
std::string quote_name(const std::string& name);

// The column called exactly `name`. A bare string is parsed by Spark (a dot means
// struct access, backticks quote), so "a.b" would fail or, beside a struct column
// "a", silently select the wrong data. Anything that is not a str (a Column) passes
// through unchanged. The name is quoted as a Python string, so any str Python holds
// reaches Spark as it is.
rt::Value column(py::handle name);
py::list columns(py::handle names);

// The class name of a Spark data type ("DoubleType", "DecimalType", ...). The
// class says what the type is; typeName() is derived from the class name and, for
// a user-defined type, can equal a built-in one's ("decimal" for a class Decimal).
std::string type_name(py::handle data_type);

// Spark's numeric data types by class name, and the floating-point ones among them.
// is_numeric and is_float test isinstance against these classes.
inline constexpr std::array<const char*, 7> numeric_types = {"ByteType",  "ShortType",  "IntegerType", "LongType",
                                                             "FloatType", "DoubleType", "DecimalType"};
inline constexpr std::array<const char*, 2> float_types = {"FloatType", "DoubleType"};

bool is_numeric(py::handle data_type);
bool is_float(py::handle data_type);

}  // namespace emberkit::spark
