"""What stored rows hand to NumPy, pandas, SciPy and the standard library is checked first.

Each crafted case holds an object of a listed class of those libraries with one field that
their compiled code would trust (and crash on, read past, allocate from or spend quadratic
time on) set to what no legitimate object holds, or a call that the library's own pickles
never make. Each is loaded in a worker process, through restricted_loads and as a stored
pipeline row through the project look-up, and must be refused cleanly with an
UnpicklingError that names the type and the field. Ordinary objects of the listed classes,
as each library version writes them, keep loading as plain unpickling loads them.
"""
import _codecs
import array
import collections
import copyreg
import datetime
import decimal
import fractions
import functools
import pathlib
import pickle
import re
import uuid
import zoneinfo

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
import scipy.stats as st

import quelvo_core as qc
from quelvo_core.db import models
from test_stored_state import (as_row, assert_refused_cleanly, call, made_rows, refusal_outcomes,
                               run_in_worker, with_state)

pytestmark = pytest.mark.xdist_group("stored-libraries")


# --- crafting ----------------------------------------------------------------------------------------


def changed(target, change, holder=None):
    """`holder` (by default `target`), where `target` is written with its state changed."""
    obj, swap = with_state(target, change)
    return (obj if holder is None else holder), swap


def made(cls, state):
    """An instance of `cls` written as copyreg.__newobj__(cls) and the state given."""
    obj = cls.__new__(cls)
    return obj, lambda o: (copyreg.__newobj__, (cls,), state) if o is obj else None


def reduced(target, fn, args, state=None):
    """`target` written as fn(*args), then given `state`."""
    return target, lambda o: (fn, args, state) if o is target else None


def dtype_flags(value, flags):
    """`value` written with the state of its dtype (each dtype equal to it) saying `flags`."""
    def swap(o):
        if isinstance(o, np.dtype) and o == value.dtype:
            fn, args, state = o.__reduce__()[:3]
            return fn, args, state[:7] + (flags,) + state[8:]
    return value, swap


def bit_generator_state(generator, **changes):
    """A bit generator written with its (state, seed sequence) state, the state dict changed."""
    return changed(generator, lambda s: (dict(s[0], **changes), s[1]))


def mt19937_state(pos):
    return lambda s: (dict(s[0], state=dict(s[0]["state"], pos=pos)), s[1])


def seed_sequence(index, value):
    return changed(np.random.SeedSequence(1), lambda s: s[:index] + (value,) + s[index + 1:])


def legacy_generator():
    """A Generator written as NumPy 1.x wrote it: made from its bit generator's name, then
    given that generator's state, here with a Philox buffer position before its buffer."""
    from numpy.random._pickle import __generator_ctor

    g = np.random.Generator(np.random.Philox(4))
    return reduced(g, __generator_ctor, ("Philox",), dict(g.bit_generator.state, buffer_pos=-5))


def multi_index(codes=None, **changes):
    index = pd.MultiIndex.from_tuples([(1, "a"), (2, "b"), (3, "c")], names=["x", "y"])
    fn, (cls, parts), state = index.__reduce__()
    parts = dict(parts, **changes)
    if codes is not None:
        parts["codes"] = [np.array(c) for c in codes]
    return reduced(index, fn, (cls, parts), state)


def backed(obj, dtype=None, values=None):
    """A pandas array backed by one NumPy array, its dtype or array replaced."""
    def change(state):
        d, a = state[:2]
        return (d if dtype is None else dtype, a if values is None else values) + state[2:]
    return changed(obj, change)


def of_years(obj, dtype):
    """An array of dates or durations whose array and dtype count years, which pandas'
    compiled code does not work in."""
    return backed(obj, np.dtype(dtype), np.array([1, 2, 3], dtype=dtype))


def backed_attributes(obj, attributes):
    """A pandas array backed by one NumPy array, given `attributes` beside its array and dtype."""
    return changed(obj, lambda state: state[:2] + (attributes,))


def interval_ends(left, right):
    array = pd.arrays.IntervalArray.from_breaks([0, 1, 2, 3])
    return changed(array, lambda s: (dict(s[0], _left=left, _right=right),) + s[1:])


def sparse_tuple_state():
    """A SparseArray with the state tuple of pandas before 0.24, whose array state is given
    outside the checks of arrays: object elements one item short of the shape."""
    array = pd.arrays.SparseArray([0, 0, 1])
    state = ((1, (3,), np.dtype("O"), False, ["a"]), (0, array.sp_index))
    return reduced(array, copyreg.__newobj__, (pd.arrays.SparseArray,), state)


def sparse_values_short():
    array = pd.arrays.SparseArray([0, 0, 1, 2])
    return changed(array, lambda s: dict(s, _sparse_values=np.array([1])))


def sparse_matrix(matrix, **changes):
    fn, args, state = matrix.__reduce_ex__(4)[:3]
    return reduced(matrix, fn, args, dict(state, **changes))


def empty_sparse(matrix, indptr):
    """A sparse matrix of no stored values whose offsets run ahead of them (SciPy's own full
    check looks at offsets and indices only when the last offset is not 0)."""
    fn, args, state = matrix.__reduce_ex__(4)[:3]
    return reduced(matrix, fn, args, dict(state, indptr=np.array(indptr, dtype=state["indptr"].dtype)))


