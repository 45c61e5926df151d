#!/usr/bin/python3
# A model of the transfer filters, written from the command reference (docs/commands.md and
# docs/constants.md) and not from the plug-in's code, and a maker of random transfer cases with
# the answers the model gives, for the differential test of the transfer commands
# (tests/commands/zuv_transfers_random_test.cpp).
#
#   filters_model.py SEED COUNT   prints COUNT cases, one a line, as JSON
#
# The model works on the whole of a transfer at once: the bytes taken in are read in their
# character set (UTF-8 as Python's "replace" reads it, one U+FFFD a maximal ill-formed subpart;
# ISO-8859-1; Mac OS Roman), the text filters run in the order of the table, the encodings encode
# the bytes of the character set produced and the decodings give bytes of it, and the result is
# written in the character set produced (a character it lacks is "?", a lone surrogate in UTF-8
# is U+FFFD). Every unit and byte carries the end of the network bytes it was made from, so that
# the model knows which network bytes a BLOB receive keeps when its delimiter ends inside what
# they made: the last one that went into any byte up to the delimiter's end, and no byte that a
# filter only looked at.
import html.entities
import json
import random
import sys

UTF8, ROMAN, LATIN1 = 7, 100, 1005
CODECS = {UTF8: "utf-8", ROMAN: "mac_roman", LATIN1: "latin-1"}

# ---- Character sets -----------------------------------------------------------------------


def utf8_pieces(data):
    """The bytes of each character of UTF-8 data, a maximal ill-formed subpart being one."""
    pieces, at = [], 0
    while at < len(data):
        n = 1
        for length in (1, 2, 3, 4):
            try:
                if len(data[at:at + length].decode("utf-8")) == 1 and at + length <= len(data):
                    n = length
                    break
            except UnicodeDecodeError:
                pass
        else:
            n = 1
        if n == 1 and data[at] >= 0x80:
            # The longest start of a sequence that could still be valid.
            for length in (3, 2):
                if at + length <= len(data):
                    chunk = data[at:at + length]
                    try:
                        chunk.decode("utf-8")
                    except UnicodeDecodeError as e:
                        if e.reason == "unexpected end of data" and e.end == len(chunk):
                            n = length
                            break
        pieces.append(data[at:at + n])
        at += n
    return pieces


def read_bytes(data, ends, charset):
    """Units (as code units) with ends, from bytes with ends."""
    units, out_ends, at = [], [], 0
    pieces = utf8_pieces(data) if charset == UTF8 else [data[i:i + 1] for i in range(len(data))]
    for piece in pieces:
        end = max(ends[at:at + len(piece)], default=0)
        text = piece.decode(CODECS[charset], "replace")
        raw = text.encode("utf-16-le", "surrogatepass")
        for i in range(0, len(raw), 2):
            units.append(raw[i] | raw[i + 1] << 8)
            out_ends.append(end)
        at += len(piece)
    return units, out_ends


def unit_characters(units):
    """The spans of each character: a surrogate pair is one."""
    at = 0
    while at < len(units):
        pair = (0xD800 <= units[at] <= 0xDBFF and at + 1 < len(units)
                and 0xDC00 <= units[at + 1] <= 0xDFFF)
        n = 2 if pair else 1
        yield at, at + n
        at += n


def write_units(units, ends, charset):
    """Bytes with ends, from units with ends."""
    data, out_ends = bytearray(), []
    for start, stop in unit_characters(units):
        piece = units[start:stop]
        if len(piece) == 2:
            cp = 0x10000 + ((piece[0] - 0xD800) << 10) + (piece[1] - 0xDC00)
        else:
            cp = piece[0]
        if 0xD800 <= cp <= 0xDFFF:
            chars = b"\xef\xbf\xbd" if charset == UTF8 else b"?"
        else:
            chars = chr(cp).encode(CODECS[charset], "replace")
        data += chars
        out_ends += [max(ends[start:stop])] * len(chars)
    return bytes(data), out_ends


# ---- Text filters on units with ends ------------------------------------------------------

CR, LF = 13, 10


def replace_all(units, ends, what, with_):
    out, out_ends, at = [], [], 0
    while at < len(units):
        if units[at:at + len(what)] == what:
            out += with_
            out_ends += [max(ends[at:at + len(what)])] * len(with_)
            at += len(what)
        else:
            out.append(units[at])
            out_ends.append(ends[at])
            at += 1
    return out, out_ends


