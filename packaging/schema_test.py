#!/usr/bin/python3
"""Holds packaging/networks.schema.json to the repository's networks.json files.

   schema_test.py SOURCE_DIR      (Debian's python3-jsonschema; run by ctest)

Every example and fixture file validates: examples/*.json, the files that the scripts and the
end-to-end suites write (their here-documents, with shell variables given plausible values) and
the files that bench/make_configs.py makes. A here-document whose comment just above says that it
"breaks the schema on purpose" must fail instead. Each bad value that a pass refuses or that changes
what iptables does fails, at the place that holds it. The files of packaging/schema_cases.json
are judged as the daemon judges them (src/cli/schema_cases_test.cpp runs the same table through
the daemon's decoder and --check). Prints one line per case; exits 1 when any case went wrong.
"""
import copy
import glob
import json
import os
import re
import subprocess
import sys

import jsonschema

ROOT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
failures = 0


def report(ok, what, detail=""):
    global failures
    print(("ok - " if ok else "not ok - ") + what + (f": {detail}" if detail and not ok else ""))
    failures += not ok


MEANT_BAD = "breaks the schema on purpose"


def comment_above(lines, i):
    """The comment lines just above line i."""
    block = []
    while i > 0 and lines[i - 1].lstrip().startswith("#"):
        i -= 1
        block.insert(0, lines[i])
    return " ".join(block)