# What makers are handed many times: long enough that their copies outgrow what a row may
# declare (1024 times its length) however few bytes each call takes. Where the row keeps what
# they make, the value loaded weighs that many copies, and is refused before anything is made.
WEIGHED = "what it holds comes to"
LIST_WEIGHED = "a list has an inconsistent 'items': " + WEIGHED
LONG = 4 * 10**4
MANY = 2500


def handed_to_many(callee, value, arguments=lambda v: (v,), calls=MANY):
    """`calls` calls of callee(*arguments(value)), all given one `value` that the pickle holds
    once (memoised): a maker that copies its argument makes `calls` copies of it."""
    class Call:
        pass

    made = [Call() for _ in range(calls)]
    ids = {id(m) for m in made}
    return made, lambda o: (callee, arguments(value)) if id(o) in ids else None


def zero_key(state):
    """A Mersenne Twister state (a bit generator's (state, seed sequence)) with an all-zero key."""
    inner = state[0]["state"]
    return (dict(state[0], state=dict(inner, key=np.zeros(624, np.uint32), pos=624)), state[1])


def low_bits_key(state):
    """A RandomState's state with a key whose only bits are the low bits of word 0, which the
    Mersenne Twister's recurrence never reads."""
    key = np.zeros(624, np.uint32)
    key[0] = 0x7FFFFFFF
    return dict(state, state=dict(state["state"], key=key, pos=0))


def even_increment(generator):
    """A Generator whose PCG bit generator steps from 0 to itself: an increment of 0."""
    return changed(generator.bit_generator, lambda s: (dict(s[0], state={"state": 0, "inc": 0}), s[1]), generator)


def pytz_zone(*args):
    pytz = pytest.importorskip("pytz")
    return call(pytz._p, args)


# NEWOBJ(str, (b"abc", "punycode")): text decoded through a codec, made by str's __new__
STR_THROUGH_A_CODEC = b"\x80\x02cbuiltins\nstr\nC\x03abcX\x08\x00\x00\x00punycode\x86\x81."