def entity_table():
    """Unit to text, as the reference lists them."""
    table = {34: "&quot;", 38: "&amp;", 60: "&lt;", 62: "&gt;"}
    for unit in range(160, 256):
        if unit not in (166, 178, 179, 183, 185, 188, 189, 190, 215):
            table[unit] = "&" + html.entities.codepoint2name[unit] + ";"
    table.update({8226: "*", 8482: "(TM)", 339: "oe", 338: "OE", 8364: "&euro;", 8804: "<=",
                  8805: ">=", 8220: '"', 8221: '"', 8216: "'", 8217: "'"})
    return table


ENTITIES = entity_table()
NAMED = {text: unit for unit, text in ENTITIES.items() if text.startswith("&")}
LONGEST = max(len(text) for text in NAMED)


def html_encode(units, ends, mode):
    out, out_ends = [], []
    for start, stop in unit_characters(units):
        unit = units[start]
        exempt = mode != 0 and unit in (60, 62, 34)
        if stop - start == 2:
            cp = 0x10000 + ((unit - 0xD800) << 10) + (units[start + 1] - 0xDC00)
            text = "&#%d;" % cp
        elif unit in ENTITIES and not exempt:
            text = ENTITIES[unit]
        elif unit < 128:
            text = chr(unit)
        else:
            text = "&#%d;" % unit
        out += [ord(c) for c in text]
        out_ends += [max(ends[start:stop])] * len(text)
    return out, out_ends


def numeric_reference(units, at):
    """(value, length) of "&#digits;" or "&#xhex;" at `at`, or None."""
    text = "".join(chr(u) if u < 128 else "\0" for u in units[at:at + 14])
    if not text.startswith("&#"):
        return None
    body = text[2:]
    if body[:2] in ("0x", "0X"):
        digits = ""
        for c in body[2:]:
            if c in "0123456789abcdefABCDEF" and len(digits) < 8:
                digits += c
            else:
                break
        rest = body[2 + len(digits):]
        if digits and rest[:1] == ";":
            return int(digits, 16), 2 + 2 + len(digits) + 1
        # "0x" without hex digits: a decimal "0" and no ";" after it.
    digits = ""
    for c in body:
        if c in "0123456789" and len(digits) < 10:
            digits += c
        else:
            break
    if digits and body[len(digits):len(digits) + 1] == ";":
        return int(digits), 2 + len(digits) + 1
    return None


def html_decode(units, ends):
    # Numeric references first.
    mid, mid_ends, at = [], [], 0
    while at < len(units):
        ref = numeric_reference(units, at) if units[at] == 38 else None
        if ref and 1 <= ref[0] <= 0x10FFFF:
            value, length = ref
            end = max(ends[at:at + length])
            if value <= 0xFFFF:
                mid.append(value)
                mid_ends.append(end)
            else:
                value -= 0x10000
                mid += [0xD800 + (value >> 10), 0xDC00 + (value & 0x3FF)]
                mid_ends += [end, end]
            at += length
        else:
            mid.append(units[at])
            mid_ends.append(ends[at])
            at += 1
    # Then the named entities, left to right.
    out, out_ends, at = [], [], 0
    while at < len(mid):
        found = None
        if mid[at] == 38:
            for end in range(at + 1, min(len(mid), at + LONGEST)):
                if mid[end] == 38:
                    break
                if mid[end] == ord(";"):
                    text = "".join(chr(u) if u < 0x110000 else "" for u in mid[at:end + 1])
                    if text in NAMED:
                        found = (NAMED[text], end + 1 - at)
                    break
        if found:
            out.append(found[0])
            out_ends.append(max(mid_ends[at:at + found[1]]))
            at += found[1]
        else:
            out.append(mid[at])
            out_ends.append(mid_ends[at])
            at += 1
    return out, out_ends


B64 = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def base64_encode(data, ends):
    out, out_ends = [], []
    for at in range(0, len(data), 3):
        group = data[at:at + 3]
        bits = int.from_bytes(group + b"\0" * (3 - len(group)), "big")
        letters = [B64[(bits >> shift) & 63] for shift in (18, 12, 6, 0)][:len(group) + 1]
        out += letters
        out_ends += [max(ends[at:at + 3])] * len(letters)
    return out, out_ends


