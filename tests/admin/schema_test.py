#!/usr/bin/python3
"""The JSON Schema of the definition file against vmkiln's own decoder.

Documents are read as a YAML 1.2 language server reads them (the core schema, as vmkiln's reader
resolves plain scalars), validated with Debian's python3-jsonschema, and handed to vmkiln through
the test program definition_probe, which runs the loader and builds QEMU's argument list.

Usage: schema_test.py SOURCE_DIR DEFINITION_PROBE
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import jsonschema
import yaml

SOURCE = Path(sys.argv.pop(1)).resolve()
PROBE = sys.argv.pop(1)
SCHEMA_PATH = SOURCE / "schema" / "vmkiln.schema.json"


class CoreLoader(yaml.SafeLoader):
    """YAML 1.2 core schema: `yes`, `on`, `y` are texts, 0o17 and 0x1F integers."""


CoreLoader.yaml_implicit_resolvers = {}
for tag, pattern, first in [
    ("bool", r"^(?:true|True|TRUE|false|False|FALSE)$", "tTfF"),
    ("int", r"^(?:[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)$", "-+0123456789"),
    ("float", r"^(?:[-+]?(?:\.[0-9]+|[0-9]+(?:\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?"
              r"|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))$", "-+0123456789."),
    ("null", r"^(?:~|null|Null|NULL|)$", ["~", "n", "N", ""]),
]:
    CoreLoader.add_implicit_resolver("tag:yaml.org,2002:" + tag, re.compile(pattern), list(first))


def construct_int(loader, node):
    v = loader.construct_scalar(node)
    return int(v, 0) if v.startswith(("0x", "0o")) else int(v, 10)


CoreLoader.add_constructor("tag:yaml.org,2002:int", construct_int)


def load_yaml(text):
    def keys_as_text(v):
        if isinstance(v, dict):
            return {str(k): keys_as_text(x) for k, x in v.items()}
        if isinstance(v, list):
            return [keys_as_text(x) for x in v]
        return v
    return keys_as_text(yaml.load(text, Loader=CoreLoader))


SCHEMA = json.loads(SCHEMA_PATH.read_text(encoding="utf-8"))
VALIDATOR = jsonschema.Draft202012Validator(SCHEMA)


def schema_errors(doc):
    return [f"{'/'.join(map(str, e.absolute_path)) or '(top)'}: {e.message}"
            for e in VALIDATOR.iter_errors(doc)]


def vmkiln_verdicts(texts):
    """What vmkiln says of each document text: "ok" or "error: ..."."""
    with tempfile.TemporaryDirectory() as d:
        files = []
        for i, text in enumerate(texts):
            f = Path(d) / f"guest{i}.yml"
            f.write_text(text, encoding="utf-8")
            files.append(str(f))
        out = subprocess.run([PROBE, "check", *files], check=True, capture_output=True, text=True).stdout
    verdicts = out.splitlines()
    assert len(verdicts) == len(texts), out
    return verdicts


def resolve(p):
    while "$ref" in p and p["$ref"].startswith("#/$defs/"):
        name = p["$ref"][len("#/$defs/"):]
        yield name
        p = SCHEMA["$defs"][name]


def kind(p):
    """The kind of a property: text, integer, boolean, text-list, text-map, record or record-list."""
    names = list(resolve(p))
    if names:
        return names[0] if names[0] in ("text", "integer", "boolean", "text-list", "text-map") else "record"
    if "items" in p:
        return "record-list"
    raise AssertionError(f"property of no known kind: {p}")


def record_of(p):
    target = SCHEMA["$defs"][list(resolve(p["items"] if "items" in p else p))[-1]]
    assert "properties" in target, p
    return target


def schema_keys(record=SCHEMA, prefix=""):
    """path -> property schema, for every key at every depth, in the decoder's path notation."""
    keys = {}
    for key, p in record["properties"].items():
        path = prefix + key
        keys[path] = p
        k = kind(p)
        if k == "record":
            keys.update(schema_keys(record_of(p), path + "."))
        elif k == "record-list":
            keys.update(schema_keys(record_of(p), path + "[]."))
    return keys


# The decoder's type names for each kind of schema property.
DECODER_TYPE = {"text": r"string", "integer": r"int64", "boolean": r"bool", "text-list": r"\[\]string",
                "text-map": r"map\[string\]string", "record": r"vm\.\w+", "record-list": r"\[\]vm\.\w+"}


