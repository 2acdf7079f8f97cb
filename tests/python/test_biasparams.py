import pickle
import subprocess
import sys

import pytest

from quelvo_core.biasparams import BiasParams

FIELDS = ("protected", "privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label")
VALUES = ("sex", "Male", "Female", ">50K", "<=50K")


def test_is_a_named_tuple_of_the_biasparams_module():
    import quelvo_core
    import quelvo_core.biasparams as mod

    assert quelvo_core.BiasParams is BiasParams
    assert issubclass(BiasParams, tuple)
    assert BiasParams.__module__ == "quelvo_core.biasparams"
    assert BiasParams._fields == FIELDS
    assert mod.__doc__ is None


def test_positional_keyword_and_mixed_construction_agree():
    by_pos = BiasParams(*VALUES)
    by_kw = BiasParams(**dict(zip(FIELDS, VALUES)))
    mixed = BiasParams("sex", "Male", unprivileged="Female", negative_outcome_label="<=50K",
                       positive_outcome_label=">50K")
    assert by_pos == by_kw == mixed == VALUES
    assert hash(by_pos) == hash(VALUES)
    assert len(by_pos) == 5
    protected, privileged, *_ = by_pos
    assert (protected, privileged) == ("sex", "Male")
    assert [getattr(by_pos, f) for f in FIELDS] == list(VALUES)
    assert by_pos[4] == "<=50K"
    assert by_pos < ("sex", "Male", "Female", ">50K", "~")


def test_text_form():
    assert repr(BiasParams("sex", 1, 0, 1.0, None)) == (
        "BiasParams(protected='sex', privileged=1, unprivileged=0, positive_outcome_label=1.0, "
        "negative_outcome_label=None)"
    )


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (VALUES[:4], {}),
        (VALUES + ("extra",), {}),
        (VALUES[:4], {"unknown": 1}),
        (VALUES, {"protected": "age"}),
    ],
    ids=["missing", "sixth", "unknown-keyword", "given-twice"],
)
def test_wrong_argument_lists_raise_type_error(args, kwargs):
    with pytest.raises(TypeError):
        BiasParams(*args, **kwargs)


def test_fields_are_read_only():
    bp = BiasParams(*VALUES)
    with pytest.raises(AttributeError):
        bp.privileged = "Female"
    with pytest.raises(TypeError):
        bp[1] = "Female"
    assert bp == VALUES


def test_all_none_is_accepted():
    assert BiasParams(None, None, None, None, None) == (None,) * 5


def test_pickles_by_reference_and_loads_in_a_new_process():
    bp = BiasParams("sex", 1, 0, 1, 0)
    data = pickle.dumps(bp)
    assert b"quelvo_core.biasparams" in data
    assert pickle.loads(data) == bp
    # A record pickled by an earlier run loads again in a fresh interpreter.
    code = (
        "import pickle, sys\n"
        "bp = pickle.loads(sys.stdin.buffer.read())\n"
        "assert type(bp).__module__ == 'quelvo_core.biasparams', type(bp)\n"
        "assert bp == ('sex', 1, 0, 1, 0)\n"
    )
    subprocess.run([sys.executable, "-c", code], input=data, check=True)