def base64_decode(units, ends):
    data, data_ends, group, group_ends = bytearray(), [], [], []

    def flush():
        if len(group) > 1:
            bits = 0
            for value in group + [0] * (4 - len(group)):
                bits = bits << 6 | value
            data.extend(bits.to_bytes(3, "big")[:len(group) - 1])
            data_ends.extend([max(group_ends)] * (len(group) - 1))
        group.clear()
        group_ends.clear()

    for unit, end in zip(units, ends):
        if unit == ord("="):
            break
        if unit < 128 and chr(unit).encode() in [bytes([c]) for c in B64]:
            group.append(B64.index(unit))
            group_ends.append(end)
            if len(group) == 4:
                flush()
    flush()
    return bytes(data), data_ends


HEX = "0123456789abcdefABCDEF"


def is_hex(unit):
    return unit < 128 and chr(unit) in HEX


ZERO = -3  # "=00": it stays as written, alone, as an escape whose digits are not hexadecimal


def escape_at(units, at):
    """The byte of the escape "=XY" at `at`, None when none stands there, -1 or -2 when its
    first or second digit is not hexadecimal, ZERO for "=00"."""
    if at + 2 >= len(units) or units[at] != ord("="):
        return None
    if not is_hex(units[at + 1]):
        return -1
    if not is_hex(units[at + 2]):
        return -2
    value = int(chr(units[at + 1]) + chr(units[at + 2]), 16)
    return value if value != 0 else ZERO


def utf8_run_decode(units, ends):
    """The "=" escapes of quoted-printable decoded as the URL decoder of the reference does."""
    out, out_ends, at = [], [], 0
    while at < len(units):
        if units[at] != ord("=") or at + 2 >= len(units):
            out.append(units[at])
            out_ends.append(ends[at])
            at += 1
            continue
        byte = escape_at(units, at)
        if byte == -1:
            out += units[at:at + 2]
            out_ends += ends[at:at + 2]
            at += 2
            continue
        if byte in (-2, ZERO):
            out += units[at:at + 3]
            out_ends += ends[at:at + 3]
            at += 3
            continue
        if byte < 0x80:
            out.append(byte)
            out_ends.append(max(ends[at:at + 3]))
            at += 3
            continue
        run, stop = [byte], at + 3
        while stop + 2 < len(units) and units[stop] == ord("="):
            nxt = escape_at(units, stop)
            # An escape that writes no byte of 1 to 255 stays as written, alone, and ends the run.
            if nxt in (-1, -2, ZERO):
                break
            if 0x80 <= nxt <= 0xBF and len(run) < 4:
                run.append(nxt)
                stop += 3
            else:
                break
        char = decode_run(bytes(run))
        if char is None:
            out += units[at:stop]
            out_ends += ends[at:stop]
        else:
            out += char
            out_ends += [max(ends[at:stop])] * len(char)
        at = stop
    return out, out_ends


def decode_run(run):
    """The units of the one UTF-8 character a run starts with, if its bytes make it whole."""
    lead = run[0]
    n = 2 if 0xC2 <= lead <= 0xDF else 3 if 0xE0 <= lead <= 0xEF else 4 if 0xF0 <= lead <= 0xF4 else 0
    if n == 0 or len(run) < n:
        return None
    try:
        text = run[:n].decode("utf-8")
    except UnicodeDecodeError:
        return None
    raw = text.encode("utf-16-le", "surrogatepass")
    return [raw[i] | raw[i + 1] << 8 for i in range(0, len(raw), 2)]


def byte_escape_decode(units, ends, charset):
    table = bytes(range(256)).decode(CODECS[charset], "replace")
    out, out_ends, at = [], [], 0
    while at < len(units):
        if units[at] == ord("=") and at + 2 < len(units) and is_hex(units[at + 1]) and is_hex(
                units[at + 2]):
            out.append(ord(table[int(chr(units[at + 1]) + chr(units[at + 2]), 16)]))
            out_ends.append(max(ends[at:at + 3]))
            at += 3
        else:
            out.append(units[at])
            out_ends.append(ends[at])
            at += 1
    return out, out_ends


def quoted_encode(data, ends):
    out, out_ends, column = [], [], 0
    for i, c in enumerate(data):
        nxt = data[i + 1] if i + 1 < len(data) else -1
        literal = (c in (9, 32) and nxt != CR) or c in (LF, CR) or (33 <= c <= 126 and c != 61)
        if literal:
            if nxt != CR and column == 75:
                out += [ord("="), CR, LF]
                out_ends += [0, 0, 0]
                column = 0
            out.append(c)
            out_ends.append(ends[i])
            column += 1
        else:
            if column >= 73:
                out += [ord("="), CR, LF]
                out_ends += [0, 0, 0]
                column = 0
            out += [ord(x) for x in "=%02X" % c]
            out_ends += [ends[i]] * 3
            column += 3
    return out, out_ends


