"""XGBoost's model document (UBJSON, as a booster's state holds it) as Python values, written
back byte for byte as XGBoost writes it, and the changes of its values that XGBoost's own API can
write (attributes, rounds per tree, declared counts, deep trees and trees whose dumps copy much),
for the tests of stored XGBoost models and the use test.
"""
import copy
import struct

# --- the model document, its typed arrays kept typed ---------------------------------------------

NUMBER = {"i": ">b", "U": ">B", "I": ">h", "l": ">i", "L": ">q", "d": ">f", "D": ">d"}


class Typed(list):
    """An array of numbers of one type ($), written back as it was read."""

    def __init__(self, kind, items):
        super().__init__(items)
        self.kind = kind


class Counted(list):
    """An array that gives its count (#) instead of a closing marker."""


class Single(float):
    """A 32-bit float."""


class _Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def marker(self):
        self.at += 1
        return chr(self.data[self.at - 1])

    def value(self, kind):
        if kind in "ZTF":
            return {"Z": None, "T": True, "F": False}[kind]
        if kind in NUMBER:
            v = struct.unpack_from(NUMBER[kind], self.data, self.at)[0]
            self.at += struct.calcsize(NUMBER[kind])
            return Single(v) if kind == "d" else v
        if kind == "S":
            n = self.value(self.marker())
            self.at += n
            return self.data[self.at - n:self.at].decode("latin1")
        return self.container(kind == "{")

    def container(self, is_object):
        kind = count = None
        if self.data[self.at:self.at + 1] == b"$":
            self.at += 1
            kind = self.marker()
            self.at += 1  # the '#'
            count = self.value(self.marker())
        elif self.data[self.at:self.at + 1] == b"#":
            self.at += 1
            count = self.value(self.marker())
        items = []
        while len(items) < count if count is not None else self.data[self.at:self.at + 1] not in (b"}", b"]"):
            key = self.value("S") if is_object else None  # a key is a length and its bytes
            items.append((key, self.value(kind or self.marker())))
        if count is None:
            self.at += 1
        if is_object:
            return dict(items)
        values = [v for _, v in items]
        return Typed(kind, values) if kind else Counted(values) if count is not None else values


def decode(data):
    """The document as Python values; its arrays remember how they were written."""
    reader = _Reader(data)
    return reader.value(reader.marker())


def _length(n):
    return b"L" + struct.pack(">q", n)


def encode(v):
    """The bytes of a document as XGBoost writes them."""
    if v is None or isinstance(v, bool):
        return {None: b"Z", True: b"T", False: b"F"}[v]
    if isinstance(v, Single):
        return b"d" + struct.pack(">f", v)
    if isinstance(v, float):
        return b"D" + struct.pack(">d", v)
    if isinstance(v, int):
        kind = next(k for k, low in (("i", -2**7), ("I", -2**15), ("l", -2**31), ("L", -2**63)) if low <= v < -low)
        return kind.encode() + struct.pack(NUMBER[kind], v)
    if isinstance(v, str):
        return b"S" + _length(len(v.encode("latin1"))) + v.encode("latin1")
    if isinstance(v, Typed):
        return b"[$" + v.kind.encode() + b"#" + _length(len(v)) + b"".join(struct.pack(NUMBER[v.kind], x) for x in v)
    if isinstance(v, list):
        items = b"".join(encode(x) for x in v)
        return b"[#" + _length(len(v)) + items if isinstance(v, Counted) else b"[" + items + b"]"
    return b"{" + b"".join(_length(len(k.encode("latin1"))) + k.encode("latin1") + encode(x) for k, x in v.items()) + b"}"



# --- the parts of a document -------------------------------------------------------------------------


def model_of(doc):
    """The gbtree or gblinear model of a document (dart holds a gbtree)."""
    booster = doc["Model"]["learner"]["gradient_booster"]
    return booster["gbtree"]["model"] if booster["name"] == "dart" else booster["model"]


def learner_params(doc):
    return doc["Model"]["learner"]["learner_model_param"]


def rounds_of(doc):
    """The boosting rounds of a tree model: its trees over the trees of a round."""
    model = model_of(doc)
    if "trees" not in model:
        return model.get("boosted_rounds", 0)
    outputs = max(1, int(learner_params(doc)["num_class"]))
    return len(model["trees"]) // (int(model["gbtree_model_param"]["num_parallel_tree"]) * outputs)


def set_attribute(doc, name, value):
    doc["Model"]["learner"].setdefault("attributes", {})[name] = str(value)


def set_classes(doc, n):
    """num_class n, in the model, its objective and its base score alike (a multi-class objective)."""
    learner = doc["Model"]["learner"]
    learner_params(doc)["num_class"] = str(n)
    score = learner_params(doc).get("base_score", "5E-1")
    if score.startswith("["):  # one per output (XGBoost 3.x), or one for all of many (a short row)
        learner_params(doc)["base_score"] = "[" + ",".join(["5E-1"] * (max(1, n) if n <= 1000 else 1)) + "]"
    learner["objective"] = {"name": "multi:softprob", "softmax_multiclass_param": {"num_class": str(n)}}


