"""Seeded mutations of pickles, to fuzz the restricted loader with changed stored rows.

A mutation of a row that `parse` read is drawn by `mutated(parsed, rng, texts)` from a
random.Random: the same row and the same generator state give the same mutation, so that a
failing one is made again from its seed. Each is one of
  - byte-level: a bit flipped, a byte changed, an integer field of an opcode (a number, a memo
    index, a length, the frame's length, the protocol) set to an edge value, an opcode (with its
    argument) deleted or duplicated;
  - structural: a memo reference (BINGET, LONG_BINGET) pointing at another memoized value, a
    short text (an attribute name, a module or class name...) renamed or replaced by another
    text of the row or of other rows, a dict item or a list or tuple item deleted, or the value
    of one replaced by a constant (what the item memoized is still made, and dropped, so that
    only the item changes).
A change of length inside a frame (protocol 4 and later) adjusts the frame's length, so that the
row is not refused for its framing alone, unless the change is to the frame itself.
"""
import bisect
import math
import pickletools
import struct
from dataclasses import dataclass, field

# the bytes of an integer field of each opcode argument that has one (a number, an index or a
# length), by the argument's kind
FIELD_WIDTHS = {"uint1": 1, "uint2": 2, "int4": 4, "uint4": 4, "uint8": 8, "string1": 1, "bytes1": 1,
                "unicodestring1": 1, "string4": 4, "bytes4": 4, "unicodestring4": 4, "bytes8": 8,
                "unicodestring8": 8, "bytearray8": 8, "long1": 1, "long4": 4}
INTEGER_OPS = {"BININT", "BININT1", "BININT2", "LONG1", "LONG4", "INT", "LONG"}
TEXT_OPS = {"SHORT_BINUNICODE", "BINUNICODE", "BINUNICODE8", "UNICODE"}
EDGES = (("0", 0), ("1", 1), ("-1", -1), ("2**7", 2**7), ("2**8-1", 2**8 - 1), ("2**15", 2**15),
         ("2**16-1", 2**16 - 1), ("2**31-1", 2**31 - 1), ("2**31", 2**31), ("2**32-1", 2**32 - 1),
         ("2**63-1", 2**63 - 1), ("2**63", 2**63), ("2**64-1", 2**64 - 1), ("-2**63", -2**63))
FLOATS = (("nan", math.nan), ("inf", math.inf), ("-inf", -math.inf), ("-0.0", -0.0), ("1e308", 1e308),
          ("2**63", 2.0**63), ("-1.0", -1.0))
CONSTANTS = (("None", None), ("True", True), ("0", 0), ("-1", -1), ("2**31-1", 2**31 - 1), ("2**63", 2**63),
             ("nan", math.nan), ("1e308", 1e308), ("''", ""), ("'x'", "x"), ("()", ()), ("[]", []), ("{}", {}))


@dataclass
class Op:
    opcode: pickletools.OpcodeInfo
    pos: int  # the offset of the opcode
    end: int  # the offset after its argument
    arg: object

    @property
    def name(self):
        return self.opcode.name

    @property
    def width(self):
        """The bytes of its integer field, or 0."""
        return FIELD_WIDTHS.get(self.opcode.arg.name, 0) if self.opcode.arg else 0


@dataclass
class Item:
    """An item of a container the pickle builds: the bytes that push it (its key and its value,
    for a dict) and the opcode that adds it alone (SETITEM, APPEND), if any, up to end."""
    start: int
    end: int
    key: object  # the key's text for a dict item (None when it is no text), else the item's position
    value: tuple  # (start, end) of the item's value
    pushed: int  # the values it pushes: 2 for a dict's item, else 1

    def shown(self):
        return "at byte %d" % self.start if self.key is None else _shown(self.key)


@dataclass
class Parsed:
    data: bytes
    ops: list
    items: list = field(default_factory=list)
    memo_stores: list = field(default_factory=list)  # (position of the op, memo index stored)
    frames: list = field(default_factory=list)  # (op, start, end of the framed bytes)
    memo_texts: dict = field(default_factory=dict)  # the texts memoized, by memo index

    def memoizes(self, start, end):
        """Whether the opcodes from offset start up to end memoize anything."""
        positions = [pos for pos, _ in self.memo_stores]
        return bisect.bisect_left(positions, start) < bisect.bisect_left(positions, end)


