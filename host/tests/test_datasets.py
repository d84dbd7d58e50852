import types
from typing import Tuple

import pytest

from zentrik.datasets import AbstractDataset, BiasDataset, DataBackend, SimpleDataset


class Frame:
    """Stands for a backend's frame class."""


class BackendMixin:
    """Supplies every member the host requires, as a backend mixin would."""

    @property
    def data_backend(self) -> DataBackend:
        return DataBackend.SPARK

    @property
    def feature_names(self) -> Tuple[str, ...]:
        return ("a", "b")

    @property
    def categorical_features(self) -> Tuple[str, ...]:
        return ("a",)

    @categorical_features.setter
    def categorical_features(self, value):
        pass

    @property
    def continuous_features(self) -> Tuple[str, ...]:
        return ("b",)

    @property
    def target_name(self) -> str:
        return "y"

    @property
    def number_of_samples(self) -> int:
        return 3

    def feature(self, name):
        return Frame()

    def is_categorical_feature(self, afeature):
        return afeature == "a"

    def get_restricted_features(self):
        return ("y",)


class SimpleBackend(BackendMixin, SimpleDataset[Frame, Frame]):
    def compare_feature(self, other_dataset, afeature):
        return True


class BiasBackend(BackendMixin, BiasDataset[Frame, Frame]):
    def compare_feature(self, other_dataset, afeature):
        return True

    @property
    def protected_name(self):
        return "a"


REQUIRED_BY_ALL = [
    "data_backend",
    "feature_names",
    "categorical_features",
    "continuous_features",
    "target_name",
    "number_of_samples",
    "feature",
    "is_categorical_feature",
    "get_restricted_features",
]


@pytest.mark.parametrize(
    "concrete, host_base",
    [(SimpleBackend, SimpleDataset), (BiasBackend, BiasDataset)],
)
def test_subscripted_base_resolves_to_the_plain_host_class(concrete, host_base):
    assert concrete.__bases__ == (BackendMixin, host_base)
    orig = concrete.__orig_bases__
    assert orig[0] is BackendMixin
    assert orig[1].__origin__ is host_base and orig[1].__args__ == (Frame, Frame)
    instance = concrete()
    assert isinstance(instance, AbstractDataset) and isinstance(instance, SimpleDataset)
    # Mixin members come first in the MRO and are the ones used.
    assert instance.data_backend is DataBackend.SPARK


def test_only_bias_datasets_are_bias_datasets():
    assert isinstance(BiasBackend(), BiasDataset)
    assert not isinstance(SimpleBackend(), BiasDataset)


def _without(member, bases, extra):
    """A backend class built like SimpleBackend/BiasBackend but lacking `member`."""
    body = {k: v for k, v in vars(BackendMixin).items() if not k.startswith("__")}
    body.update(extra)
    body.pop(member)
    mixin = type("PartialMixin", (), body)
    return types.new_class("Partial", (mixin, bases))


SIMPLE_EXTRA = {"compare_feature": lambda self, other, afeature: True}
BIAS_EXTRA = {**SIMPLE_EXTRA, "protected_name": property(lambda self: "a")}


@pytest.mark.parametrize(
    "member, base, extra",
    [(m, SimpleDataset[Frame, Frame], SIMPLE_EXTRA) for m in REQUIRED_BY_ALL + ["compare_feature"]]
    + [(m, BiasDataset[Frame, Frame], BIAS_EXTRA) for m in REQUIRED_BY_ALL + ["compare_feature", "protected_name"]],
)
def test_every_required_member_must_be_supplied(member, base, extra):
    cls = _without(member, base, extra)
    with pytest.raises(TypeError, match=member):
        cls()


@pytest.mark.parametrize(
    "call, member",
    [
        (lambda d: d.generate_data_profile(), "generate_data_profile"),
        (lambda d: d.histogram("a", bins=3), "histogram"),
        (lambda d: d.get_metric_calculation_params(), "get_metric_calculation_params"),
        (lambda d: d.to_dataframe(), "to_dataframe"),
        (lambda d: d.get_protected_metric_calculation_params(), "get_protected_metric_calculation_params"),
    ],
)
def test_optional_members_not_supplied_fail_clearly(call, member):
    with pytest.raises(NotImplementedError, match=rf"BiasBackend does not implement {member}"):
        call(BiasBackend())


def test_data_backend_members():
    assert {m.name for m in DataBackend} == {"PANDAS", "SPARK"}
    assert DataBackend.SPARK is not DataBackend.PANDAS
