import math
from dataclasses import FrozenInstanceError

import pytest

from zentrik.biasparams import BiasParams
from zentrik.dataprofile import DataProfile, FeatureDataProfile, FeatureType
from zentrik.model import BaseModel
from zentrik.utils import ensure_mutual_exclusion


def profile(feature, atype=FeatureType.Continuous, **overrides):
    values = dict(
        feature=feature,
        type=atype,
        minimum=0.0,
        maximum=1.0,
        distinct_values=2,
        missing_values=0,
        missing_values_percentage=0.0,
    )
    values.update(overrides)
    return FeatureDataProfile(**values)


def test_feature_type_members():
    assert [m.name for m in FeatureType] == ["Categorical", "Continuous", "Date", "ID"]


def test_feature_profile_keeps_keyword_values():
    p = profile("x", FeatureType.Categorical, minimum=math.nan, missing_values=4)
    assert (p.feature, p.type, p.distinct_values, p.missing_values) == ("x", FeatureType.Categorical, 2, 4)
    assert math.isnan(p.minimum)
    with pytest.raises(FrozenInstanceError):
        p.feature = "y"


def test_data_profile_keeps_feature_profiles_in_insertion_order():
    dp = DataProfile(name="ds", hash="00000000000000ff")
    names = ["zeta", "alpha", "mid"]
    for n in names:
        dp.add_feature_profile(profile(n))
    assert (dp.name, dp.hash) == ("ds", "00000000000000ff")
    assert list(dp.feature_profiles) == names
    assert dp.get_feature_profile("alpha") is dp.feature_profiles["alpha"]
    # The mapping handed out is a copy.
    dp.feature_profiles.clear()
    assert len(dp.feature_profiles) == 3


@pytest.mark.parametrize(
    "bad, error",
    [(profile("zeta"), ValueError), ({"feature": "new"}, TypeError)],
    ids=["duplicate feature", "not a profile"],
)
def test_data_profile_rejects_bad_additions(bad, error):
    dp = DataProfile(name="ds", hash="0")
    dp.add_feature_profile(profile("zeta"))
    with pytest.raises(error):
        dp.add_feature_profile(bad)
    assert list(dp.feature_profiles) == ["zeta"]


def test_missing_feature_profile_is_key_error():
    with pytest.raises(KeyError, match="nope"):
        DataProfile(name="ds", hash="0").get_feature_profile("nope")


def test_bias_params_record():
    bp = BiasParams(
        protected="sex", privileged="m", unprivileged="f", positive_outcome_label=1, negative_outcome_label=0
    )
    assert (bp.protected, bp.privileged, bp.unprivileged) == ("sex", "m", "f")
    assert (bp.positive_outcome_label, bp.negative_outcome_label) == (1, 0)


def test_base_model_needs_fit_and_predict():
    class OnlyFit(BaseModel):
        def fit(self, x, y):
            return None

    class Full(OnlyFit):
        def predict(self, x):
            return [x]

    with pytest.raises(TypeError, match="predict"):
        OnlyFit()
    # Subclasses need not call the base constructor.
    assert Full().predict(3) == [3]


@pytest.mark.parametrize(
    "names, others, shared",
    [
        (["a", "b"], [["c"], ("d",), {"e"}], None),
        ([], [["a"]], None),
        (["a"], [], None),
        (["a", "b"], [["c"], ["b"]], ["b"]),
        (("a", "b", "c"), [{"c", "z"}, ["a"]], ["c", "a"]),
        (["a", "b"], [["b"], ["b"]], ["b"]),
        (iter(["x", "y"]), [iter(["y"])], ["y"]),
    ],
)
def test_ensure_mutual_exclusion(names, others, shared):
    if shared is None:
        assert ensure_mutual_exclusion(names, others) is None
        return
    with pytest.raises(ValueError) as err:
        ensure_mutual_exclusion(names, others)
    assert str(shared) in str(err.value)