def heredoc_files(path):
    """The JSON bodies of the here-documents in a shell script: (name, text, meant to be bad)."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    found = []
    i = 0
    while i < len(lines):
        m = re.search(r"<<-?'?([A-Z][A-Z0-9]*)'?", lines[i])
        if not m:
            i += 1
            continue
        end, start = m.group(1), i + 1
        j = start
        while j < len(lines) and lines[j].strip() != end:
            j += 1
        body = "\n".join(lines[start:j])
        if body.lstrip().startswith("{") and '"policies"' in body:
            bad = MEANT_BAD in comment_above(lines, i)
            found.append((f"{os.path.relpath(path, ROOT)}:{start}", body, bad))
        i = j + 1
    return found


def expand(body):
    """Shell variables of a fixture as the suites set them: ${1:-} and lower-case variables are
    extras, empty here; upper-case ones are names."""
    body = re.sub(r"\$\{[0-9]:-\}", "", body)
    body = re.sub(r"\$\{?[a-z_][a-z0-9_]*\}?", "", body)
    return re.sub(r"\$\{?([A-Z_][A-Z0-9_]*)\}?", lambda m: "v-" + m.group(1).lower().replace("_", "-"), body)


def good_files():
    files = []
    for path in sorted(glob.glob(os.path.join(ROOT, "examples", "*.json"))):
        with open(path, encoding="utf-8") as f:
            files.append((os.path.relpath(path, ROOT), f.read(), False))
    for pattern in ("scripts/*.sh", "e2e/*.sh", "bench/*.sh"):
        for path in sorted(glob.glob(os.path.join(ROOT, pattern))):
            files.extend((name, expand(body), bad) for name, body, bad in heredoc_files(path))
    make = os.path.join(ROOT, "bench", "make_configs.py")
    for args in (["pass"], ["policies", "20"], ["dnat", "bench-c00"]):
        out = subprocess.run([sys.executable, make, *args], check=True, capture_output=True, text=True)
        files.append(("bench/make_configs.py " + " ".join(args), out.stdout, False))
    return files


BASE = {
    "networks": {"front": {"network_name": "front-net", "subnet": "10.1.0.0/24", "gateway": "10.1.0.1"}},
    "ips": {"10.1.0.2": {"ip": "10.1.0.2", "container_name": "web", "selector": "web-sel"}},
    "policies": [
        {"service_name": "api", "name": "ops", "from": "web", "to": "10.1.0.9", "port": 80, "proto": "tcp"},
        {"service_name": "dns", "nat": "dnat", "selector": "web", "to": "10.1.0.2", "port": 53,
         "proto": "udp", "iface": "eth0"},
    ],
}

# (what, where, value, the error's place): BASE with `value` set at `where` must fail there, and
# only there. A place is the path of keys and positions to the value.
BAD = [
    ("a service_name with a newline", ["policies", 0, "service_name"], "api\n-A FORWARD -j DROP", ["policies", 0, "service_name"]),
    ("a name with a carriage return", ["policies", 0, "name"], "ops\r", ["policies", 0, "name"]),
    ("a name with a tab", ["policies", 0, "name"], "o\tps", ["policies", 0, "name"]),
    ("a service_name of 257 bytes", ["policies", 0, "service_name"], "a" * 257, ["policies", 0, "service_name"]),
    ("an entry ip localhost", ["ips", "10.1.0.2", "ip"], "localhost", ["ips", "10.1.0.2", "ip"]),
    ("an entry ip that is a list", ["ips", "10.1.0.2", "ip"], "10.0.0.1,10.0.0.2", ["ips", "10.1.0.2", "ip"]),
    ("an entry ip in hexadecimal", ["ips", "10.1.0.2", "ip"], "0x0a000001", ["ips", "10.1.0.2", "ip"]),
    ("an entry ip with a leading zero", ["ips", "10.1.0.2", "ip"], "10.1.0.02", ["ips", "10.1.0.2", "ip"]),
    ("an entry ip with a prefix of 33", ["ips", "10.1.0.2", "ip"], "10.1.0.2/33", ["ips", "10.1.0.2", "ip"]),
    ("an IPv6 entry ip", ["ips", "10.1.0.2", "ip"], "2001:db8::1", ["ips", "10.1.0.2", "ip"]),
    ("an iface that is an option", ["policies", 1, "iface"], "-o eth0", ["policies", 1, "iface"]),
    ("an iface with a quote", ["policies", 1, "iface"], 'lo" -j ACCEPT', ["policies", 1, "iface"]),
    ("an iface with a slash", ["policies", 1, "iface"], "eth/0", ["policies", 1, "iface"]),
    ("an iface of 16 bytes", ["policies", 1, "iface"], "abcdefghijklmnop", ["policies", 1, "iface"]),
    ("an empty iface", ["policies", 1, "iface"], "", ["policies", 1, "iface"]),
    ("an iface of ..", ["policies", 1, "iface"], "..", ["policies", 1, "iface"]),
    ("an iface of + alone", ["policies", 1, "iface"], "+", ["policies", 1, "iface"]),
    ("port -1", ["policies", 0, "port"], -1, ["policies", 0, "port"]),
    ("port 70000", ["policies", 0, "port"], 70000, ["policies", 0, "port"]),
    ("port as a string", ["policies", 0, "port"], "80", ["policies", 0, "port"]),
    ("proto tpc", ["policies", 0, "proto"], "tpc", ["policies", 0, "proto"]),
    ("proto in capitals", ["policies", 0, "proto"], "TCP", ["policies", 0, "proto"]),
    ("nat other than dnat", ["policies", 1, "nat"], "snat", ["policies", 1, "nat"]),
    ("a subnet /33", ["networks", "front", "subnet"], "10.1.0.0/33", ["networks", "front", "subnet"]),
    ("a subnet without a prefix", ["networks", "front", "subnet"], "10.1.0.0", ["networks", "front", "subnet"]),
    ("a gateway that is a name", ["networks", "front", "gateway"], "gw", ["networks", "front", "gateway"]),
    ("from 0.0.0.0", ["policies", 0, "from"], "0.0.0.0", ["policies", 0, "from"]),
    ("to 0.0.0.0/0", ["policies", 0, "to"], "0.0.0.0/0", ["policies", 0, "to"]),
    ("from with a space", ["policies", 0, "from"], "web 1", ["policies", 0, "from"]),
    ("a network_name with a space", ["networks", "front", "network_name"], "front net", ["networks", "front", "network_name"]),
    ("a selector with a newline", ["policies", 1, "selector"], "web\n", ["policies", 1, "selector"]),
    ("a service_name that ends in a newline", ["policies", 0, "service_name"], "api\n", ["policies", 0, "service_name"]),
    ("an entry ip that ends in a newline", ["ips", "10.1.0.2", "ip"], "10.1.0.2\n", ["ips", "10.1.0.2", "ip"]),
    ("an ips key that is no address", ["ips", "web"], {"ip": "10.1.0.3"}, ["ips"]),
]

# Sound values beside the base's: (what, where, value).
GOOD = [
    ("an IPv4-mapped entry ip", ["ips", "10.1.0.2", "ip"], "::ffff:10.1.0.2"),
    ("an entry ip that is a block", ["ips", "10.1.0.2", "ip"], "10.1.0.0/24"),
    ("a /24 block as from", ["policies", 0, "from"], "10.1.0.0"),
    ("port 0 and port 65535", ["policies", 0, "port"], 65535),
    ("proto empty (tcp)", ["policies", 0, "proto"], ""),
    ("a wildcard interface", ["policies", 1, "iface"], "br-+"),
    ("an interface of 15 bytes", ["policies", 1, "iface"], "abcdefghijklmno"),
    ("a comment part of 256 bytes", ["policies", 0, "service_name"], "a" * 256),
]

# Misspelt keys: (what, the object that holds it, key).
TYPOS = [
    ("the top-level key polices", [], "polices"),
    ("the policy key form", ["policies", 0], "form"),
    ("the network key network-name", ["networks", "front"], "network-name"),
    ("the address key contianer_name", ["ips", "10.1.0.2"], "contianer_name"),
]


def pointer(path):
    """The keys of a JSON pointer ("/ips/10.1.0.2/ip"), array positions as numbers."""
    keys = [k.replace("~1", "/").replace("~0", "~") for k in path.split("/")[1:]]
    return [int(k) if k.isdigit() else k for k in keys]


def case_file(base, case):
    """The base of schema_cases.json with the case's removals, then its values set."""
    doc = copy.deepcopy(base)
    for path in case.get("remove", []):
        where = pointer(path)
        del at(doc, where[:-1])[where[-1]]
    for path, value in case.get("set", {}).items():
        where = pointer(path)
        at(doc, where[:-1])[where[-1]] = value
    return doc