def parse(data):
    """The opcodes of a legitimate pickle, with the items of the containers it fills and the memo
    indexes it stores, found by running its stack: each value on it is the byte range of the
    opcodes that made it."""
    ops = [Op(opcode, pos, 0, arg) for opcode, arg, pos in pickletools.genops(data)]
    for op, after in zip(ops, ops[1:] + [None]):
        op.end = after.pos if after else len(data)
    parsed, at, stack = Parsed(data, ops), {op.pos: op for op in ops}, []
    for op in ops:
        popped, sliced = _pop(stack, [s.name for s in op.opcode.stack_before])
        start = min((p[0] for p in popped), default=op.pos)
        stack += ["mark" if s.name == "mark" else (start, op.end) for s in op.opcode.stack_after]
        _record_items(parsed, op, sliced or popped[1:], lambda key: _text(parsed, at[key[0]]))
        if op.name == "MEMOIZE" or op.name in ("PUT", "BINPUT", "LONG_BINPUT"):
            index = len(parsed.memo_stores) if op.name == "MEMOIZE" else int(op.arg)
            parsed.memo_stores.append((op.pos, index))
            if stack and stack[-1] != "mark":
                stack[-1] = (stack[-1][0], op.end)  # memoizing the value is part of it
                text = _text(parsed, at[stack[-1][0]])
                if text is not None:
                    parsed.memo_texts[index] = text
        elif op.name == "FRAME":
            parsed.frames.append((op, op.end, op.end + op.arg))
    return parsed


def _pop(stack, before):
    """(the values an opcode takes from the stack, those of them above its mark)."""
    popped, sliced = [], []
    if "mark" in before:
        while stack and stack[-1] != "mark":
            sliced.insert(0, stack.pop())
        if stack:
            stack.pop()
        before = before[:before.index("mark")]
    for _ in before:
        if stack and stack[-1] != "mark":
            popped.insert(0, stack.pop())
    return popped + sliced, sliced


def _text(parsed, op):
    """The text an opcode pushes, itself or from the memo, or None."""
    if op.name in TEXT_OPS and isinstance(op.arg, str):
        return op.arg
    return parsed.memo_texts.get(op.arg) if op.name in ("BINGET", "LONG_BINGET", "GET") else None


def _record_items(parsed, op, values, key_name):
    """Items of the container filled by op: key and value pairs of SETITEMS and SETITEM, the
    values of APPENDS, APPEND and of a mark-delimited TUPLE. An item followed by the op that
    adds it alone (SETITEM, APPEND) takes the op with it when deleted."""
    single = op.name in ("SETITEM", "APPEND")
    if op.name in ("SETITEMS", "SETITEM"):
        for key, value in zip(values[0::2], values[1::2]):
            parsed.items.append(Item(key[0], op.end if single else value[1], key_name(key), value, 2))
    elif op.name in ("APPENDS", "APPEND", "TUPLE"):
        for k, value in enumerate(values):
            parsed.items.append(Item(value[0], op.end if single else value[1], k, value, 1))


# --- encodings ---------------------------------------------------------------------------------------


def encode(value):
    """The opcodes that push a simple value (None, a bool, an int, a float, a text, an empty
    tuple, list or dict), without memoizing it."""
    if value is None:
        return b"N"
    if isinstance(value, bool):
        return b"\x88" if value else b"\x89"
    if isinstance(value, int):
        if 0 <= value < 2**8:
            return b"K" + bytes([value])
        if 0 <= value < 2**16:
            return b"M" + value.to_bytes(2, "little")
        if -2**31 <= value < 2**31:
            return b"J" + value.to_bytes(4, "little", signed=True)
        size = value.bit_length() // 8 + 1
        return b"\x8a" + bytes([size]) + value.to_bytes(size, "little", signed=True)
    if isinstance(value, float):
        return b"G" + struct.pack(">d", value)
    if isinstance(value, str):
        raw = value.encode("utf-8", "surrogatepass")
        if len(raw) < 256:
            return b"\x8c" + bytes([len(raw)]) + raw
        return b"X" + len(raw).to_bytes(4, "little") + raw
    empty = {tuple: b")", list: b"]", dict: b"}"}
    if type(value) in empty and not value:
        return empty[type(value)]
    raise TypeError("no encoding of %r" % (value,))