def filter_units(units, ends, bits, charset):
    """The text filters in their order; `charset`: the bytes the encodings and decodings use."""
    line = bits & 0xC
    if line == 0x4:
        units, ends = replace_all(units, ends, [CR], [CR, LF])
    elif line == 0x8:
        units, ends = replace_all(units, ends, [CR, LF], [CR])
    if bits & 0x50 and not bits & 0x20:
        units, ends = html_encode(units, ends, 0 if bits & 0x10 else 1)
    if bits & 0x70 == 0x20:
        units, ends = html_decode(units, ends)
    if bits & 0x180 == 0x80:
        data, data_ends = write_units(units, ends, charset)
        units, ends = base64_encode(data, data_ends)
    elif bits & 0x180 == 0x100:
        data, data_ends = base64_decode(units, ends)
        units, ends = read_bytes(data, data_ends, charset)
    if bits & 0x600 == 0x400:
        units, ends = replace_all(units, ends, [ord("="), CR, LF], [])
        units, ends = replace_all(units, ends, [ord("="), CR], [])
        if charset == UTF8:
            units, ends = utf8_run_decode(units, ends)
        else:
            units, ends = byte_escape_decode(units, ends, charset)
    elif bits & 0x600 == 0x200:
        data, data_ends = write_units(units, ends, charset)
        units, ends = quoted_encode(data, data_ends)
    return units, ends


# ---- Transfers ----------------------------------------------------------------------------


def file_charsets(filter_):
    def pick(b1005, butf8, b100):
        return LATIN1 if filter_ & b1005 else UTF8 if filter_ & butf8 else ROMAN if filter_ & b100 else 0

    source = pick(0x2, 0x1000, 0x4000)
    target = pick(0x1, 0x800, 0x2000)
    return source or target, target or source, filter_ & 0x7FC


def convert(filter_, data):
    """What a file or BLOB transfer produces for the whole of `data`, and each byte's end."""
    source, target, bits = file_charsets(filter_)
    ends = list(range(1, len(data) + 1))
    if bits == 0 and source == target:
        return bytes(data), ends
    if source == 0:
        return None, None  # text bits without a character set: -7
    units, unit_ends = read_bytes(data, ends, source)
    units, unit_ends = filter_units(units, unit_ends, bits, target)
    return write_units(units, unit_ends, target)


def text_charset(filter_, direction):
    """The character set a text command's filter names for a direction, and its text bits."""
    if filter_ == 0:
        return UTF8, 0
    rows = [(0x1, LATIN1, 0), (0x2, LATIN1, 1), (0x800, UTF8, 0), (0x1000, UTF8, 1),
            (0x2000, ROMAN, 0), (0x4000, ROMAN, 1)]
    found = 0
    for mask, charset, side in rows:
        if filter_ & mask:
            if side != direction:
                return 0, filter_
            filter_ &= ~mask
            if found:
                return 0, filter_
            found = charset
    return found, filter_


def units_of(text):
    raw = text.encode("utf-16-le", "surrogatepass")
    return [raw[i] | raw[i + 1] << 8 for i in range(0, len(raw), 2)]


def text_send(text_units, filter_):
    charset, bits = text_charset(filter_, 0)
    if charset == 0:
        return None
    units, ends = filter_units(text_units, [0] * len(text_units), bits, UTF8)
    return write_units(units, ends, charset)[0]


def first_character_cut(data, limit, source):
    """The bytes a limit takes: a UTF-8 character that the limit cuts, as far as the bytes up to
    the limit tell, stays whole in the stream."""
    if limit > len(data):
        return len(data)  # the peer's end ends the receive, every byte taken
    taken = limit
    if source != UTF8 or taken == 0:
        return taken
    last = utf8_pieces(data[:taken])[-1]
    try:
        last.decode("utf-8")
    except UnicodeDecodeError as e:
        if e.reason == "unexpected end of data":
            return taken - len(last)
    return taken


