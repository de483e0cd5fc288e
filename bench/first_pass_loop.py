#!/usr/bin/env python3
"""The own-chain first pass at N policies beside its limit, many times over, in a network
namespace of its own (made here and removed at the end) with no Engine: a steadier figure
than the suite's median of 3.

    bench/first_pass_loop.py BINARY [POLICIES [RUNS]]

Each run empties the namespace's FORWARD chain and the daemon's own chain, times the limit (one
iptables-save of the filter table and one iptables-restore --noflush of the rules, as in
run.sh), empties them again and starts BINARY with IPTABLES_OWN_CHAINS=1 on a file of POLICIES
forward policies (default 1000; 21 runs). The daemon's stderr is read as it comes, each line
stamped as it arrives; the daemon is killed once its first pass has completed. Prints the
medians of: the sh for ip_forward (to the first policy line), the policy lines, the first pass
(from "FIREWALL: enabling IP forwarding" to the completion line) and the limit, and their
ratio. Run as root."""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_configs  # noqa: E402

NS = f"corvane-loop-{os.getpid()}"
IN_NS = ["nsenter", f"--net=/run/netns/{NS}"]


def quiet(*argv, data=None):
    subprocess.run(IN_NS + list(argv), input=data, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def reset():
    quiet("iptables", "-w", "-F", "FORWARD")
    quiet("iptables", "-w", "-F", "CORVANE-FORWARD")
    quiet("iptables", "-w", "-X", "CORVANE-FORWARD")


def limit(text):
    reset()
    t0 = time.perf_counter()
    quiet("iptables-save", "-t", "filter")
    quiet("iptables-restore", "--noflush", data=text)
    return time.perf_counter() - t0


def first_pass(binary, config, last):
    reset()
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "DOCKER_HOST": "unix:///nonexistent.sock",
           "NETWORKS_CONFIG_PATH": config, "IPTABLES_OWN_CHAINS": "1"}
    p = subprocess.Popen(IN_NS + [binary], env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    marks = {"start": b"FIREWALL: enabling IP forwarding", "first": b"processing policy[0]",
             "last": b"processing policy[%d]" % last,
             "done": b"FIREWALL: full reconciliation completed"}
    seen, pending = {}, b""
    try:
        while "done" not in seen:
            chunk = os.read(p.stderr.fileno(), 1 << 16)
            if not chunk:
                raise SystemExit("the daemon ended before its first pass completed")
            now = time.perf_counter()
            pending += chunk
            lines = pending.split(b"\n")
            pending = lines.pop()
            for line in lines:
                for key, text in marks.items():
                    if key not in seen and line.endswith(text):
                        seen[key] = now
    finally:
        p.kill()
        p.wait()
    return (seen["first"] - seen["start"], seen["last"] - seen["first"],
            seen["done"] - seen["start"])


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    policies = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 21
    with tempfile.TemporaryDirectory() as work:
        config = os.path.join(work, "policies.json")
        with open(config, "w") as f:
            json.dump(make_configs.policies_config(policies), f)
        text = make_configs.restore_text(policies).encode()
        subprocess.run(["ip", "netns", "add", NS], check=True)
        try:
            quiet("ip", "link", "set", "lo", "up")
            limits, shs, lines, passes = [], [], [], []
            for _ in range(runs):
                limits.append(limit(text))
                sh, pol, whole = first_pass(binary, config, policies - 1)
                shs.append(sh)
                lines.append(pol)
                passes.append(whole)
        finally:
            subprocess.run(["ip", "netns", "delete", NS])
    ms = lambda xs: statistics.median(xs) * 1000  # noqa: E731
    print(f"{policies} policies, {runs} runs, medians:")
    print(f"  sh for ip_forward   {ms(shs):.1f} ms")
    print(f"  policy lines        {ms(lines):.1f} ms")
    print(f"  first pass          {ms(passes):.1f} ms")
    print(f"  limit               {ms(limits):.1f} ms")
    print(f"  ratio               {statistics.median(passes) / statistics.median(limits):.2f} x")


if __name__ == "__main__":
    main()
