#include "emberkit/spark.h"

#include <algorithm>

namespace emberkit::spark {

using rt::object;

namespace {

// isinstance of any of the pyspark.sql.types classes named, so a subclass counts too.
bool instance_of_any(py::handle data_type, const auto& class_names) {
    object types = rt::import("pyspark.sql.types");
    return std::any_of(class_names.begin(), class_names.end(),
                       [&](const char* name) { return rt::isinstance(data_type, types.attr(name)); });
}

}  // namespace

rt::Value F(const char* name) { return rt::import("pyspark.sql.functions").attr(name); }

std::string quote_name(const std::string& name) {
    std::string quoted = "`";
    for (char c : name) {
        quoted += c;
        if (c == '`') quoted += '`';
    }
    return quoted + "`";
}

rt::Value column(py::handle name) {
    if (!py::isinstance<py::str>(name)) return name;
    rt::object doubled = name.attr("replace")("`", "``");
    return F("col")(rt::cat({"`", doubled, "`"}));
}

py::list columns(py::handle names) {
    py::list result;
    for (py::handle name : names) result.append(column(name));
    return result;
}

std::string type_name(py::handle data_type) {
    return py::str(py::type::of(data_type).attr("__name__")).cast<std::string>();
}

bool is_numeric(py::handle data_type) { return instance_of_any(data_type, numeric_types); }

bool is_float(py::handle data_type) { return instance_of_any(data_type, float_types); }

}  // namespace emberkit::spark
