import inspect
import json

import pytest

from zentrik import config
from zentrik.config import (
    get_config,
    load_config,
    reset_config,
    set_config,
    use_config_for_missing_args,
    use_config_section_for_missing_args,
)


@pytest.fixture(autouse=True)
def clean_config(monkeypatch):
    monkeypatch.delenv(config.CONFIG_ENV_VAR, raising=False)
    reset_config()
    yield
    reset_config()


def target(df, label=None, splits=(0.6, 0.2, 0.2), *, seed=1, **rest):
    return {"df": df, "label": label, "splits": splits, "seed": seed, "rest": rest}


@pytest.mark.parametrize(
    "configured, args, kwargs, expected",
    [
        # Nothing configured: the function's defaults.
        ({}, ("D",), {}, dict(label=None, splits=(0.6, 0.2, 0.2), seed=1)),
        # Omitted arguments come from the configuration, keyword-only ones too.
        ({"label": "y", "seed": 7}, ("D",), {}, dict(label="y", splits=(0.6, 0.2, 0.2), seed=7)),
        # Given arguments win, positionally or by keyword.
        ({"label": "y", "splits": "cfg", "seed": 7}, ("D", "z"), {"seed": 2}, dict(label="z", splits="cfg", seed=2)),
        # A given None is still given.
        ({"label": "y"}, ("D",), {"label": None}, dict(label=None, splits=(0.6, 0.2, 0.2), seed=1)),
        # Keys that name no parameter are not passed, not even into **rest.
        ({"unknown": 1, "rest": 2}, ("D",), {}, dict(label=None, splits=(0.6, 0.2, 0.2), seed=1)),
    ],
)
def test_missing_args_filled_from_configuration(configured, args, kwargs, expected):
    set_config(configured)
    result = use_config_for_missing_args(target)(*args, **kwargs)
    assert result == {"df": "D", "rest": {}, **expected}


def test_required_argument_can_come_from_configuration_and_extra_kwargs_pass_through():
    set_config({"df": "from config"})
    result = use_config_for_missing_args(target)(other=3)
    assert result["df"] == "from config" and result["rest"] == {"other": 3}


def test_configuration_is_read_at_call_time():
    wrapped = use_config_for_missing_args(target)
    set_config({"label": "first"})
    assert wrapped("D")["label"] == "first"
    set_config({"label": "second"})
    assert wrapped("D")["label"] == "second"


def test_wrapper_keeps_name_and_signature():
    wrapped = use_config_section_for_missing_args("dataset")(target)
    assert wrapped.__wrapped__ is target and wrapped.__name__ == "target"
    assert inspect.signature(wrapped) == inspect.signature(target)


@pytest.mark.parametrize(
    "decorate, configured",
    [
        (use_config_for_missing_args, {"label": "y", "cls": "ignored"}),
        (use_config_section_for_missing_args(section_name="dataset"), {"label": "top", "dataset": {"label": "y"}}),
    ],
)
def test_works_under_classmethod(decorate, configured):
    def make_dataset(cls, df, label=None):
        return cls, df, label

    class Builder:
        dataset = classmethod(decorate(make_dataset))

    class SubBuilder(Builder):
        pass

    set_config(configured)
    assert Builder.dataset("D") == (Builder, "D", "y")
    assert SubBuilder.dataset("D", label="given") == (SubBuilder, "D", "given")
    assert list(inspect.signature(Builder.dataset).parameters) == ["df", "label"]


@pytest.mark.parametrize(
    "configured, expected_label",
    [
        ({"dataset": {"label": "y"}, "label": "top"}, "y"),
        ({"label": "top"}, None),
        ({"other": {"label": "y"}}, None),
    ],
    ids=["from section", "top level ignored", "missing section"],
)
def test_section_decorator_reads_only_its_section(configured, expected_label):
    set_config(configured)
    assert use_config_section_for_missing_args()(target)("D")["label"] == expected_label


def test_section_that_is_not_a_mapping_is_an_error():
    set_config({"dataset": ["label"]})
    with pytest.raises(TypeError, match="dataset"):
        use_config_section_for_missing_args()(target)("D")


def test_section_decorator_used_without_parentheses_is_an_error():
    with pytest.raises(TypeError, match="parentheses"):
        use_config_section_for_missing_args(target)


def test_binding_errors_reach_the_caller():
    with pytest.raises(TypeError):
        use_config_for_missing_args(target)("D", "y", "s", "too many")


def write_json(path, data):
    path.write_text(json.dumps(data), encoding="utf-8")
    return path


def test_environment_file_read_on_first_use_unless_set_in_code(tmp_path, monkeypatch):
    monkeypatch.setenv(config.CONFIG_ENV_VAR, str(write_json(tmp_path / "c.json", {"label": "env"})))
    assert use_config_for_missing_args(target)("D")["label"] == "env"

    set_config({"label": "code"})
    assert get_config() == {"label": "code"}

    # After a reset the file is read again, with its current content.
    write_json(tmp_path / "c.json", {"label": "env2"})
    reset_config()
    assert get_config() == {"label": "env2"}


def test_load_config_replaces_configuration(tmp_path):
    set_config({"label": "code", "seed": 3})
    assert load_config(write_json(tmp_path / "c.json", {"dataset": {"label": "y"}})) == {"dataset": {"label": "y"}}
    assert get_config() == {"dataset": {"label": "y"}}


def test_configuration_file_must_hold_an_object(tmp_path):
    with pytest.raises(ValueError, match="JSON object"):
        load_config(write_json(tmp_path / "c.json", [1, 2]))


def test_no_configuration_anywhere_is_empty():
    assert get_config() == {}


def test_configuration_is_copied_in_and_out():
    given = {"label": "y"}
    set_config(given)
    given["label"] = "changed"
    get_config()["label"] = "changed too"
    assert get_config() == {"label": "y"}