# (crafted object and how it is written, what the refusal says)
CASES = {
    # how the elements of a dtype are read: NumPy makes a scalar through its item functions
    # without an array, which text's item function does not expect
    "text scalar whose dtype says it is read through the Python API": (
        lambda: dtype_flags(np.array(["occupation"])[0], 0x68),
        "StrDType has an inconsistent 'flags': they say 96 of how its elements are read where its kind says 0"),
    "structured scalar whose dtype does not say it needs the Python API": (
        lambda: dtype_flags(np.array([(1, "a")], dtype=[("n", "i4"), ("t", "U2")])[0], 0x08),
        "VoidDType has an inconsistent 'flags': they say 0 of how its elements are read where its kind says 16"),
    # NumPy's random generators: positions in their buffers, what their state names
    "Philox buffer position far before its buffer": (
        lambda: bit_generator_state(np.random.Philox(1), buffer_pos=-10**8),
        "numpy.random._philox.Philox has an inconsistent 'buffer_pos': it is -100000000, not a position among 4"),
    "Philox buffer position in a Generator": (
        lambda: (lambda g: changed(g.bit_generator, lambda s: (dict(s[0], buffer_pos=-5), s[1]), g))(
            np.random.Generator(np.random.Philox(2))),
        "Philox has an inconsistent 'buffer_pos': it is -5"),
    "Philox buffer position in a RandomState": (
        lambda: changed(np.random.RandomState(np.random.Philox(3)), lambda s: dict(s, buffer_pos=5)),
        "numpy.random.mtrand.RandomState has an inconsistent 'buffer_pos': it is 5"),
    "Philox state given to a Generator of NumPy 1.x": (
        legacy_generator, "numpy.random._generator.Generator has an inconsistent 'buffer_pos': it is -5"),
    "bit generator named by an array": (  # compares equal to the name, dodging a check by name
        lambda: bit_generator_state(np.random.Philox(5), buffer_pos=-10**8, bit_generator=np.array(["Philox"])),
        "Philox has an inconsistent 'bit_generator': it does not name its bit generator, Philox, as text"),
    "Mersenne Twister position beyond its words": (
        lambda: changed(np.random.MT19937(1), mt19937_state(10**6)),
        "numpy.random._mt19937.MT19937 has an inconsistent 'pos': it is 1000000, not a position among 624"),
    "Mersenne Twister legacy tuple in a bit generator's state": (
        lambda: changed(np.random.MT19937(2), lambda s: (("MT19937", s[0]["state"]["key"], 625), s[1])),
        "MT19937 has an inconsistent 'pos': it is 625"),
    "Mersenne Twister legacy list in a RandomState": (
        lambda: changed(np.random.RandomState(7), lambda s: ["MT19937", s["state"]["key"], -1]),
        "RandomState has an inconsistent 'pos': it is -1"),
    "Mersenne Twister key short": (
        lambda: changed(np.random.MT19937(3), lambda s: (dict(s[0], state=dict(s[0]["state"], key=np.zeros(3))), s[1])),
        "MT19937 has an inconsistent 'key': it does not hold 624 words"),
    "seed sequence pool size beyond its pool": (
        lambda: seed_sequence(3, 10**9),
        "numpy.random.bit_generator.SeedSequence has an inconsistent 'pool_size': it is 1000000000 for a pool of 4"),
    "seed sequence pool mixed in quadratic time": (
        lambda: changed(np.random.SeedSequence(1), lambda s: s[:2] + (np.zeros(4096, np.uint32), 4096) + s[4:]),
        "SeedSequence has an inconsistent 'pool_size': it is 4096, more than the 1024 words"),
    "seed sequence entropy split in quadratic time": (
        lambda: seed_sequence(0, 1 << 400000),
        "SeedSequence has an inconsistent 'entropy': it holds an integer of 400001 bits"),
    "seed sequence spawn key split in quadratic time": (
        lambda: seed_sequence(4, (1 << 400000,)), "SeedSequence has an inconsistent 'spawn_key': it holds an integer"),
    "seed sequence entropy of a range": (
        lambda: seed_sequence(0, range(10**6)),
        "SeedSequence has an inconsistent 'entropy': it is not an integer nor a flat sequence of integers"),
    "generator maker calling another function": (
        lambda: call(__import__("numpy.random._pickle").random._pickle.__generator_ctor, ("MT19937", np.asarray)),
        "numpy.random._pickle.__generator_ctor has an inconsistent 'arguments': they are not a bit generator"),
    "bit generator maker making another class": (
        lambda: reduced(object(), __import__("numpy.random._pickle").random._pickle.__bit_generator_ctor, (pd.Index,),
                        {"bit_generator": "MT19937"}),
        "numpy.random._pickle.__bit_generator_ctor has an inconsistent 'arguments': they are not the name or class"),
    # NumPy's dtypes and masked arrays
    "scalar of a dtype of a huge element": (
        lambda: call(np._core.multiarray.scalar, (np.dtype("S1000000000"),)),
        "numpy.dtypes.BytesDType has an inconsistent 'elsize': it declares 1000000000"),
    "dtype of dates given no unit": (  # NumPy reads a unit it never set
        lambda: changed(np.dtype("M8[s]"), lambda s: s[:8]),
        "numpy.dtypes.DateTime64DType has an inconsistent 'metadata': it does not give the unit of its dates"),
    "dtype of bytes of no size": (  # NumPy takes -1 as the size of a flexible kind's element
        lambda: changed(np.dtype("S4"), lambda s: s[:5] + (-1,) + s[6:]),
        "numpy.dtypes.BytesDType has an inconsistent 'elsize': it is -1 for elements of 4 bytes"),
    "masked array over another class": (
        lambda: (lambda m: reduced(m, np.ma.core._mareconstruct, (pd.Index, np.ndarray, (0,), "b"),
                                   m.__reduce__()[2]))(np.ma.array([1, 2], mask=[0, 1])),
        "numpy.ma.core._mareconstruct has an inconsistent 'arguments': they are not (a masked array class"),
    "masked array of objects one item short": (
        lambda: changed(np.ma.array(np.array(["a", None, "c"], dtype=object), mask=[0, 1, 0]),
                        lambda s: s[:4] + (["a"],) + s[5:]),
        "numpy.ma.MaskedArray has an inconsistent 'data': it holds 1 items for the shape (3,)"),
    # pandas' indexes and arrays
    "MultiIndex code beyond its level": (
        lambda: multi_index([[0, 1, 120], [0, 1, 2]]),
        "MultiIndex has an inconsistent 'codes': position 2 holds 120, outside -1 to 2"),
    "MultiIndex codes of different lengths": (
        lambda: multi_index([[0, 1, 2, 0], [0, 1]]), "MultiIndex has an inconsistent 'codes': the codes of a level"),
    "MultiIndex sort order beyond its levels": (
        lambda: multi_index(sortorder=50), "MultiIndex has an inconsistent 'sortorder': it is 50 for 2 levels"),
    "Categorical of another dtype": (
        lambda: backed(pd.Categorical(["a", "b"]), dtype=np.dtype("int64")),
        "Categorical has an inconsistent '_dtype': it is not a CategoricalDtype"),
    "Categorical attribute that pandas never writes": (
        lambda: backed_attributes(pd.Categorical(["a", "b"]), {"_dtype": pd.CategoricalDtype(["a", "b"]), "_stuff": 1}),
        "Categorical has an inconsistent '_stuff': pandas writes no such attribute of its arrays"),
    "DatetimeArray cache of another unit": (  # pandas would take nanoseconds for attoseconds
        lambda: backed_attributes(pd.array(pd.date_range("2020", periods=3)), {"_cache": {"_creso": 13}}),
        "DatetimeArray has an inconsistent '_cache': it holds '_creso' other than its owner gives it"),
    "PeriodArray cache of another dtype": (
        lambda: backed_attributes(pd.array(pd.period_range("2020", periods=3, freq="D")),
                                  {"_cache": {"dtype": np.dtype("int64")}}),
        "PeriodArray has an inconsistent '_cache': it holds 'dtype' other than its owner gives it"),
    "DatetimeArray frequency that is no offset": (
        lambda: backed_attributes(pd.array(pd.date_range("2020", periods=3)), {"_freq": "D"}),
        "DatetimeArray has an inconsistent '_freq': it is not a date offset"),
    "DatetimeIndex from an array of years": (
        lambda: call(pd.core.indexes.datetimes._new_DatetimeIndex,
                     (pd.DatetimeIndex, {"data": np.array([1, 2], dtype="M8[Y]"), "tz": None, "freq": None})),
        "DatetimeIndex has an inconsistent 'data': its dtype is datetime64[Y]"),
    "CategoricalDtype categories that are no index": (
        lambda: changed(pd.CategoricalDtype(["a", "b"]), lambda s: dict(s, categories=["a", "b"])),
        "CategoricalDtype has an inconsistent 'categories': they are not an index"),
    "DatetimeArray of years": (
        lambda: of_years(pd.array(pd.date_range("2020", periods=3)), "M8[Y]"),
        "DatetimeArray has an inconsistent '_ndarray': its dtype is datetime64[Y]"),
    "DatetimeArray of another unit than its dtype": (
        lambda: backed(pd.array(pd.date_range("2020", periods=3)), np.dtype("M8[s]"),
                       np.array([1, 2, 3], dtype="M8[ns]")),
        "DatetimeArray has an inconsistent '_dtype': it is not the dtype of its values"),
    "DatetimeTZDtype of years": (
        lambda: changed(pd.DatetimeTZDtype("ns", "UTC"), lambda s: dict(s, unit="Y")),
        "DatetimeTZDtype has an inconsistent 'unit': it is not s, ms, us or ns"),
    "DatetimeTZDtype of a text zone": (
        lambda: changed(pd.DatetimeTZDtype("ns", "UTC"), lambda s: dict(s, tz="UTC")),
        "DatetimeTZDtype has an inconsistent 'tz': it is not a time zone"),
    "TimedeltaArray of years": (
        lambda: of_years(pd.array(pd.timedelta_range("1D", periods=3)), "m8[Y]"),
        "TimedeltaArray has an inconsistent '_ndarray': its dtype is timedelta64[Y]"),
    "PeriodArray of a NumPy dtype": (
        lambda: backed(pd.array(pd.period_range("2020", periods=3, freq="D")), dtype=np.dtype("int64")),
        "PeriodArray has an inconsistent '_dtype': it is not a PeriodDtype"),
    "StringArray of integers": (
        lambda: backed(pd.array(["a", None, "c"], dtype="string"), values=np.array([1, 2, 3])),
        "StringArray has an inconsistent '_ndarray': it does not hold objects"),
    "nullable dtype caching another NumPy dtype": (
        lambda: made(pd.Int64Dtype, {"_cache": {"numpy_dtype": np.dtype("S1000")}}),
        "Int64Dtype has an inconsistent '_cache': it holds 'numpy_dtype' other than its owner gives it"),
    "StringDtype setting pandas never writes": (
        lambda: made(pd.StringDtype, {"storage": "python", "_na_value": 5}),
        "StringDtype has an inconsistent '_na_value': pandas writes no such setting of the dtype"),
    "StringDtype of an unknown storage": (
        lambda: made(pd.StringDtype, {"storage": "elsewhere"}),
        "StringDtype has an inconsistent 'storage': it is not one of pandas' storages of text"),
    "NumpyEADtype of no dtype": (
        lambda: made(pd.core.dtypes.dtypes.NumpyEADtype, {"_dtype": "int64"}),
        "NumpyEADtype has an inconsistent '_dtype': it is not a NumPy dtype"),
    "IntervalArray of fewer right ends": (
        lambda: interval_ends(np.array([0, 1, 2]), np.array([1])),
        "IntervalArray has an inconsistent '_right': it holds the shape (1,) of ends for (3,) left ends"),
    "IntervalArray of two-dimensional ends": (
        lambda: interval_ends(np.zeros((3, 5)), np.zeros((3, 1))),
        "IntervalArray has an inconsistent '_left': it is not one-dimensional"),
    "IntervalDtype closed on no side": (
        lambda: changed(pd.IntervalDtype("int64", "right"), lambda s: dict(s, closed="sideways")),
        "IntervalDtype has an inconsistent 'closed': it is not left, right, both or neither"),
    "SparseDtype of no NumPy dtype": (
        lambda: changed(pd.SparseDtype("float64", 0.0), lambda s: dict(s, _dtype="float64")),
        "SparseDtype has an inconsistent '_dtype': it is not a NumPy dtype"),
    "SparseArray state of pandas before 0.24": (
        sparse_tuple_state, "SparseArray has an inconsistent 'state': it is not a dict"),
    "SparseArray values fewer than its positions": (
        sparse_values_short,
        "SparseArray has an inconsistent '_sparse_values': it does not hold one value per stored position"),
    "sparse block lengths adding up beyond 32 bits": (
        lambda: call(pd._libs.sparse.BlockIndex,
                     (10, np.array([1], dtype=np.int32), np.array([2**31 - 1], dtype=np.int32))),
        "BlockIndex has an inconsistent 'blengths': run 0 (start 1, length 2147483647) does not lie within the 10"),
    "IntegerArray of floats": (
        lambda: changed(pd.array([1, None, 3], dtype="Int64"), lambda s: dict(s, _data=np.zeros(3))),
        "IntegerArray has an inconsistent '_data': its dtype is float64"),
    "IntegerArray mask of another shape": (
        lambda: changed(pd.array([1, None, 3], dtype="Int64"), lambda s: dict(s, _mask=np.zeros(2, dtype=bool))),
        "IntegerArray has an inconsistent '_mask': its shape differs from the values'"),
    "timestamp of attoseconds": (
        lambda: call(pd._libs.tslibs.timestamps._unpickle_timestamp, (10**9, None, None, 13)),
        "pandas._libs.tslibs.timestamps._unpickle_timestamp has an inconsistent 'reso': it is 13, not seconds"),
    "timestamp in a text zone": (
        lambda: call(pd._libs.tslibs.timestamps._unpickle_timestamp, (10**9, None, "UTC", 10)),
        "_unpickle_timestamp has an inconsistent 'tz': it is not a time zone"),
    "timedelta of no unit": (
        lambda: call(pd._libs.tslibs.timedeltas._timedelta_unpickle, (10**9, 100)),
        "pandas._libs.tslibs.timedeltas._timedelta_unpickle has an inconsistent 'reso': it is 100"),
    "quarter offset of no month": (
        lambda: call(pd.offsets.QuarterEnd, (1, False, -100)),
        "QuarterEnd has an inconsistent 'startingMonth': it is -100, not a month"),
    "pytz zone offset beyond a day": (
        lambda: pytz_zone("Europe/Paris", 10**9, 0, "CET"),
        "pytz._p has an inconsistent 'utcoffset': it is not an offset within a day"),
    # SciPy's sparse matrices
    "sparse matrix of NaN indices": (  # NaN passes every bound SciPy checks
        lambda: sparse_matrix(sp.csr_matrix(np.eye(4)), indices=np.array([0.0, np.nan, 2.0, 3.0])),
        "scipy.sparse._csr.csr_matrix has an inconsistent 'indices': it does not hold integers"),
    "sparse matrix index beyond its columns": (
        lambda: sparse_matrix(sp.csr_array(np.eye(4)), indices=np.array([0, 10**6, 2, 3], dtype=np.int32)),
        "scipy.sparse._csr.csr_array has an inconsistent 'indices'"),
    "sparse coordinates of a huge shape": (
        lambda: sparse_matrix(sp.coo_matrix(np.eye(4)), _shape=(3 * 10**9, 4)),
        "scipy.sparse._coo.coo_matrix has an inconsistent 'shape': it declares 3000000000"),
    "sparse coordinates of NaN": (
        lambda: sparse_matrix(sp.coo_array(np.eye(4)), coords=(np.array([0.0, np.nan, 2, 3]), np.arange(4))),
        "scipy.sparse._coo.coo_array has an inconsistent 'coords': they do not hold integers"),
    "sparse diagonal beyond the matrix": (
        lambda: sparse_matrix(sp.dia_matrix((np.ones((2, 10)), [0, 3]), shape=(10, 10)),
                              offsets=np.array([0, 15], dtype=np.int32)),
        "scipy.sparse._dia.dia_matrix has an inconsistent 'offsets': position 1 holds 15, outside -9 to 9"),
    "sparse diagonal stored twice": (
        lambda: sparse_matrix(sp.dia_array((np.ones((2, 10)), [0, 3]), shape=(10, 10)),
                              offsets=np.array([0, 0], dtype=np.int32)),
        "scipy.sparse._dia.dia_array has an inconsistent 'offsets': a diagonal is stored twice"),
    "sparse blocks not filling the matrix": (
        lambda: sparse_matrix(sp.bsr_matrix(np.eye(4), blocksize=(2, 2)), _shape=(5, 5)),
        "scipy.sparse._bsr.bsr_matrix has an inconsistent 'blocksize': the shape (5, 5) is not made of blocks"),
    "sparse matrix of no stored values whose offsets run a billion ahead": (
        lambda: empty_sparse(sp.csr_matrix((4, 4)), [0, 10**9, 0, 0, 0]),
        "scipy.sparse._csr.csr_matrix has an inconsistent 'indptr': position 2 holds 0, below the 1000000000"),
    "sparse columns of no stored values whose offsets run ahead": (
        lambda: empty_sparse(sp.csc_array((4, 3)), [0, 0, 10**6, 0]),
        "scipy.sparse._csc.csc_array has an inconsistent 'indptr': position 3 holds 0, below the 1000000 before it"),
    "sparse blocks of no stored values whose offsets run ahead": (
        lambda: empty_sparse(sp.bsr_matrix((4, 4), blocksize=(2, 2)), [0, 10**9, 0]),
        "scipy.sparse._bsr.bsr_matrix has an inconsistent 'indptr': position 2 holds 0, below the 1000000000"),
    "sparse offsets of a row too few": (
        lambda: empty_sparse(sp.csr_array((4, 4)), [0, 0, 0, 0]),
        "scipy.sparse._csr.csr_array has an inconsistent 'indptr': it holds 4 offsets where 4 rows or columns need 5"),
    "sparse coordinates more than the stored values": (
        lambda: sparse_matrix(sp.coo_matrix(np.eye(3)), coords=(np.array([0, 1, 2, 2]), np.array([0, 1, 2, 0]))),
        "scipy.sparse._coo.coo_matrix has an inconsistent 'coords': they hold 4 positions for 3 stored values"),
    "sparse matrix of lists": (
        lambda: pickle.dumps(sp.lil_matrix(np.eye(3))), "global 'scipy.sparse._lil.lil_matrix'"),
    "sparse matrix of a dict": (
        lambda: pickle.dumps(sp.dok_matrix(np.eye(3))), "global 'scipy.sparse._dok.dok_matrix'"),
    # NumPy's random generators whose draws never progress
    "Mersenne Twister of an all-zero key in a RandomState": (
        lambda: changed(np.random.RandomState(1), low_bits_key),
        "numpy.random.mtrand.RandomState has an inconsistent 'key': it is the all-zero state"),
    "Mersenne Twister of an all-zero key in a Generator": (
        lambda: (lambda g: changed(g.bit_generator, zero_key, g))(np.random.Generator(np.random.MT19937(2))),
        "numpy.random._mt19937.MT19937 has an inconsistent 'key': it is the all-zero state"),
    "Mersenne Twister key of fractions": (  # NumPy truncates them to zero words
        lambda: changed(np.random.RandomState(3), lambda s: dict(s, state=dict(s["state"], key=np.full(624, 0.5)))),
        "numpy.random.mtrand.RandomState has an inconsistent 'key': it does not hold integers"),
    "PCG64 of an even increment": (
        lambda: even_increment(np.random.Generator(np.random.PCG64(4))),
        "numpy.random._pcg64.PCG64 has an inconsistent 'inc': it is not an odd integer"),
    "PCG64DXSM of an even increment": (
        lambda: even_increment(np.random.Generator(np.random.PCG64DXSM(5))),
        "numpy.random._pcg64.PCG64DXSM has an inconsistent 'inc': it is not an odd integer"),
    "PCG64 of an even increment in a RandomState": (
        lambda: changed(np.random.RandomState(np.random.PCG64(6)), lambda s: dict(s, state={"state": 0, "inc": 0})),
        "numpy.random.mtrand.RandomState has an inconsistent 'inc': it is not an odd integer"),
    # makers whose output is sized by what they are given, each call counted (what a pickle
    # holds once it may hand to any number of them)
    "array from a range": (  # the range made once, then a million items at every call
        lambda: handed_to_many(array.array, range(10**6), lambda r: ("q", r), calls=500),
        "array.array has an inconsistent 'initializer': it is not a list that the pickle holds"),
    "array from an index of a range": (
        lambda: handed_to_many(array.array, pd.RangeIndex(10**6), lambda r: ("q", r), calls=500),
        "array.array has an inconsistent 'initializer': it is not a list that the pickle holds"),
    "array from one list many times": (
        lambda: handed_to_many(array.array, [0] * LONG, lambda items: ("q", items)),
        LIST_WEIGHED),
    "array from one buffer many times": (
        lambda: handed_to_many(array._array_reconstructor, bytes(LONG), lambda b: (array.array, "b", 1, b)),
        LIST_WEIGHED),
    "bytes from one text many times": (
        lambda: handed_to_many(bytearray, "x" * LONG, lambda t: (t, "latin-1")),
        LIST_WEIGHED),
    "bytes encoded from one text many times": (
        lambda: handed_to_many(_codecs.encode, "x" * LONG, lambda t: (t, "latin1")),
        "_codecs.encode has an inconsistent 'obj': it declares"),
    "set from one list many times": (
        lambda: handed_to_many(set, [None] * LONG), LIST_WEIGHED),
    "index of one array many times": (
        lambda: handed_to_many(pd.core.indexes.base._new_Index, np.zeros(LONG, np.int8),
                               lambda a: (pd.Index, {"data": a})),
        LIST_WEIGHED),
    "scalar of one buffer many times": (
        lambda: handed_to_many(np._core.multiarray.scalar, bytes(LONG), lambda b, t=np.dtype("S%d" % LONG): (t, b)),
        LIST_WEIGHED),
    "path of one text many times": (
        lambda: call(pathlib.PurePosixPath, ("x" * LONG,) * MANY),
        "'pathlib.PurePosixPath' has an inconsistent 'arguments': " + WEIGHED),
    "array of one list nested many times": (
        lambda: call(np.asarray, ([[0.0] * 1000] * 2000,)), "'numpy.asarray' has an inconsistent 'arguments': " + WEIGHED),
    "array of texts as wide as the widest": (
        lambda: call(np.asarray, (["x" * LONG] + [""] * 3000,)), "numpy.asarray has an inconsistent 'a': it declares"),
    # numbers of more digits than Python turns into integers
    "integer of the text of 5000 digits": (  # NEWOBJ(int, ("1" * 5000,))
        lambda: b"\x80\x02cbuiltins\nint\nX\x88\x13\x00\x00" + b"1" * 5000 + b"\x85\x81.",
        "builtins.int has an inconsistent 'value': it is the text of a number of more than 4300 digits"),
    "fraction of the text of 5000 digits": (
        lambda: call(fractions.Fraction, ("1" * 5000,)),
        "fractions.Fraction has an inconsistent 'numerator': it is the text of a number of more than 4300 digits"),
    "fraction of the text of 5000 decimals": (
        lambda: call(fractions.Fraction, ("0." + "1" * 5000,)),
        "fractions.Fraction has an inconsistent 'numerator': it is the text of a number of more than 4300 digits"),
    # refusals name the module of a class's built-in method
    "time zone key outside the database": (
        lambda: call(zoneinfo.ZoneInfo._unpickle, ("../../../etc/passwd", 1)),
        "stored pipeline: zoneinfo.ZoneInfo._unpickle has an inconsistent 'arguments': making it raised ValueError"),
    # the standard library
    "decimal from a huge integer": (
        lambda: call(decimal.Decimal, (1 << 2000000,)),
        "decimal.Decimal has an inconsistent 'value': it is not the text of a number within 4300 digits"),
    "decimal expanding to a huge integer": (
        lambda: call(decimal.Decimal, ("1E+999999",)), "decimal.Decimal has an inconsistent 'value'"),
    "fraction of huge integers": (
        lambda: call(fractions.Fraction, ((1 << 2000000) + 1, 3 ** 500000)),
        "fractions.Fraction has an inconsistent 'numerator': it is not an integer within 4300 digits"),
    "bytes through another codec": (
        lambda: call(bytes, ("é" * 10, "punycode")),
        "builtins.bytes has an inconsistent 'encoding': it is not Latin-1"),
    "text through a codec": (
        lambda: STR_THROUGH_A_CODEC, "builtins.str has an inconsistent 'object': it is not a text"),
}