def sample(p):
    """A value vmkiln takes for the property, giving every key below it too."""
    k = kind(p)
    if k == "record":
        return {key: sample(q) for key, q in record_of(p)["properties"].items()}
    if k == "record-list":
        return [{key: sample(q) for key, q in record_of(p)["properties"].items()}]
    if k == "text-list":
        return p.get("examples", [["x"]])[0]
    if k == "text-map":
        return {"order": "c"}
    for source in ("examples", "enum"):
        for v in p.get(source, []):
            if v not in (None, ""):
                return v
    return {"text": "x", "integer": 1, "boolean": True}[k] if "default" not in p else p["default"]


BASE = """\
drives:
  - file: a.qcow2
nics:
  - tap: {bridge: br0, mac-address: "52:54:00:12:34:56"}
"""

# Documents vmkiln takes, in the forms its reader is lenient about: the schema takes them too.
ACCEPTED = [
    ("empty values keep defaults", BASE + "machine-type:\ncpus: ~\nenable-kvm:\ncloud-init:\nboot:\n"),
    ("YAML 1.1 booleans", BASE + "enable-kvm: no\n"),
    ("y and N", BASE.replace("file: a.qcow2", "{file: a.qcow2, snapshot: y, backup: N}")),
    ("on and Off", BASE + "  - tap: {bridge: br1, mac-address: 0200.5e10.0001}\n"
     "    network: {dnsmasq-skip: on}\nenable-kvm: Off\n"),
    ("a number is text", BASE.replace("file: a.qcow2", "{file: 7, format: 2}")
     + "ram: 2048\nrun-as: 1000\nsystem-target: 1.5\n"),
    ("a boolean is text", BASE + "machine-type: true\nboot: {menu: false, order: 1}\n"),
    ("hexadecimal and octal", BASE + "cpus: 0x2\nqmp-timeout: 0o17\nbackup-timeout: -1\n"),
    ("fractional RAM", BASE + "ram: 1.5G\n"),
    ("null list entries are skipped", BASE.replace("drives:\n", "drives:\n  - ~\n")
     + "additional-args: [~, -S]\n"),
    ("the empty record", BASE + "cloud-init: {}\n"),
    ("empty backup-config needs no url", BASE + "backup-config: ''\n"),
    ("quoted YAML 1.1 word", BASE + 'enable-kvm: "yes"\n'),
]

# Documents vmkiln refuses: the schema refuses them as well.
REFUSED = [
    ("unknown key", BASE + "colour: red\n"),
    ("unknown drive key", BASE.replace("file: a.qcow2", "{file: a.qcow2, size: 10}")),
    ("unknown route key", BASE + "    network: {routes: [{to: default, gateway: 192.0.2.1}]}\n"),
    ("list where a map", BASE + "boot: [order, c]\n"),
    ("map where a list", "drives: {file: a.qcow2}\n" + BASE.split("\n", 2)[2]),
    ("map where text", BASE + "ram: {size: 2G}\n"),
    ("list where text", BASE + "run-as: [nobody]\n"),
    ("list in a text map", BASE + "boot: {order: [c, d]}\n"),
    ("text where a record", BASE + "cloud-init: yes\n"),
    ("text where a list entry record", BASE.replace("  - file: a.qcow2", "  - a.qcow2")),
    ("text where an integer", BASE + "cpus: two\n"),
    ("quoted integer", BASE + 'cpus: "2"\n'),
    ("fraction where an integer", BASE + "qmp-timeout: 1.5\n"),
    ("bad boolean", BASE + "enable-kvm: maybe\n"),
    ("quoted true", BASE + 'enable-kvm: "true"\n'),
    ("integer where a boolean", BASE.replace("file: a.qcow2", "{file: a.qcow2, snapshot: 1}")),
    ("backups without a ping url", BASE + "backup-config: backup.conf\nbackup-dir: /b\n"),
    ("backups without a directory", BASE + "backup-config: backup.conf\nhealthchecks-ping-url: http://h/k\n"),
    ("unknown interface", BASE.replace("file: a.qcow2", "{file: a.qcow2, interface: usb}")),
    ("unknown media", BASE.replace("file: a.qcow2", "{file: a.qcow2, media: tape}")),
    ("unknown cache mode", BASE.replace("file: a.qcow2", "{file: a.qcow2, cache: always}")),
    ("upper-case format", BASE.replace("file: a.qcow2", "{file: a.qcow2, format: QCOW2}")),
    ("RAM in terabytes", BASE + "ram: 2T\n"),
    ("negative RAM", BASE + "ram: -1\n"),
    ("no drive", BASE.split("\n", 2)[2]),
    ("no NIC", BASE.split("nics:")[0]),
    ("drive without file", BASE.replace("file: a.qcow2", "{format: raw}")),
    ("NIC without tap", BASE + "  - network: {}\n"),
    ("tap without bridge", BASE + "  - tap: {mac-address: '52:54:00:12:34:57'}\n"),
    ("MAC address of 5 octets", BASE + "  - tap: {bridge: br0, mac-address: '52:54:00:12:34'}\n"),
    ("tap without MAC address", BASE + "  - tap: {bridge: br0}\n"),
]