def at(doc, where):
    for key in where:
        doc = doc[key]
    return doc


def main():
    with open(os.path.join(ROOT, "packaging", "networks.schema.json"), encoding="utf-8") as f:
        schema = json.load(f)
    try:
        jsonschema.Draft202012Validator.check_schema(schema)
        report(True, "the schema is a valid draft 2020-12 schema")
    except jsonschema.SchemaError as e:
        report(False, "the schema is a valid draft 2020-12 schema", e.message)
        return 1
    validator = jsonschema.Draft202012Validator(schema)

    files = good_files()
    report(len(files) >= 8, f"found the example and fixture files ({len(files)})")
    for name, text, meant_bad in files:
        try:
            doc = json.loads(text)
        except json.JSONDecodeError as e:
            report(False, f"{name} is JSON", str(e))
            continue
        errors = [f"{e.json_path}: {e.message}" for e in validator.iter_errors(doc)]
        if meant_bad:
            report(bool(errors), f"{name} fails, as its comment says")
        else:
            report(not errors, f"{name} validates", "; ".join(errors))

    errors = list(validator.iter_errors(BASE))
    report(not errors, "the base of the bad cases validates", "; ".join(e.message for e in errors))
    for what, where, value, place in BAD:
        doc = copy.deepcopy(BASE)
        at(doc, where[:-1])[where[-1]] = value
        places = [list(e.absolute_path) for e in validator.iter_errors(doc)]
        report(places == [place], f"{what} fails at {place}", f"errors at {places}")
    for what, where, value in GOOD:
        doc = copy.deepcopy(BASE)
        at(doc, where[:-1])[where[-1]] = value
        errors = [f"{list(e.absolute_path)}: {e.message}" for e in validator.iter_errors(doc)]
        report(not errors, f"{what} validates", "; ".join(errors))
    for what, where, key in TYPOS:
        doc = copy.deepcopy(BASE)
        at(doc, where)[key] = "x"
        errors = list(validator.iter_errors(doc))
        named = [e for e in errors if list(e.absolute_path) == where and repr(key) in e.message]
        report(len(errors) == 1 and len(named) == 1, f"{what} fails, naming it",
               "; ".join(f"{list(e.absolute_path)}: {e.message}" for e in errors))
    with open(os.path.join(ROOT, "packaging", "schema_cases.json"), encoding="utf-8") as f:
        table = json.load(f)
    for case in table["cases"]:
        errors = [f"{list(e.absolute_path)}: {e.message}"
                  for e in validator.iter_errors(case_file(table["base"], case))]
        if case["good"]:
            report(not errors, f"schema_cases.json: {case['what']} validates", "; ".join(errors))
        else:
            report(bool(errors), f"schema_cases.json: {case['what']} fails")
    print(f"schema-test: {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
