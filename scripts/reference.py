#!/usr/bin/python3
"""Renders docs/reference.yml, the one source of vmkiln's reference tables.

  reference.py update            rewrites README.md's tables and schema/vmkiln.schema.json
  reference.py check             exit status 1 and a diff when either differs from the source
  reference.py man IN OUT VERSION DATE
                                 a man page from its template man/NAME.in: a line "@table ID@"
                                 becomes that table, @VERSION@ and @DATE@ are replaced
  reference.py help OUT          the C++ header of vmkiln --help's option and signal lines
"""

import difflib
import json
import re
import sys
import textwrap
from pathlib import Path

import yaml

ROOT = Path(__file__).resolve().parent.parent
SOURCE = ROOT / "docs" / "reference.yml"
README = ROOT / "README.md"
SCHEMA = ROOT / "schema" / "vmkiln.schema.json"

SCALAR_TYPES = {"text": "text", "integer": "integer", "boolean": "boolean",
                "[text]": "list of texts", "{text}": "map of texts"}

# The YAML 1.1 spellings of booleans that vmkiln takes besides true and false.
BOOLEAN_WORDS = ["y", "Y", "yes", "Yes", "YES", "on", "On", "ON",
                 "n", "N", "no", "No", "NO", "off", "Off", "OFF"]


def load():
    with open(SOURCE, encoding="utf-8") as f:
        return yaml.safe_load(f)


def list_of(t):
    """The record name of a "[record]" type, else None."""
    m = re.fullmatch(r"\[([a-z-]+)\]", t)
    return m.group(1) if m and m.group(1) != "text" else None


# Rows: (key, type, default, meaning), text with `code` spans.

def type_text(ref, t):
    if t in SCALAR_TYPES:
        return SCALAR_TYPES[t]
    rec = list_of(t)
    if rec:
        return "list of " + ref["records"][rec]["title"] + "s"
    return ref["records"][t]["title"]


def default_text(k):
    if k.get("required"):
        return "required"
    if "default" not in k:
        return ""
    d = k["default"]
    return "`" + (str(d).lower() if isinstance(d, bool) else str(d)) + "`"


def meaning_text(k):
    if "values" not in k:
        return k["meaning"]
    return k["meaning"] + ": " + ", ".join(f"`{v}`" for v in k["values"])


def record_rows(ref, rid, prefix=""):
    rec = ref["records"][rid]
    rows = []
    for k in rec["keys"]:
        path = prefix + k["key"]
        rows.append((f"`{path}`", type_text(ref, k["type"]), default_text(k), meaning_text(k)))
        if rec.get("flatten") or prefix:
            t = k["type"]
            if t in ref["records"]:
                rows += record_rows(ref, t, path + ".")
            elif list_of(t):
                rows += record_rows(ref, list_of(t), path + "[].")
    return rows


TABLES = {
    "keys": ("key", "type", "default", "meaning"),
    "drive": ("key", "type", "default", "meaning"),
    "nic": ("key", "type", "default", "meaning"),
    "cloud-init": ("key", "type", "default", "meaning"),
    "options": ("command", "effect"),
    "signals": ("signal", "effect"),
    "states": ("state", "meaning"),
    "events": ("event", "effect"),
    "resources": ("key", "meaning"),
    "exit-status": ("status", "meaning"),
    "environment": ("variable", "meaning"),
    "files": ("path", "meaning"),
}


def state_text(s):
    """A state's meaning, with what --status shows and what the service manager is sent."""
    sent = [f"`{s['first']}` (the first time)"] if "first" in s else []
    if "status" in s:
        sent.append(f"`STATUS={s['status']}`")
    text = s["meaning"] + f"; shown as `{s['shown']}`"
    if sent:
        text += "; the service manager is sent " + " then ".join(sent)
    return text


def table_rows(ref, tid):
    if tid == "keys":
        return record_rows(ref, "definition")
    if tid in ("drive", "nic", "cloud-init"):
        return record_rows(ref, tid)
    if tid == "options":
        return [(o["synopsis"], o["meaning"]) for o in ref["options"]]
    if tid == "signals":
        return [(s["signal"], s["effect"]) for s in ref["signals"]]
    if tid == "states":
        return [(s["state"], state_text(s)) for s in ref["states"]]
    if tid == "events":
        return [(e["event"], e["effect"]) for e in ref["events"]]
    if tid == "resources":
        return [(f"`{r['key']}`", r["meaning"] + "; an entry is " + r["entry"]) for r in ref["resources"]]
    if tid == "exit-status":
        return [(s["status"], s["meaning"]) for s in ref["exit-status"]]
    if tid == "environment":
        return [(f"`{e['name']}`", e["meaning"]) for e in ref["environment"]]
    if tid == "files":
        return [(f"`{f['path']}`", f["meaning"]) for f in ref["files"]]
    raise SystemExit(f"reference: no table {tid!r}")


# The README.