def memo_get(index):
    return b"h" + bytes([index]) if index < 256 else b"j" + index.to_bytes(4, "little")


# --- mutations ---------------------------------------------------------------------------------------


def bit_flip(parsed, rng):
    at, bit = rng.randrange(len(parsed.data)), rng.randrange(8)
    return "bit %d of byte %d flipped" % (bit, at), [(at, 1, bytes([parsed.data[at] ^ (1 << bit)]))]


def byte_change(parsed, rng):
    at = rng.randrange(len(parsed.data))
    new = rng.choice([rng.randrange(256), ord(rng.choice(pickletools.opcodes).code)])
    return "byte %d 0x%02x -> 0x%02x" % (at, parsed.data[at], new), [(at, 1, bytes([new]))]


def integer_field(parsed, rng):
    """An edge value in an integer field: the field's bytes (two's complement, cut to its width),
    or, for an opcode that pushes an integer, the opcode replaced by one that pushes the value."""
    ops = [op for op in parsed.ops if op.name in INTEGER_OPS or op.width or op.name == "BINFLOAT"]
    if not ops:
        return None
    op = rng.choice(ops)
    if op.name == "BINFLOAT":
        how, value = rng.choice(FLOATS)
        return "%s at %d: %r -> %s" % (op.name, op.pos, op.arg, how), [(op.pos, op.end - op.pos, encode(value))]
    how, value = rng.choice(EDGES)
    if op.name in INTEGER_OPS and (not op.width or rng.random() < 0.5):
        return "%s at %d: %r -> the integer %s" % (op.name, op.pos, op.arg, how), [
            (op.pos, op.end - op.pos, encode(value))]
    width = op.width
    raw = (value % 2**(8 * width)).to_bytes(width, "little")
    return "%s at %d: field %s -> %s (%d bytes)" % (op.name, op.pos, _shown(op.arg), how, width), [
        (op.pos + 1, width, raw)]


def _shown(arg):
    text = repr(arg)
    return text if len(text) <= 40 else text[:37] + "..."


def opcode_deleted(parsed, rng):
    op = rng.choice(parsed.ops)
    return "%s at %d deleted" % (op.name, op.pos), [(op.pos, op.end - op.pos, b"")]


def opcode_duplicated(parsed, rng):
    op = rng.choice(parsed.ops)
    return "%s at %d duplicated" % (op.name, op.pos), [(op.end, 0, parsed.data[op.pos:op.end])]


def memo_swapped(parsed, rng):
    """A memo reference changed to another memoized index: mostly one stored before it (the
    reference is then valid, to another object), else any."""
    gets = [op for op in parsed.ops if op.name in ("BINGET", "LONG_BINGET")]
    if not gets or len(parsed.memo_stores) < 2:
        return None
    op = rng.choice(gets)
    earlier = [i for pos, i in parsed.memo_stores if pos < op.pos and i != op.arg]
    others = earlier if earlier and rng.random() < 0.8 else [i for _, i in parsed.memo_stores if i != op.arg]
    if not others:
        return None
    index = rng.choice(others)
    return "%s at %d: memo %d -> %d" % (op.name, op.pos, op.arg, index), [(op.pos, op.end - op.pos, memo_get(index))]