@pytest.fixture(scope="module")
def crafted_rows():
    return made_rows(CASES)


@pytest.fixture(scope="module")
def outcomes(crafted_rows):
    return refusal_outcomes(crafted_rows)


@pytest.mark.parametrize("case", sorted(CASES))
def test_crafted_library_state_is_refused_cleanly(case, crafted_rows, outcomes):
    if crafted_rows[case] is None:
        pytest.skip("the library is not installed")
    assert_refused_cleanly(outcomes[case], CASES[case][1])


# --- ordinary objects of the listed classes ------------------------------------------------------------


def _frame():
    return pd.DataFrame({
        "number": [1.5, np.nan, 3.0],
        "count": pd.array([1, None, 3], dtype="Int64"),
        "flag": pd.array([True, None, False], dtype="boolean"),
        "text": pd.array(["a", None, "c"], dtype="string"),
        "category": pd.Categorical(["u", "v", "u"]),
        "when": pd.date_range("2020", periods=3, freq="D"),
        "zoned": pd.date_range("2020", periods=3, freq="h", tz="Europe/Paris"),
        "delta": pd.timedelta_range("1D", periods=3),
        "period": pd.period_range("2020Q1", periods=3, freq="Q"),
        "interval": pd.arrays.IntervalArray.from_breaks([0, 1, 2, 3]),
        "sparse": pd.arrays.SparseArray([0.0, 0.0, 1.0]),
    }, index=pd.MultiIndex.from_tuples([(1, "a"), (2, "b"), (3, "c")], names=["x", "y"]))