def markdown_table(ref, tid):
    head = TABLES[tid]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for row in table_rows(ref, tid):
        lines.append("| " + " | ".join(c.replace("|", "\\|") for c in row) + " |")
    return "\n".join(lines)


MARKER = re.compile(r"(<!-- reference: ([a-z-]+) -->\n)(.*?)(<!-- reference end -->)", re.S)


def render_readme(ref, text):
    seen = set()

    def repl(m):
        seen.add(m.group(2))
        return m.group(1) + markdown_table(ref, m.group(2)) + "\n" + m.group(4)

    out = MARKER.sub(repl, text)
    missing = set(TABLES) - seen
    if missing:
        raise SystemExit("reference: README.md lacks the tables " + ", ".join(sorted(missing)))
    return out


# The man pages.

def roff_escape(s):
    return s.replace("\\", "\\e")


def roff_inline(s):
    """Text with `code` spans as roff: code in bold, its hyphens as minus signs."""
    parts = re.split(r"`([^`]*)`", s)
    out = []
    for i, p in enumerate(parts):
        p = roff_escape(p)
        out.append("\\fB" + p.replace("-", "\\-") + "\\fR" if i % 2 else p)
    line = "".join(out)
    return "\\&" + line if line.startswith((".", "'")) else line


def man_table(ref, tid):
    lines = []
    for row in table_rows(ref, tid):
        lines.append(".TP")
        if len(row) == 4:
            key, typ, dflt, meaning = row
            tag = roff_inline(key) + " (" + typ
            tag += ", " + roff_inline(dflt) if dflt == "required" else ""
            tag += "; default " + roff_inline(dflt) if dflt and dflt != "required" else ""
            lines += [tag + ")", roff_inline(meaning[0].upper() + meaning[1:]) + "."]
        else:
            first, meaning = row
            if not first.startswith("`"):
                first = f"`{first}`"
            text = meaning[0].upper() + meaning[1:]
            lines += [roff_inline(first), roff_inline(text if text.endswith(".") else text + ".")]
    return "\n".join(lines)


def roff_wrap(lines):
    """Text lines of filled text broken at spaces into lines of at most 80 bytes."""
    out = []
    filled = True
    for line in lines:
        if line.startswith((".nf", ".EX")):
            filled = False
        elif line.startswith((".fi", ".EE")):
            filled = True
        if not filled or line.startswith((".", "'")) or len(line.encode()) <= 80:
            out.append(line)
            continue
        for piece in textwrap.wrap(line, 80, break_long_words=False, break_on_hyphens=False):
            out.append("\\&" + piece if piece.startswith((".", "'")) else piece)
    return out


def render_man(ref, template, version, date):
    out = []
    for line in template.splitlines():
        m = re.fullmatch(r"@table ([a-z-]+)@", line)
        if m:
            out += man_table(ref, m.group(1)).split("\n")
        else:
            out.append(line.replace("@VERSION@", version).replace("@DATE@", date))
    return "\n".join(roff_wrap(out)) + "\n"


# The JSON Schema.

def kind_schema(t):
    if t in ("text", "integer", "boolean"):
        return {"$ref": f"#/$defs/{t}"}
    if t == "[text]":
        return {"$ref": "#/$defs/text-list"}
    if t == "{text}":
        return {"$ref": "#/$defs/text-map"}
    rec = list_of(t)
    if rec:
        return {"type": ["array", "null"], "items": {"$ref": f"#/$defs/{rec}"}}
    return {"$ref": f"#/$defs/{t}"}


def plain(s):
    return s[0].upper() + s[1:] + "."


def property_schema(k):
    t = k["type"]
    p = {"description": plain(k["meaning"])}
    p.update(kind_schema(t))
    if "default" in k:
        p["default"] = k["default"]
    if "values" in k:
        p["enum"] = [None, ""] + k["values"]
    if "pattern" in k:
        # A pattern applies to strings only: a number or a boolean, which vmkiln takes as the text
        # written, is allowed only when that text can match.
        p["pattern"] = k["pattern"]
        types = ["string"]
        if re.fullmatch(k["pattern"], "true"):
            types.append("boolean")
        if re.fullmatch(k["pattern"], "1.5"):
            types.append("number")
        elif re.fullmatch(k["pattern"], "1"):
            types.append("integer")
        p["type"] = types + ["null"]
        if len(types) > 1 and not re.fullmatch(k["pattern"], "-1"):
            p["minimum"] = 0
    if "examples" in k:
        p["examples"] = k["examples"]
    if k.get("required"):
        if t == "text":
            p["not"] = {"enum": [None, ""]}
        elif list_of(t):
            p["type"] = "array"
            p["minItems"] = 1
        else:
            p["not"] = {"type": "null"}
    return p


