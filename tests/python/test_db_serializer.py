import json
import math

import numpy as np
import pytest


@pytest.fixture(scope="module")
def ser():
    import quelvo_core.db.serializer as ser

    return ser


nan, inf = float("nan"), float("inf")


@pytest.mark.parametrize(
    "value, expected",
    [
        (12, 12),
        (nan, "nan"),
        ([1, 2, 3, nan, -inf, inf], [1, 2, 3, "nan", "-inf", "inf"]),
        ([1, 2, 3, [nan, nan, 6], 4], [1, 2, 3, ["nan", "nan", 6], 4]),
        ({1: "a", 2: nan, 3: "b"}, {1: "a", 2: "nan", 3: "b"}),
        ({"results": [1, nan, nan, 9]}, {"results": [1, "nan", "nan", 9]}),
        ((1, 2, 3, nan), [1, 2, 3, "nan"]),
        (np.float64("nan"), "nan"),
        (np.float32("-inf"), "-inf"),
        (np.float16("nan"), "nan"),
        (np.array([1.0, np.nan]), [1.0, "nan"]),
    ],
)
def test_walk_replaces_special_floats(ser, value, expected):
    assert ser._walk_object_for_floats(value) == expected


def test_walk_keeps_other_values_and_key_types(ser):
    marker = object()
    out = ser._walk_object_for_floats({1: marker, "x": [None, True, "s", 1.5]})
    assert out[1] is marker
    assert list(out) == [1, "x"]
    assert type(ser._walk_object_for_floats((1, 2))) is list


def test_substitute_named_floats_copies(ser):
    inner = [nan]
    value = {"a": inner}
    out = ser.substitute_named_floats(value)
    assert out == {"a": ["nan"]}
    assert math.isnan(inner[0]) and value["a"] is inner


def test_json_serializer_writes_strict_json(ser):
    value = {"x": nan, "y": (1, -inf)}
    text = ser.json_serializer(value)
    assert text == '{"x": "nan", "y": [1, "-inf"]}'
    assert math.isnan(value["x"]) and value["y"] == (1, -inf)
    assert ser.json_serializer(nan) == '"nan"'
    assert ser.json_serializer(0.25) == "0.25"
    assert ser.json_serializer({1: "a"}) == '{"1": "a"}'


@pytest.mark.parametrize(
    "value, text",
    [
        (np.int64(7), "7"),
        (np.uint8(3), "3"),
        (np.float64("nan"), '"nan"'),
        (np.float32(0.5), "0.5"),
        (np.float32("nan"), '"nan"'),
        (np.float16("inf"), '"inf"'),
        (np.bool_(True), "true"),
        ({"a": np.bool_(False)}, '{"a": false}'),
        (np.array([[1, 2], [3, 4]]), "[[1, 2], [3, 4]]"),
        ({"m": np.array([np.nan, 1.5], dtype=np.float32)}, '{"m": ["nan", 1.5]}'),
        ("héllo", '"h\\u00e9llo"'),
    ],
)
def test_json_serializer_numpy_values(ser, value, text):
    assert ser.json_serializer(value) == text


@pytest.mark.parametrize("value, error", [({1, 2}, TypeError), ({nan: 1}, ValueError), ({(1, 2): 1}, TypeError)])
def test_json_serializer_refuses(ser, value, error):
    with pytest.raises(error):
        ser.json_serializer(value)


def test_encoder_default(ser):
    enc = ser.NumpyJsonEncoder()
    assert enc.default(np.int32(4)) == 4 and type(enc.default(np.int32(4))) is int
    assert type(enc.default(np.float32(0.5))) is float
    with pytest.raises(TypeError):
        enc.default(object())
    assert issubclass(ser.NumpyJsonEncoder, json.JSONEncoder)
    assert ser.NumpyJsonEncoder.__doc__ == "Extend default JSON behaviour to support numpy values"