def text_renamed(parsed, rng, texts):
    """A short text changed: a character changed, dropped or added, emptied, or replaced by
    another text of the row or of the other rows (a name of another attribute, class or module)."""
    ops = [op for op in parsed.ops if op.name in TEXT_OPS and isinstance(op.arg, str) and len(op.arg) <= 64]
    if not ops:
        return None
    op = rng.choice(ops)
    old = op.arg
    way = rng.choice(("character changed", "last character dropped", "character added", "emptied",
                      "a text of this row", "a text of another row"))
    if way == "character changed" and old:
        at = rng.randrange(len(old))
        new = old[:at] + rng.choice("_aezAZ0.") + old[at + 1:]
    elif way == "last character dropped":
        new = old[:-1]
    elif way == "character added":
        new = old + rng.choice("_x")
    elif way == "a text of this row":
        new = rng.choice([o.arg for o in ops])
    elif way == "a text of another row" and texts:
        new = rng.choice(texts)
    else:
        new = ""
    if new == old:
        new = old + "_"
    return "%s at %d: %s -> %s" % (op.name, op.pos, _shown(old), _shown(new)), [(op.pos, op.end - op.pos, encode(new))]


def dropped(parsed, start, end, pushed):
    """What replaces the opcodes from start to end, which push `pushed` values, to leave the
    stack as they found it: nothing, or, when they memoize anything, themselves and as many
    POP (the objects are made and dropped, and later memo references still find them)."""
    return parsed.data[start:end] + b"0" * pushed if parsed.memoizes(start, end) else b""


def _item(parsed, rng):
    """An item of a container, mostly one of a text key (an attribute of a state), or None."""
    named = [item for item in parsed.items if isinstance(item.key, str)]
    if named and rng.random() < 0.75:
        return rng.choice(named)
    return rng.choice(parsed.items) if parsed.items else None


def deletion(parsed, item):
    """The edits that delete a container's item: only the item is missing (see dropped)."""
    return [(item.start, item.end - item.start, dropped(parsed, item.start, item.value[1], item.pushed))]


def replacement(parsed, item, value):
    """The edits that replace the value of a container's item by a constant (see dropped)."""
    start, end = item.value
    return [(start, end - start, dropped(parsed, start, end, 1) + encode(value))]


def item_deleted(parsed, rng):
    item = _item(parsed, rng)
    if item is None:
        return None
    return "item %s (bytes %d-%d) deleted" % (item.shown(), item.start, item.end), deletion(parsed, item)


def value_replaced(parsed, rng):
    item = _item(parsed, rng)
    if item is None:
        return None
    how, value = rng.choice(CONSTANTS)
    return "value of item %s (bytes %d-%d) -> %s" % (item.shown(), *item.value, how), replacement(parsed, item, value)


BYTE_LEVEL = {"bit flip": bit_flip, "byte changed": byte_change, "integer field": integer_field,
              "opcode deleted": opcode_deleted, "opcode duplicated": opcode_duplicated}
STRUCTURAL = {"memo reference swapped": memo_swapped, "text renamed": text_renamed, "item deleted": item_deleted,
              "value replaced": value_replaced}
KINDS = tuple(BYTE_LEVEL) + tuple(STRUCTURAL)


def mutated(parsed, rng, texts=()):
    """(kind, description, mutated bytes) of a mutation of the parsed row drawn with rng; texts
    are the short texts of other rows that a text may be replaced by."""
    while True:
        kind = rng.choice(KINDS)
        draw = BYTE_LEVEL.get(kind) or STRUCTURAL[kind]
        made = draw(parsed, rng, texts) if kind == "text renamed" else draw(parsed, rng)
        if made is not None:
            how, edits = made
            return kind, how, applied(parsed, edits)


def applied(parsed, edits):
    """The row with each edit (offset, bytes replaced, new bytes) made, and the length of the
    frame that holds an edit changed with it, unless the edit reaches into the frame's opcode."""
    data = bytearray(parsed.data)
    for at, size, new in sorted(edits, key=lambda e: -e[0]):
        data[at:at + size] = new
        for frame, start, end in parsed.frames:
            if start <= at and at + size <= end and len(new) != size:
                length = int.from_bytes(data[frame.pos + 1:frame.pos + 9], "little") + len(new) - size
                data[frame.pos + 1:frame.pos + 9] = max(0, length).to_bytes(8, "little")
    return bytes(data)


def texts_of(parsed):
    """The short texts of a row: what other rows' texts may be replaced by."""
    return sorted({op.arg for op in parsed.ops if op.name in TEXT_OPS and isinstance(op.arg, str)
                   and len(op.arg) <= 64})