def record_schema(rec):
    s = {"title": rec["title"]}
    if "description" in rec:
        s["description"] = rec["description"]
    s["type"] = ["object", "null"]
    s["properties"] = {k["key"]: property_schema(k) for k in rec["keys"]}
    s["additionalProperties"] = False
    required = [k["key"] for k in rec["keys"] if k.get("required")]
    if required:
        s["required"] = required
    def required_keys(k):
        r = k["requires"]
        return r if isinstance(r, list) else [r]

    rules = [{"if": {"required": [k["key"]], "properties": {k["key"]: {"not": {"enum": [None, ""]}}}},
              "then": {"required": required_keys(k),
                       "properties": {r: {"not": {"enum": [None, ""]}} for r in required_keys(k)}}}
             for k in rec["keys"] if "requires" in k]
    if len(rules) == 1:
        s.update(rules[0])
    elif rules:
        s["allOf"] = rules
    return s


def render_schema(ref):
    top = record_schema(ref["records"]["definition"])
    top["type"] = "object"
    schema = {"$schema": "https://json-schema.org/draft/2020-12/schema",
              "$comment": "Generated from docs/reference.yml by scripts/reference.py; do not edit."}
    schema.update(top)
    defs = {
        "text": {"description": "Any scalar; a number or a boolean is taken as the text written. "
                                "No value keeps the default.",
                 "type": ["string", "number", "boolean", "null"]},
        "integer": {"description": "A whole number (decimal, 0x hexadecimal or 0o octal). "
                                   "No value keeps the default.",
                    "type": ["integer", "null"]},
        "boolean": {"description": "true or false; also yes/no, on/off, y/n. No value keeps the default.",
                    "anyOf": [{"type": ["boolean", "null"]}, {"enum": BOOLEAN_WORDS}]},
        "text-list": {"description": "A list of texts; no value is an empty list.",
                      "type": ["array", "null"], "items": {"$ref": "#/$defs/text"}},
        "text-map": {"description": "A mapping of texts; no value is an empty mapping.",
                     "type": ["object", "null"], "additionalProperties": {"$ref": "#/$defs/text"}},
    }
    for rid, rec in ref["records"].items():
        if rid != "definition":
            defs[rid] = record_schema(rec)
    schema["$defs"] = defs
    return json.dumps(schema, indent=2, ensure_ascii=False) + "\n"


# vmkiln --help.

HELP_WIDTH = 100


def help_block(rows, column):
    """Lines "  NAME  TEXT", TEXT starting at `column` and wrapped to HELP_WIDTH."""
    out = []
    for name, text in rows:
        lead = ("  " + name).ljust(column)
        if len(lead) > column:
            lead = "  " + name + "  "
        wrapped = textwrap.wrap(text, HELP_WIDTH - len(lead), break_long_words=False, break_on_hyphens=False)
        out.append(lead + wrapped[0])
        out += [" " * len(lead) + w for w in wrapped[1:]]
    return "\n".join(out) + "\n"


def cxx_string(text):
    return json.dumps(text, ensure_ascii=True)


def render_help(ref):
    options = [tuple(o["help"]) for o in ref["options"] if "help" in o]
    signals = [(s["signal"], s["help"]) for s in ref["signals"]]
    column = max(len(n) for n, _ in signals) + 4
    return "\n".join([
        "// Generated by scripts/reference.py from docs/reference.yml: the lines of vmkiln --help that",
        "// list its options and the signals it takes.",
        "#pragma once",
        "",
        "#include <string_view>",
        "",
        "namespace vmkiln::cli {",
        "",
        "inline constexpr std::string_view kHelpOptions = " + cxx_string(help_block(options, 16)) + ";",
        "inline constexpr std::string_view kHelpSignals = " + cxx_string(help_block(signals, column)) + ";",
        "",
        "}  // namespace vmkiln::cli",
        "",
    ])


def generated(ref):
    return {README: render_readme(ref, README.read_text(encoding="utf-8")), SCHEMA: render_schema(ref)}


def main(argv):
    cmd = argv[1] if len(argv) > 1 else ""
    if cmd == "update" and len(argv) == 2:
        for path, text in generated(load()).items():
            path.parent.mkdir(exist_ok=True)
            if not path.exists() or path.read_text(encoding="utf-8") != text:
                path.write_text(text, encoding="utf-8")
        return 0
    if cmd == "check" and len(argv) == 2:
        status = 0
        for path, text in generated(load()).items():
            old = path.read_text(encoding="utf-8") if path.exists() else ""
            if old != text:
                rel = path.relative_to(ROOT)
                sys.stdout.writelines(difflib.unified_diff(
                    old.splitlines(True), text.splitlines(True), f"{rel} (committed)",
                    f"{rel} (from docs/reference.yml)"))
                status = 1
        if status:
            print("run scripts/reference.py update and commit the result")
        return status
    if cmd == "help" and len(argv) == 3:
        Path(argv[2]).write_text(render_help(load()), encoding="utf-8")
        return 0
    if cmd == "man" and len(argv) == 6:
        template = Path(argv[2]).read_text(encoding="utf-8")
        Path(argv[3]).write_text(render_man(load(), template, argv[4], argv[5]), encoding="utf-8")
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