def utf8_trail_count(lead):
    """The bytes that follow a lead byte in its character; 0 for a byte that begins none."""
    if 0xC2 <= lead <= 0xDF:
        return 1
    if 0xE0 <= lead <= 0xEF:
        return 2
    if 0xF0 <= lead <= 0xF4:
        return 3
    return 0


def blob_first_cut(data, limit, source):
    """The bytes a BLOB or file receive's limit takes: never a piece of the first character it
    takes, which comes in whole, a byte that cannot go on it ending it."""
    taken = first_character_cut(data, limit, source)
    if source == UTF8 and taken == 0 and data:
        return len(utf8_pieces(data)[0])
    return taken


def text_first_cut(data, limit, source):
    """The bytes a text receive's limit takes: a limit that ends inside the first character moves
    to that character's end, as its lead byte counts it, whatever the bytes there are."""
    taken = first_character_cut(data, limit, source)
    if source == UTF8 and taken == 0 and data:
        return first_character_cut(data, 1 + utf8_trail_count(data[0]), source)
    return taken


def blob_receive(wire, filter_, flags, limit, delimiter_units):
    """The BLOB and the bytes left in the stream, or None for a code."""
    source, target, bits = file_charsets(filter_)
    if bits and source == 0:
        return None
    dcharset = target or ROMAN
    delimiter, _ = write_units(delimiter_units, [0] * len(delimiter_units), dcharset)
    taken_length = blob_first_cut(wire, limit, source) if limit > 0 else len(wire)
    taken = wire[:taken_length]
    produced, ends = convert(filter_, taken)
    at = produced.find(delimiter) if delimiter else -1
    if at < 0:
        return produced, wire[taken_length:]
    end = at + len(delimiter)
    keep = max(ends[:end], default=0)
    blob = produced[:at] if flags & 0x8 else produced[:end]
    return blob, wire[keep:]


def text_receive(wire, filter_, flags, limit, delimiter_units):
    charset, bits = text_charset(filter_, 1)
    if charset == 0:
        return None
    delimiter, _ = write_units(delimiter_units, [0] * len(delimiter_units), charset)
    taken_length = text_first_cut(wire, limit, charset) if limit > 0 else len(wire)
    taken = wire[:taken_length]
    at = taken.find(delimiter) if delimiter else -1
    if at >= 0:
        keep = at if flags & 0x2 else at + len(delimiter)
        rest = wire[keep:]
        taken = taken[:keep]
    else:
        rest = wire[taken_length:]
    units, _ = read_bytes(taken, [0] * len(taken), charset)
    units, _ = filter_units(units, [0] * len(units), bits, UTF8)
    return units, len(taken), rest


# ---- Random cases -------------------------------------------------------------------------

PIECES = ["a", "b", "Z", "0", "1", " ", "\t", "\r", "\n", "\r\n", "\0", "=", "&", ";", "<", ">",
          '"', "#", "+", "/", "%", "é", "ß", "ÿ", "€", "—", "“", "™", "中", "\ufffd", "😀", "𝄞",
          "\U0010FFFF", "&amp;", "&lt;", "&eacute;", "&#233;", "&#x41;", "&#0x41;", "&#128512;",
          "&#0;", "&euro;", "&nbsp;", "&bogus;", "=41", "=C3=A9", "=E2=82=AC", "=F0=9F=98=80",
          "=\r\n", "=\r", "=3D", "=e9", "=zz", "=4", "=00", "YWJj", "ZS0x", "TWFu", "TQ==", "w6k",
          "\xa0", "\x7f", "\x01"]


def random_text(rng):
    return "".join(rng.choice(PIECES) for _ in range(rng.randint(0, 14)))


def random_wire(rng):
    kind = rng.random()
    if kind < 0.5:
        data = random_text(rng).encode(rng.choice(["utf-8", "utf-8", "latin-1", "mac_roman"]),
                                       "replace")
    elif kind < 0.8:
        data = bytes(rng.choice([0, 13, 10, 32, 61, 38, 0x41, 0x80, 0xC3, 0xA9, 0xE2, 0xF0, 0x9F,
                                 0xFF, 0xBF]) for _ in range(rng.randint(0, 20)))
    else:
        data = random_text(rng).encode("utf-8") + bytes(rng.randrange(256) for _ in range(4))
    return data


TEXT_BITS = [0, 0x4, 0x8, 0xC, 0x10, 0x20, 0x40, 0x50, 0x30, 0x80, 0x100, 0x180, 0x200, 0x400,
             0x600, 0x84, 0x88, 0x104, 0x108, 0x90, 0xA0, 0x120, 0x204, 0x220, 0x408, 0x210, 0x480,
             0x300, 0xD0, 0x2A0, 0x1FC]
