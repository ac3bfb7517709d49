#!/usr/bin/env python3
"""Writes the data model file of qv_cpe from the data model table.

usage: gen_datamodel.py TABLE OUTPUT

The table (datamodel.table) holds one row per object or parameter:
    PATH TYPE ACCESS [attribute ...]
split like a shell line (quotes keep blanks). See the table's head for the
attributes. The output is the agent's data model file: a header line, then
one line per row with the fields ended by ';':

    0 name, 1 type, 2 access, 3 pattern flag, 4 (unused), 5 validator,
    6 validator rule, 7 confidential, 8-11 handlers, 12 notification,
    13 no notification, 14 need reboot, 15 data flags, 16 value,
    17 hardware rule, 18 OEM rule

An object line carries the object's full path with its final '.'; a
parameter line carries the parameter's own name and joins the object line
above it. The table is checked on the way: every parameter lies under the
object row above it, every object under an object written before it, and
no field holds ';' or a line end or passes the reader's limits.
"""

import re
import shlex
import sys

LINE_MAX = 1023
FIELD_MAX = 511

HEADER = ("name;type;access;pattern_flag;;validator;validator_rule;confidential;"
          "handler1;handler2;handler3;handler4;notification;no_notification;"
          "need_reboot;data_flags;value;hardware_rule;oem_rule;")

TYPES = {"object", "string", "unsignedInt", "int", "boolean", "dateTime", "base64"}
ACCESS = {"r": "", "w": "w", "s": "s"}
VALIDATORS = {"StringValidator", "ASCIIValidator", "UrlValidator", "IntValidator",
              "UIntValidator", "IpValidator", "Tr69BooleanValidator", "MacValidator",
              "StringEnumValidator"}
FLAGS = {"STREAM", "ACTIVENOTIF", "ARRAY", "WRITABLE", "INSTANCE", "CONFIDENTIAL",
         "PARAMETER", "AUTONOTIF"}
NOTIFY = {"no", "passive", "active"}
VALUED = {"get", "set", "exists", "inumber", "add", "delete", "count", "validator", "rule",
          "flag", "notify", "value", "dataflags", "hw", "oem"}
BARE = {"confidential", "nonotif", "reboot"}
PARAMETER_ONLY = {"get", "set", "validator", "rule", "confidential"}
OBJECT_ONLY = {"exists", "inumber", "add", "delete", "count"}
SEQ = re.compile(r"^seq\((\d+),(\d+)\)$")


class TableError(Exception):
    pass


def expand_value(value):
    """seq(first,count) -> "first!first+1!...!"; any other text unchanged."""
    m = SEQ.match(value)
    if not m:
        return value
    first, count = int(m.group(1)), int(m.group(2))
    return "".join("%d!" % (first + i) for i in range(count))


def parse_row(words):
    if len(words) < 3:
        raise TableError("a row needs PATH TYPE ACCESS")
    path, typ, access = words[:3]
    if typ not in TYPES:
        raise TableError("unknown type %r" % typ)
    if access not in ACCESS:
        raise TableError("unknown access %r" % access)
    attrs = {}
    for word in words[3:]:
        key, eq, value = word.partition("=")
        if eq:
            if key not in VALUED:
                raise TableError("unknown attribute %r" % key)
            attrs[key] = value
        elif word in BARE:
            attrs[word] = True
        else:
            raise TableError("unknown attribute %r" % word)
    is_object = typ == "object"
    if is_object != path.endswith("."):
        raise TableError("an object's path ends in '.', a parameter's does not")
    for key in attrs:
        if is_object and key in PARAMETER_ONLY:
            raise TableError("%r is for parameters" % key)
        if not is_object and key in OBJECT_ONLY:
            raise TableError("%r is for objects" % key)
    if "validator" in attrs and attrs["validator"] not in VALIDATORS:
        raise TableError("unknown validator %r" % attrs["validator"])
    if ("validator" in attrs or "rule" in attrs) and access != "w":
        raise TableError("validators are read on writable rows only")
    if "rule" in attrs and "validator" not in attrs:
        raise TableError("a rule without a validator")
    if "flag" in attrs and attrs["flag"] not in FLAGS:
        raise TableError("unknown flag %r" % attrs["flag"])
    if "notify" in attrs and attrs["notify"] not in NOTIFY:
        raise TableError("unknown notification %r" % attrs["notify"])
    table = path.endswith("{i}.")
    if is_object and table and access != "r" and "count" in attrs:
        raise TableError("a writable table takes handlers, not a count")
    if is_object and (not table or access == "r") and set(attrs) & {"exists", "inumber", "add", "delete"}:
        raise TableError("only a writable table takes table handlers")
    return path, typ, access, attrs


def fields_of(path, typ, access, attrs, name):
    f = [""] * 19
    f[0] = name
    f[1] = typ
    f[2] = ACCESS[access]
    if "flag" in attrs:
        f[3] = "CWMP_PATTERN_" + attrs["flag"]
    f[5] = attrs.get("validator", "")
    f[6] = attrs.get("rule", "")
    f[7] = "true" if attrs.get("confidential") else ""
    if typ == "object":
        if path.endswith("{i}.") and access != "r":
            f[8:12] = [attrs.get(k, "") for k in ("exists", "inumber", "add", "delete")]
        else:
            f[8] = attrs.get("count", "")
    else:
        f[8] = attrs.get("get", "")
        f[9] = attrs.get("set", "")
    f[12] = attrs.get("notify", "")
    f[13] = "T" if attrs.get("nonotif") else ""
    f[14] = "T" if attrs.get("reboot") else ""
    value = expand_value(attrs.get("value", ""))
    f[16] = value
    if "dataflags" in attrs:
        f[15] = attrs["dataflags"]
    elif value:
        f[15] = "2"
    f[17] = attrs.get("hw", "")
    f[18] = attrs.get("oem", "")
    return f


def generate(rows):
    """rows: (line number, words). Returns the output lines."""
    out = [HEADER]
    objects = set()
    current = None
    for number, words in rows:
        try:
            path, typ, access, attrs = parse_row(words)
            if typ == "object":
                base = path[:-1]
                if base.endswith(".{i}"):
                    base = base[:-4]
                parent = base.rsplit(".", 1)[0] + "." if "." in base else None
                if parent is not None and parent not in objects:
                    raise TableError("parent %s not declared before" % parent)
                if path in objects:
                    raise TableError("object declared twice")
                objects.add(path)
                current = path
                name = path
            else:
                if current is None:
                    raise TableError("a parameter before any object")
                head, _, name = path.rpartition(".")
                if head + "." != current:
                    raise TableError("parameter not under the object row above it (%s)" % current)
            fields = fields_of(path, typ, access, attrs, name)
            for text in fields:
                if ";" in text or "\n" in text or "\r" in text:
                    raise TableError("a field holds ';' or a line end")
                if len(text) > FIELD_MAX:
                    raise TableError("a field is longer than %d characters" % FIELD_MAX)
            line = "".join(text + ";" for text in fields)
            if len(line) > LINE_MAX:
                raise TableError("the line is longer than %d characters" % LINE_MAX)
            out.append(line)
        except TableError as e:
            raise TableError("line %d: %s" % (number, e))
    return out


def read_table(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            text = raw.strip()
            if not text or text.startswith("#"):
                continue
            rows.append((number, shlex.split(text)))
    return rows


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: gen_datamodel.py TABLE OUTPUT\n")
        return 2
    try:
        lines = generate(read_table(argv[1]))
    except (TableError, ValueError) as e:
        sys.stderr.write("%s: %s\n" % (argv[1], e))
        return 1
    with open(argv[2], "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
