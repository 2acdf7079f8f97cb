"""The structural mutations of the fuzzing benchmark change what they say and nothing else: an
item deleted or a value replaced leaves every other attribute as it was (later memo references
still find their objects), and a change of length keeps the frame's length right."""
import pickle
import random

import numpy as np
import pytest
from sklearn.dummy import DummyClassifier

import fuzz_rows as fuzz


def _row():
    """Two fitted instances: the second refers, through the memo, to the texts, classes and
    arrays' globals that the first memoized."""
    x, y = np.zeros((6, 2)), np.array([0, 1, 1, 0, 1, 1])
    made = [DummyClassifier(strategy="prior").fit(x, y), DummyClassifier(strategy="stratified").fit(x, y)]
    return made, fuzz.parse(pickle.dumps(made, protocol=4))


def _state(obj):
    return {k: (v.tolist() if isinstance(v, np.ndarray) else v) for k, v in vars(obj).items()}


def _named_items(parsed):
    return [item for item in parsed.items if item.key in vars(DummyClassifier().fit([[0]], [0]))]


@pytest.mark.parametrize("change", ["deleted", "None", "-1"])
def test_an_item_changes_alone(change):
    made, parsed = _row()
    items = _named_items(parsed)
    assert len(items) == 2 * len(vars(made[0]))
    for item in items:
        value = None if change == "None" else -1
        edits = fuzz.deletion(parsed, item) if change == "deleted" else fuzz.replacement(parsed, item, value)
        back = pickle.loads(fuzz.applied(parsed, edits))
        which = 0 if item.start < items[len(items) // 2].start else 1
        expected = [_state(m) for m in made]
        if change == "deleted":
            del expected[which][item.key]
        else:
            expected[which][item.key] = value
        assert [_state(b) for b in back] == expected, (item.key, change)


def _first_difference(a, b):
    return next((i for i, (p, q) in enumerate(zip(a, b)) if p != q), min(len(a), len(b)))


def test_a_mutation_after_the_frame_keeps_its_length_right():
    _, parsed = _row()
    [(frame, start, _)] = parsed.frames
    for seed in range(300):
        kind, how, data = fuzz.mutated(parsed, random.Random(seed), fuzz.texts_of(parsed))
        if _first_difference(data, parsed.data) >= start:
            assert int.from_bytes(data[frame.pos + 1:start], "little") == len(data) - start, (kind, how)