def _dtypes_used():
    """Dtypes whose cached properties pandas has computed, as any use computes them: their
    pickles then hold the cache."""
    dtypes = [pd.Int64Dtype(), pd.UInt8Dtype(), pd.BooleanDtype(), pd.Float32Dtype(), pd.StringDtype(),
              pd.arrays.NumpyExtensionArray(np.array([1, 2])).dtype, pd.SparseDtype("float64", 0.0)]
    for dtype in dtypes:
        for name in ("numpy_dtype", "kind", "itemsize", "index_class", "is_signed_integer", "is_unsigned_integer"):
            getattr(dtype, name, None)
    return dtypes + [pd.array([1, None], dtype=dtypes[0])]


def _pytz():
    try:
        import pytz
    except ImportError:
        return None
    return [pytz.timezone("Europe/Paris"), pytz.utc, pytz.FixedOffset(60),
            pd.Timestamp("2020-06-01 12:00").tz_localize(pytz.timezone("Europe/Paris"))]


def _draws(g):
    """What pipelines draw from a generator: normal, integer and uniform draws, choices and a shuffle."""
    if isinstance(g, np.random.SeedSequence):
        return [s.generate_state(2).tolist() for s in g.spawn(2)]
    g = g if hasattr(g, "random") else np.random.Generator(g)
    integers = g.integers if hasattr(g, "integers") else g.randint
    shuffled = np.arange(10)
    g.shuffle(shuffled)
    return [g.standard_normal(3).tolist(), integers(0, 7, 5).tolist(), g.random(3).tolist(),
            g.choice(10, 4).tolist(), shuffled.tolist()]


