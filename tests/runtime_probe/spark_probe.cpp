// A second test-only extension: the package's Spark helpers (src/emberkit/spark.cpp)
// on the runtime, kept apart so that the runtime probe links the runtime alone.
#include "runtime/modules.h"

#include "emberkit/spark.h"

namespace {

using namespace rt;

// The Spark helpers, run on Python values and a local Spark session by the tests.
void package_body(Module& m) {
    using namespace emberkit;
    m.def({.name = "spark_quote_name", .params = {param("name", builtin("str"))}, .body = [](const Call& c) {
               return text(spark::quote_name(Text(c["name"])));
           }});
    m.def({.name = "spark_column", .params = {param("name")}, .body = [](const Call& c) {
               return spark::column(c["name"]);
           }});
    m.def({.name = "spark_columns", .params = {param("names")}, .body = [](const Call& c) {
               return spark::columns(c["names"]);
           }});
    m.def({.name = "spark_select_named", .params = {param("df"), param("names")}, .body = [](const Call& c) {
               return spark::select_named(c["df"], c["names"]);
           }});
    m.def({.name = "spark_function", .params = {param("name", builtin("str"))}, .body = [](const Call& c) {
               return spark::F(c["name"].cast<std::string>().c_str());
           }});
    m.def({.name = "spark_type_facts", .params = {param("data_type")}, .body = [](const Call& c) {
               return py::make_tuple(text(spark::type_name(c["data_type"])), spark::is_numeric(c["data_type"]),
                                     spark::is_float(c["data_type"]));
           }});
}

const std::vector<ModuleEntry>& tree() {
    static const auto* entries = new std::vector<ModuleEntry>{
        {"emberkit_spark_probe", true, "The package's Spark helpers.", package_body},
    };
    return *entries;
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_emberkit_spark_probe() {
    return rt::init_extension("emberkit_spark_probe", tree());
}
