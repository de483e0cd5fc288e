#!/usr/bin/env python3
"""Writes the inputs of bench/run.sh to standard output.

  make_configs.py pass             4 networks, 20 containers (bench-c00..bench-c19), 100 forward policies
  make_configs.py policies N       N forward policies between literal addresses, nothing else
  make_configs.py restore N        the same N rules (and the stateful rule) as one iptables-restore input
  make_configs.py filler N         N unrelated accept rules appended to FORWARD, as iptables-restore input
  make_configs.py big MEGABYTES    a networks.json of about that size
  make_configs.py dnat CONTAINER   one DNAT policy into CONTAINER's namespace
  make_configs.py restart first|last CONTAINER ABSENT STOPPED
                                   the pass file with the DNAT policy into CONTAINER first or last,
                                   and address entries for ABSENT containers that do not exist
                                   (bench-absent0, ...) and STOPPED ones (bench-stopped0, ...)
"""
import json
import sys

PASS_NETWORKS = 4
PASS_CONTAINERS = 20
PASS_POLICIES = 100


def container(i):
    return f"bench-c{i:02d}"


def pass_config():
    networks = {
        f"net{n}": {"network_name": f"bench-n{n}", "subnet": f"10.77.{n}.0/24", "gateway": f"10.77.{n}.1"}
        for n in range(PASS_NETWORKS)
    }
    ips = {}
    for i in range(PASS_CONTAINERS):
        ip = f"10.77.{i % PASS_NETWORKS}.{10 + i}"
        ips[ip] = {"ip": ip, "container_name": container(i), "selector": f"sel{i}"}
    policies = [
        {"service_name": f"bench-p{i}", "from": container(i % PASS_CONTAINERS),
         "to": container((i * 7 + 3) % PASS_CONTAINERS), "port": 10000 + i}
        for i in range(PASS_POLICIES)
    ]
    return {"networks": networks, "ips": ips, "policies": policies}


def literal_policy(i):
    # 62500 policies to a /16; more go on into the next ones.
    hi, lo = divmod(i, 62500)
    rest = f"{lo // 250}.{lo % 250 + 1}"
    return {"service_name": f"bench-p{i}", "from": f"10.{88 + hi}.{rest}", "to": f"10.{99 + hi}.{rest}",
            "port": 1000 + i % 60000}


def policies_config(n):
    return {"networks": {}, "ips": {}, "policies": [literal_policy(i) for i in range(n)]}


def restore_text(n):
    # The rules in the order the daemon inserts them, each at the top of the chain.
    lines = ["*filter", "-I FORWARD -m state --state established,related -j ACCEPT"]
    for i in range(n):
        p = literal_policy(i)
        lines.append(f"-I FORWARD -p tcp -s {p['from']} -d {p['to']} --dport {p['port']} "
                     f"-m comment --comment {p['service_name']} -j ACCEPT")
    lines.append("COMMIT")
    return "\n".join(lines) + "\n"


def filler_text(n):
    lines = ["*filter"]
    for k in range(n):
        lines.append(f"-A FORWARD -s 192.168.{k // 250}.{k % 250 + 1}/32 -d 192.168.250.1/32 -p udp "
                     f"-m udp --dport 9 -m comment --comment filler-{k} -j ACCEPT")
    lines.append("COMMIT")
    return "\n".join(lines) + "\n"


def big_config_of(entries):
    networks = {f"net{n}": {"network_name": f"big-n{n}", "subnet": f"10.{n}.0.0/16", "gateway": f"10.{n}.0.1"}
                for n in range(200)}
    ips, policies = {}, []
    for i in range(entries):
        ip = f"10.{i // 65536 % 200}.{i // 256 % 256}.{i % 256}"
        ips[ip] = {"ip": ip, "container_name": f"web-{i}", "selector": f"web{i}", "service_name": "http"}
        policies.append({"service_name": f"svc{i}", "name": "web", "from": f"web-{i}",
                         "to": f"web-{(i * 31 + 7) % (i + 1)}", "port": 1000 + i % 50000, "proto": "tcp"})
    return {"networks": networks, "ips": ips, "policies": policies}


def big_text(megabytes):
    # Sized from a sample, then made again with as many entries as the size asks for.
    want = megabytes * 1024 * 1024
    entries = 1000
    for _ in range(3):
        size = len(json.dumps(big_config_of(entries), indent=1))
        entries = int(entries * want / size) + 1
    return json.dumps(big_config_of(entries), indent=1)


def dnat_config(name):
    return {
        "networks": {"net": {"network_name": "bench-rs", "subnet": "10.78.0.0/24", "gateway": "10.78.0.1"}},
        "ips": {"10.78.0.10": {"ip": "10.78.0.10", "container_name": name, "selector": "rs"}},
        "policies": [{"service_name": "bench-rs", "nat": "dnat", "selector": name, "to": "rs", "port": 8080}],
    }


def restart_config(position, name, absent, stopped):
    cfg = pass_config()
    dnat = dnat_config(name)
    cfg["networks"].update(dnat["networks"])
    cfg["ips"].update(dnat["ips"])
    for i in range(absent):
        ip = f"10.78.0.{100 + i}"
        cfg["ips"][ip] = {"ip": ip, "container_name": f"bench-absent{i}"}
    for i in range(stopped):
        ip = f"10.78.0.{150 + i}"
        cfg["ips"][ip] = {"ip": ip, "container_name": f"bench-stopped{i}"}
    if position == "first":
        cfg["policies"] = dnat["policies"] + cfg["policies"]
    else:
        cfg["policies"] = cfg["policies"] + dnat["policies"]
    return cfg


def main(argv):
    what = argv[1] if len(argv) > 1 else ""
    arg = argv[2] if len(argv) > 2 else ""
    if what == "pass":
        out = json.dumps(pass_config(), indent=1)
    elif what == "policies":
        out = json.dumps(policies_config(int(arg)), indent=1)
    elif what == "restore":
        out = restore_text(int(arg))
    elif what == "filler":
        out = filler_text(int(arg))
    elif what == "big":
        out = big_text(int(arg))
    elif what == "dnat":
        out = json.dumps(dnat_config(arg), indent=1)
    elif what == "restart":
        out = json.dumps(restart_config(arg, argv[3], int(argv[4]), int(argv[5])), indent=1)
    else:
        sys.stderr.write(__doc__)
        return 2
    sys.stdout.write(out if out.endswith("\n") else out + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