def set_features(doc, n):
    """num_feature n, in the model and in each of its trees."""
    learner_params(doc)["num_feature"] = str(n)
    for tree in model_of(doc).get("trees", []):
        tree["tree_param"]["num_feature"] = str(n)


def set_parallel_trees(doc, n):
    model_of(doc)["gbtree_model_param"]["num_parallel_tree"] = str(n)


def _like(array, values):
    """values as an array written as `array` is (typed, counted or plain)."""
    if isinstance(array, Typed):
        return Typed(array.kind, values)
    return Counted(values) if isinstance(array, Counted) else list(values)


def _shape(levels, complete):
    """(left, right, parents) of a chain of `levels` splits: the split of level k (node 0, then
    node 2k-1) has the next split 2k+1 and the leaf 2k+2 as children (a right child is the node
    after the left one, as XGBoost writes them), the last split two leaves; the left one the root
    of a complete tree of `complete` levels of splits, whose node j (0 its root) has the children
    2j+1 and 2j+2 of it, numbered after the chain's nodes."""
    start, added = 2 * levels - 1, 2 ** (complete + 1) - 2
    n = 2 * levels + 1 + added
    left, right, parents = [-1] * n, [-1] * n, [2**31 - 1] * n
    for k in range(levels):
        at = 0 if k == 0 else 2 * k - 1
        left[at], right[at] = 2 * k + 1, 2 * k + 2
        parents[2 * k + 1] = parents[2 * k + 2] = at
    for j in range(2 ** complete - 1):
        at, child = start if j == 0 else start + 1 + j, start + 2 + 2 * j
        left[at], right[at] = child, child + 1
        parents[child] = parents[child + 1] = at
    return left, right, parents


def chain(tree, depth, complete=0):
    """A tree written as `tree` is, made a valid chain of `depth` splits on feature 0 that ends in
    a complete tree of `complete` levels of splits (_shape)."""
    left, right, parents = _shape(depth, complete)
    n = len(left)
    made = copy.copy(tree)
    made["tree_param"] = dict(tree["tree_param"], num_nodes=str(n), num_deleted="0")
    for name, values in (("left_children", left), ("right_children", right), ("parents", parents),
                         ("split_indices", [0] * n), ("split_conditions", [Single(0.5)] * n),
                         ("default_left", [0] * n), ("base_weights", [Single(0.0)] * n),
                         ("loss_changes", [Single(0.0)] * n), ("sum_hessian", [Single(1.0)] * n)):
        made[name] = _like(tree[name], values)
    if "split_type" in tree:
        made["split_type"] = _like(tree["split_type"], [0] * n)
        for name in ("categories", "categories_nodes", "categories_segments", "categories_sizes"):
            made[name] = _like(tree[name], [])
    return made


def with_chain(doc, depth, complete=0):
    trees = model_of(doc)["trees"]
    trees[0] = chain(trees[0], depth, complete)


def semantic_changes(doc):
    """(how, change(doc)) for each value that XGBoost's own API can write and that its prediction,
    dumps or copies read at use, set at both ends of its range: the best round of early stopping
    and the trees up to it, the trees per output of a round, the classes and features declared,
    the depth of a tree (a valid chain of splits) and what its dumps copy (a chain of splits
    ending in a complete tree, whose nodes' text the dumps copy again at every level above them:
    one within what a model of a few kB may take, about as much as a chain as deep as a tree may
    be, and one just beyond)."""
    rounds, model = rounds_of(doc), model_of(doc)
    made = [("best_iteration %s" % how, lambda d, v=v: set_attribute(d, "best_iteration", v))
            for how, v in (("2**31-1", 2**31 - 1), ("-2**31", -2**31), ("-2**31+1", -2**31 + 1), ("-2", -2),
                           ("-1", -1), ("the rounds", rounds))]
    made.append(("best_ntree_limit 2**31-1", lambda d: set_attribute(d, "best_ntree_limit", 2**31 - 1)))
    classes = max(1, int(learner_params(doc)["num_class"]))
    made += [("num_class %s (objective and base score alike)" % how, lambda d, n=n: set_classes(d, n))
             for how, n in (("+1", classes + 1), ("6000000", 6000000))]
    made.append(("num_feature 60000000 (trees alike)", lambda d: set_features(d, 60000000)))
    if "trees" in model:
        trees = len(model["trees"])
        made += [("num_parallel_tree %s" % how, lambda d, n=n: set_parallel_trees(d, n))
                 for how, n in (("2", 2), ("3", 3), ("the trees", max(1, trees)))]
        made += [("tree 0 a chain of %d levels" % depth, lambda d, depth=depth: with_chain(d, depth))
                 for depth in (1551, 20000) if trees]
        made += [("tree 0 a chain of %d levels ending in a complete tree of %d" % shape,
                  lambda d, shape=shape: with_chain(d, *shape)) for shape in ((940, 10), (965, 10)) if trees]
    return made
