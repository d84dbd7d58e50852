#include "emberkit/spark.h"

#include <algorithm>
#include <string_view>

namespace emberkit::spark {

namespace {

bool named_in(py::handle data_type, const auto& names) {
    std::string name = type_name(data_type);
    return std::any_of(names.begin(), names.end(), [&](std::string_view candidate) { return name == candidate; });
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

bool is_numeric(py::handle data_type) { return named_in(data_type, numeric_types); }

bool is_float(py::handle data_type) { return named_in(data_type, float_types); }

}  // namespace emberkit::spark