CHARSET_BITS = [0, 0x1, 0x2, 0x800, 0x1000, 0x2000, 0x4000, 0x1001, 0x1800, 0x2002, 0x4800,
                0x1002, 0x3, 0x1802, 0x6000, 0x4001, 0x2800]


def pieces_of(rng, data):
    if not data or rng.random() < 0.3:
        return [data.hex()]
    cuts = sorted(rng.sample(range(1, len(data) + 1), min(len(data), rng.randint(1, 4))))
    out, at = [], 0
    for cut in cuts:
        out.append(data[at:cut].hex())
        at = cut
    if at < len(data):
        out.append(data[at:].hex())
    return [p for p in out if p]


def hex_units(units):
    return "".join("%04x" % u for u in units)


def answer(rng, case, wire, flags, limit, delimiter, got, field):
    """A receive's case: what the peer sends and, from `got` (code, what the receive makes,
    bytes left in the stream; None for -7), what the receive answers."""
    case.update(wire=pieces_of(rng, wire), flags=flags, limit=limit,
                delimiter=hex_units(delimiter))
    code, made, rest = got if got is not None else (-7, "", wire)
    case.update({"code": code, field: made, "rest": rest.hex()})


def make_case(rng):
    kind = rng.choice(["send_text", "receive_text", "send_blob", "receive_blob", "receive_blob",
                       "send_file", "receive_file"])
    filter_ = rng.choice(CHARSET_BITS) | rng.choice(TEXT_BITS)
    case = {"kind": kind, "filter": filter_}
    if kind == "send_text":
        units = units_of(random_text(rng))
        if rng.random() < 0.1:
            units.insert(rng.randint(0, len(units)), 0xD800 + rng.randrange(0x800))
        case["text"] = hex_units(units)
        sent = text_send(units, filter_)
        case["code"] = -7 if sent is None else 0
        case["sent"] = "" if sent is None else sent.hex()
    elif kind == "receive_text":
        wire = random_wire(rng)
        flags = rng.choice([0, 0x2, 0x4, 0x6])
        # A text receive without limit ends at its first bytes: the limit 1000 takes them all.
        limit = rng.choice([1000, 1000, rng.randint(1, 24)])
        delimiter = units_of(rng.choice(["", "", "\r\n", "=", "&", "a", "é", "\0", "X"]))
        got = text_receive(wire, filter_, flags, limit, delimiter)
        answer(rng, case, wire, flags, limit, delimiter, got and (got[1], hex_units(got[0]), got[2]),
               "text")
    elif kind == "send_blob":
        data = random_wire(rng)
        produced, _ = convert(filter_, data)
        case.update(blob=data.hex(), code=-7 if produced is None and data else 0,
                    sent="" if produced is None else produced.hex())
    elif kind == "receive_blob":
        wire = random_wire(rng)
        flags = rng.choice([0, 0x8])
        limit = rng.choice([0, 0, rng.randint(1, 24)])
        text = rng.choice(["", "X", "=", "\r", "\r\n", "&", ";", "é", "A", "0", "3D", "WI", "xMj",
                           "=\r\n", "&amp;", "Y"])
        delimiter = units_of(text)
        source, target, _ = file_charsets(filter_)
        charset = target or ROMAN
        if text and text.encode(CODECS[charset], "replace").decode(CODECS[charset]) != text:
            delimiter = units_of("X")  # one its character set holds exactly
        got = blob_receive(wire, filter_, flags, limit, delimiter)
        answer(rng, case, wire, flags, limit, delimiter, got and (len(got[0]), got[0].hex(), got[1]),
               "blob")
    elif kind == "send_file":
        data = random_wire(rng)
        produced, _ = convert(filter_, data)
        case.update(file=data.hex(), chunk=rng.choice([0, 1, 2, 3, 5, 8, 64]),
                    code=-7 if produced is None and data else 0,
                    sent="" if produced is None else produced.hex())
    else:
        wire = random_wire(rng)
        produced, _ = convert(filter_, wire)
        case.update(wire=pieces_of(rng, wire), code=-7 if produced is None else 0,
                    file="" if produced is None else produced.hex())
    return case


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    for _ in range(count):
        print(json.dumps(make_case(rng)))


if __name__ == "__main__":
    main()
