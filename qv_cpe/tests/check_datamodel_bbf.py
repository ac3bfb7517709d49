#!/usr/bin/env python3
"""Checks the shipped data model file against the Broadband Forum definitions.

usage: check_datamodel_bbf.py DATAMODEL BBF_DIR

Every object and parameter the file declares must exist in the standard
model with the same type and writability: the device part in TR-106
Device:1.2, the voice part (below Device.Services.) in TR-104 VoiceService
1.0 or 1.1. Rows with access "s" count as read-only. Excepted: vendor rows
(a component beginning with "X_") and the rows that come from later data
model versions (listed in EXCEPTED). Exits 77 (skipped) when BBF_DIR is
missing.
"""

import os
import re
import sys
import xml.etree.ElementTree as ET

EXCEPTED = {
    "Device.DownloadDiagnostics.AvailableInterfaceValue",
    "Device.UploadDiagnostics.AvailableInterfaceValue",
    "Device.ManagementServer.CWMPRetryMinimumWaitInterval",
    "Device.ManagementServer.CWMPRetryIntervalMultiplier",
    "Device.DeviceInfo.MemoryStatus.",
    "Device.DeviceInfo.MemoryStatus.Total",
    "Device.DeviceInfo.MemoryStatus.Free",
}

SKIP = 77


def local(tag):
    return re.sub(r"^\{.*\}", "", tag)


def data_types(bbf_dir):
    """Named data type -> its base syntax ("string", "unsignedInt", ...)."""
    root = ET.parse(os.path.join(bbf_dir, "tr-106-types.xml")).getroot()
    direct, based = {}, {}
    for node in root:
        if local(node.tag) != "dataType":
            continue
        name = node.get("name")
        if node.get("base"):
            based[name] = node.get("base")
        for child in node:
            tag = local(child.tag)
            if tag in ("string", "unsignedInt", "int", "boolean", "dateTime", "base64", "hexBinary",
                       "unsignedLong", "long", "list"):
                direct[name] = "string" if tag == "list" else tag
            elif tag == "dataType" and child.get("ref"):
                based.setdefault(name, child.get("ref"))

    def resolve(name, depth=0):
        if name in direct:
            return direct[name]
        if name in based and depth < 10:
            return resolve(based[name], depth + 1)
        return "string"

    return {name: resolve(name) for name in set(direct) | set(based)}


def syntax_type(parameter, types):
    for syntax in parameter:
        if local(syntax.tag) != "syntax":
            continue
        for child in syntax:
            tag = local(child.tag)
            if tag == "default":
                continue
            if tag == "list":
                return "string"
            if tag == "dataType":
                return types.get(child.get("ref"), "string")
            return tag
    return None


def load_model(path, prefix, types):
    """Full path -> (kind, type, writable) of every object and parameter."""
    root = ET.parse(path).getroot()
    model = [m for m in root if local(m.tag) == "model"][0]
    out = {}
    for node in model:
        tag = local(node.tag)
        if tag == "object":
            name = prefix + node.get("name")
            out[name] = ("object", None, node.get("access") == "readWrite")
            for p in node:
                if local(p.tag) == "parameter":
                    out[name + p.get("name")] = ("parameter", syntax_type(p, types), p.get("access") == "readWrite")
        elif tag == "parameter":
            out[prefix + node.get("name")] = ("parameter", syntax_type(node, types), node.get("access") == "readWrite")
    return out


def shipped_rows(path):
    """(full path, kind, type, writable) of every data line."""
    rows = []
    current = None
    header = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not header and line[:1] in ("n", "N"):
                header = True
                continue
            fields = line.split(";")[:-1]
            if not fields or not fields[0]:
                continue
            fields += [""] * (20 - len(fields))
            name, typ, access = fields[0], fields[1], fields[2].lower()
            writable = access == "w"
            if typ.lower() == "object":
                current = name if name.endswith(".") else name + "."
                rows.append((current, "object", None, writable))
            elif current:
                rows.append((current + name, "parameter", typ, writable))
    return rows


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: check_datamodel_bbf.py DATAMODEL BBF_DIR\n")
        return 2
    datamodel, bbf = argv[1], argv[2]
    if not os.path.isdir(bbf):
        print("skipped: no Broadband Forum definitions at %s" % bbf)
        return SKIP
    types = data_types(bbf)
    device = load_model(os.path.join(bbf, "tr-106-1-2-0-full.xml"), "", types)
    voice = {}
    for name in ("tr-104-1-0-0-full.xml", "tr-104-1-1-0-full.xml"):
        voice.update(load_model(os.path.join(bbf, name), "Device.Services.", types))
    errors = []
    checked = 0
    for path, kind, typ, writable in shipped_rows(datamodel):
        if path in EXCEPTED or any(part.startswith("X_") for part in path.split(".")):
            continue
        standard = voice if path.startswith("Device.Services.") and path != "Device.Services." else device
        if path not in standard:
            errors.append("%s: not in the standard model" % path)
            continue
        s_kind, s_type, s_writable = standard[path]
        checked += 1
        if s_kind != kind:
            errors.append("%s: a %s in the standard model" % (path, s_kind))
        elif kind == "parameter" and s_type != typ:
            errors.append("%s: type %s, standard %s" % (path, typ, s_type))
        if s_writable != writable:
            errors.append("%s: %s, standard %s" % (path, "writable" if writable else "read-only",
                                                   "writable" if s_writable else "read-only"))
    for e in errors:
        print(e)
    print("%d rows checked, %d errors" % (checked, len(errors)))
    return 1 if errors or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