class Schema(unittest.TestCase):
    def test_schema_is_draft_2020_12(self):
        self.assertEqual(SCHEMA["$schema"], "https://json-schema.org/draft/2020-12/schema")
        jsonschema.Draft202012Validator.check_schema(SCHEMA)

    def test_examples_name_the_schema_and_validate(self):
        examples = sorted((SOURCE / "examples").glob("*.yml"))
        self.assertTrue(examples)
        texts = [e.read_text(encoding="utf-8") for e in examples]
        for e, text, verdict in zip(examples, texts, vmkiln_verdicts(texts)):
            with self.subTest(example=e.name):
                rel = os.path.relpath(SCHEMA_PATH, e.parent)
                self.assertEqual(text.split("\n", 1)[0], f"# yaml-language-server: $schema={rel}")
                self.assertEqual(schema_errors(load_yaml(text)), [])
                self.assertEqual(verdict, "ok")

    def test_keys_types_defaults_and_values_are_the_decoders(self):
        out = subprocess.run([PROBE, "keys"], check=True, capture_output=True, text=True).stdout
        decoder = {}
        for line in out.splitlines():
            path, typ, fallback, values = (line.split(" ", 3) + ["", ""])[:4]
            decoder[path] = (typ, fallback, values.split("|") if values else [])
        schema = schema_keys()
        self.assertEqual(sorted(set(decoder) - set(schema)), [], "keys vmkiln takes that the schema lacks")
        self.assertEqual(sorted(set(schema) - set(decoder)), [], "schema keys vmkiln does not take")
        for path, p in schema.items():
            typ, fallback, values = decoder[path]
            with self.subTest(key=path):
                self.assertRegex(typ, "^" + DECODER_TYPE[kind(p)] + "$")
                if typ in ("string", "int64", "bool"):
                    want = {"int64": int, "bool": lambda v: v == "true"}.get(typ, str)(fallback)
                    # A key without a default in the schema is one whose default is the empty
                    # text, zero or false: nothing to document.
                    self.assertEqual(json.dumps(p.get("default", want if fallback in ("", "0", "false") else None)),
                                     json.dumps(want))
                enum = [v for v in p.get("enum", []) if v not in (None, "")]
                self.assertEqual(enum, values, "the values vmkiln takes")

    def test_a_definition_with_every_key_is_taken_by_both(self):
        doc = {key: sample(p) for key, p in SCHEMA["properties"].items()}
        self.assertEqual(schema_errors(doc), [])
        text = yaml.safe_dump(doc, sort_keys=False)
        self.assertEqual(set(schema_keys()) - set(paths_of(load_yaml(text))), set())
        self.assertEqual(vmkiln_verdicts([text]), ["ok"])

    def test_accepted_alike(self):
        for (name, text), verdict in zip(ACCEPTED, vmkiln_verdicts([t for _, t in ACCEPTED])):
            with self.subTest(name):
                self.assertEqual(verdict, "ok", text)
                self.assertEqual(schema_errors(load_yaml(text)), [], text)

    def test_refused_alike(self):
        for (name, text), verdict in zip(REFUSED, vmkiln_verdicts([t for _, t in REFUSED])):
            with self.subTest(name):
                self.assertTrue(verdict.startswith("error: "), f"vmkiln took:\n{text}")
                self.assertNotEqual(schema_errors(load_yaml(text)), [], f"the schema took:\n{text}")


def paths_of(doc, prefix=""):
    out = []
    if isinstance(doc, dict):
        for k, v in doc.items():
            out.append(prefix + k)
            if k != "boot":
                out += paths_of(v, prefix + k + ".")
    elif isinstance(doc, list):
        for v in doc:
            out += paths_of(v, prefix[:-1] + "[].")
    return out


if __name__ == "__main__":
    unittest.main()