def _drawn(g):
    """A generator part of the way through its buffers, as one kept after use is."""
    _draws(g)
    return g


def _sparsified():
    from sklearn.linear_model import LogisticRegression

    rng = np.random.default_rng(0)
    x = rng.normal(size=(60, 4))
    return [LogisticRegression().fit(x, rng.integers(0, k, 60)).sparsify() for k in (2, 3)]


# (object maker, what is compared of the object loaded by each unpickler, or None)
ORDINARY = {
    "frame of every column kind": (_frame, lambda f: f.sort_index(ascending=False).to_dict()),
    "indexes": (lambda: [pd.RangeIndex(5), pd.Index(["a", "b"]), pd.CategoricalIndex(["a", "b"]),
                         pd.date_range("2020", periods=3, freq="B"), pd.timedelta_range("1D", periods=2),
                         pd.period_range("2020", periods=2, freq="M"), pd.interval_range(0, 3),
                         pd.interval_range(pd.Timestamp("2020"), periods=2)], None),
    "arrays and dtypes": (lambda: [pd.arrays.NumpyExtensionArray(np.array([1, 2])),
                                   pd.array([1.5, None], dtype="Float64"),
                                   pd.arrays.SparseArray([0, 0, 1, 2], kind="block"), pd.CategoricalDtype(["a"], True),
                                   pd.DatetimeTZDtype("ns", "UTC"), pd.IntervalDtype("int64", "right"),
                                   pd.SparseDtype("float64", 0.0), pd.PeriodDtype("M"), pd.StringDtype()], None),
    "scalars and offsets": (lambda: [pd.Timestamp("2020-01-01", tz="UTC"), pd.Timestamp("2020").as_unit("s"),
                                     pd.Timedelta("1D"), pd.Period("2020-01", "M"), pd.Interval(0, 1), pd.NaT, pd.NA,
                                     pd.offsets.QuarterEnd(startingMonth=3), pd.offsets.BQuarterBegin(),
                                     pd.offsets.BusinessMonthEnd(), pd.offsets.SemiMonthEnd(), pd.offsets.BYearEnd(),
                                     pd.offsets.WeekOfMonth(week=1, weekday=2), pd.offsets.LastWeekOfMonth(weekday=1),
                                     pd.offsets.Week(weekday=1), pd.offsets.BusinessDay(2)], None),
    "dtypes after use": (_dtypes_used, None),
    "pytz time zones": (_pytz, lambda zones: [str(z) for z in zones]),
    "random generators": (lambda: [np.random.Generator(np.random.Philox(1)), np.random.RandomState(np.random.Philox(2)),
                                   np.random.RandomState(3), np.random.default_rng(4), np.random.MT19937(5),
                                   np.random.Generator(np.random.SFC64(6)), np.random.Generator(np.random.PCG64DXSM(7)),
                                   np.random.SeedSequence(8, spawn_key=(1, 2)),
                                   np.random.SeedSequence([1, 2**70], pool_size=8),
                                   np.random.RandomState(np.random.PCG64DXSM(9)), _drawn(np.random.RandomState(10)),
                                   _drawn(np.random.Generator(np.random.MT19937(11)))],
                          lambda gs: [_draws(g) for g in gs]),
    "sparsified linear models": (_sparsified, lambda ms: [m.predict_proba(np.eye(4)).round(12).tolist() for m in ms]),
    "partial objects": (lambda: [functools.partial(np.mean), functools.partial(qc.accuracy, 1, average=2)], None),
    "arrays and scalars of NumPy": (lambda: [np.zeros(2, dtype=[("a", "f8"), ("b", "O")]), np.array(["a", "bb"]),
                                             np.ma.array([1, 2, 3], mask=[0, 1, 0]), np.ma.masked, np.matrix([[1, 2]]),
                                             np.datetime64("2020-01-01"), np.float32(1.5), np.dtype("q").type,
                                             np.dtype("Q").type, np.clongdouble],
                                    None),
    "sparse matrices": (lambda: [sp.csr_matrix(np.eye(3)), sp.csc_array(np.eye(3)), sp.coo_matrix(np.eye(3)),
                                 sp.bsr_array(np.eye(4), blocksize=(2, 2)),
                                 sp.dia_matrix((np.ones((2, 4)), [0, -1]), shape=(4, 4))],
                        lambda ms: [(m @ np.arange(m.shape[1])).tolist() for m in ms]),
    "test result": (lambda: st.ks_2samp([1, 2, 3, 4], [2, 3, 4, 5]), lambda r: (r.statistic, r.pvalue)),
    "values of the standard library": (
        lambda: [decimal.Decimal("1.5E+3"), decimal.Decimal("-0.000125"), decimal.Decimal("NaN"),
                 fractions.Fraction(3, 7), uuid.UUID(int=5), re.compile("a+", re.I), zoneinfo.ZoneInfo("Europe/Paris"),
                 bytearray(b"xy"), collections.deque([1, 2], maxlen=5), collections.OrderedDict(a=1),
                 collections.Counter("aab"), datetime.datetime(2020, 1, 2, tzinfo=datetime.timezone.utc),
                 __import__("random").Random(3), __import__("array").array("d", [1.0, 2.0]), range(5), 1 + 2j],
        None),
}


