#include "emberkit/bodies.h"
#include "emberkit/datasets/datasets.h"
#include "emberkit/utils.h"

#include <array>
#include <string>
#include <vector>

namespace emberkit {

namespace {

using rt::Args;
using rt::Module;
using rt::object;
using rt::param;

constexpr const char* kSplitKeys[] = {"training_data", "validation_data", "testing_data"};

}  // namespace

namespace {

object init(const Module& mod, const Args& a) {
    object self = a["self"];
    init_core(mod["SimpleSparkDataset"], a);
    set_dataset_checksums(self);
    return py::none();
}

object compare_feature(const Args& a) {
    object self = a["self"];
    object other = a["other_dataset"];
    object afeature = a["afeature"];
    if (rt::truthy(rt::ne(self.attr("number_of_samples"), other.attr("number_of_samples")))) return py::bool_(false);
    object difference;
    if (rt::truthy(rt::ne(afeature, self.attr("target_name"))))
        difference = self.attr("feature")(afeature).attr("exceptAll")(other.attr("feature")(afeature));
    else
        difference = self.attr("target").attr("exceptAll")(other.attr("target"));
    // One row decides; the rest of a large difference never reaches the driver.
    return py::bool_(rt::len(difference.attr("limit")(1).attr("collect")()) == 0);
}

}  // namespace

void init_core(py::handle cls, const rt::Args& a) {
    rt::super(cls, a["self"])
        .attr("__init__")(py::arg("training_data") = a["training_data"],
                          py::arg("validation_data") = a["validation_data"],
                          py::arg("testing_data") = a["testing_data"], py::arg("feature_names") = a["feature_names"],
                          py::arg("categorical_features") = a["categorical_features"],
                          py::arg("continuous_features") = a["continuous_features"],
                          py::arg("id_features") = a["id_features"], py::arg("date_features") = a["date_features"],
                          py::arg("history") = a["history"], py::arg("target_name") = a["target_name"],
                          py::arg("target_categorical") = a["target_categorical"], py::arg("name") = a["name"]);
}

void set_dataset_checksums(py::handle self) {
    self.attr("_checksum") = py::dict();
    object overall_checksum = py::int_(0);
    // The fields, not the constructor's arguments: whoever ran before may have put a
    // frame with rows where the caller gave none.
    std::array<object, 3> frames = {self.attr("_training_data"), self.attr("_validation_data"),
                                    self.attr("_testing_data")};
    std::vector<object> to_hash;
    for (const object& frame : frames)
        if (!frame.is_none()) to_hash.push_back(frame);
    std::vector<object> hashes = utils::hash_frames(to_hash);

    object mask = rt::sub(rt::builtin("pow")(2, 64), py::int_(1));
    size_t next = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].is_none()) continue;
        object temp_checksum = hashes.at(next++);
        overall_checksum = rt::add(overall_checksum, temp_checksum);
        temp_checksum = rt::and_(temp_checksum, mask);
        self.attr("checksum")[py::str(kSplitKeys[i])] = rt::format(temp_checksum, "016x");
    }
    overall_checksum = rt::and_(overall_checksum, mask);
    self.attr("_overall_checksum") = rt::format(overall_checksum, "016x");
}

void simple_spark_dataset_body(rt::Module& m) {
    m.import_from("typing", {"List", "Sequence", "Tuple", "Optional"});
    m.import_from("pyspark.sql.dataframe", {"DataFrame"});
    m.import_from("base_spark_dataset", {"BaseSparkDatasetMixin"}, 1);
    m.import_from("utils", {"hash_df"}, 2);
    m.import_from("zentrik.datasets", {"SimpleDataset", "AbstractDataset"});

    Module mod = m;
    object DataFrame = m["DataFrame"];
    object Optional = m["Optional"];
    object str_ = rt::builtin("str");
    py::tuple frame_pair = py::make_tuple(DataFrame, DataFrame);

    auto cls = m.class_("SimpleSparkDataset",
                        py::make_tuple(m["BaseSparkDatasetMixin"], object(m["SimpleDataset"][frame_pair])),
                        "\n    Implementation of the Simple dataset class using spark dataframes\n    ");
    cls.method({
        .name = "__init__",
        .params = dataset_init_params(m),
        .body = [mod](const Args& a) { return init(mod, a); },
    });
    cls.method({
        .name = "compare_feature",
        .params = {param("self"), param("other_dataset", m["AbstractDataset"][frame_pair]),
                   param("afeature", str_)},
        .body = [](const Args& a) { return compare_feature(a); },
    });
    cls.build();
}

}  // namespace emberkit