def same(a, b):
    """Objects loaded from one pickle pickle alike; items of a list, and attributes of an
    estimator, one by one (checking a sparse matrix gives its index arrays NumPy's own dtype
    objects, which a pickle of several then shares differently)."""
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if hasattr(a, "get_params") and type(a) is type(b):
        return vars(a).keys() == vars(b).keys() and all(same(vars(a)[k], vars(b)[k]) for k in vars(a))
    return pickle.dumps(a, protocol=4) == pickle.dumps(b, protocol=4)


@pytest.mark.parametrize("protocol", [2, 5])
@pytest.mark.parametrize("case", sorted(ORDINARY))
def test_ordinary_objects_load_as_plain_unpickling_loads_them(case, protocol):
    make, use = ORDINARY[case]
    obj = make()
    if obj is None:
        pytest.skip("the library is not installed")
    data = pickle.dumps(obj, protocol=protocol)
    pickle.loads(data)  # the first load of a class settles its shared attribute table
    back, plain = models.restricted_loads(data), pickle.loads(data)
    assert same(back, plain)
    if use is not None:
        assert repr(use(back)) == repr(use(plain))


def test_ordinary_objects_load_as_a_stored_row():
    """All of them in one pipeline, stored as a row and loaded by the project look-up."""
    held = {case: make() for case, (make, _) in ORDINARY.items()}
    (row,) = run_in_worker([as_row((held, lambda o: None))[1]], "row")
    assert row == {"i": 0, "outcome": "loaded", "message": ""}
