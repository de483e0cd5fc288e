/*
 * Holds the whole --help text as one compile-time string and hands out a pointer to it, with no
 * formatting or allocation on the way. The text states rules that other code carries out: what
 * starts a pass, the defaults and minimums of the settings, the exit statuses. No number in it is
 * filled in from a constant, so a change to a default, a period or a status elsewhere does not
 * reach it and has to be made here by hand. One such tie is RunRemoveRules, whose 0 and 1 are the
 * statuses given here for --remove-rules.
 */
#include "cli/help.h"

namespace corvane::cli {

// The pointer refers to a string literal, which lives as long as the process: callers may keep it,
// must not free it or write to it, and never get null. A call reads no settings and changes no
// state, so it works from any thread and the text is the same whatever the environment holds;
// $NETWORKS_CONFIG_PATH is printed as that name, not expanded. The text ends with a newline, so
// what a caller prints next starts on a fresh line.
const char* HelpText() {
  // A raw literal: line breaks and indentation go out exactly as typed, so the text starts right
  // after the opening parenthesis, without an empty first line, and re-indenting the block would
  // shift what users see. A closing parenthesis directly followed by a double quote ends the
  // literal; text that needs that pair requires a delimiter at both ends. The retry rule below, in
  // numbers: passes that keep leaving steps undone are followed by waits of 5, 10, 20, 40, 80 and
  // 160 s, then 300 s, since 320 is over the 5 min limit.
  return R"(corvane-firewall keeps a Docker host's bridge networks, fixed container addresses
and iptables rules in line with one JSON file.

Without arguments it runs as the daemon, as root beside the Docker Engine. Each pass goes over
the whole file; passes never overlap, and requests that come during a pass give one more after
it. A pass runs:
  - at start;
  - when the file's content changes (its digest is polled every WATCH_PERIOD_SECONDS);
  - on SIGHUP (systemctl reload), which reads the file again;
  - when a container that the file names starts, when any network is created or destroyed,
    and when a container is disconnected from a network of the file, after a quiet spell; a
    connection (docker network connect) brings none, nor does any other Engine event;
  - when the Engine's event stream comes back after a gap, since events were missed meanwhile;
  - every RESYNC_PERIOD_SECONDS, when that is set;
  - after a pass that left steps undone (its deadline came, or no iptables flavour could be
    chosen), 5 s later, and twice as long after each further such pass, up to 5 min.
A file that does not load runs no pass: the last good file stays in force, an ERROR line
names it and what to do, and the service's status says it was refused. A pass that runs long
logs how far it is every 5 s, and each pass ends with a summary: rules, failed steps, time.

Signals:
  SIGHUP           read the file again and run a pass
  SIGINT, SIGTERM  stop in order, exit status 0; until the first pass has ended they end the
                   process at once

Options:
  --check [FILE]   load FILE (default: $NETWORKS_CONFIG_PATH, or /etc/user/config/networks.json),
                   resolve every policy and print what a pass would do and each problem next to
                   its entry or policy; touches neither Docker nor iptables
  --check-load [FILE]
                   only load FILE (default as for --check): exit status 0 when it loads, 1
                   with the error when it does not; systemctl reload runs it after SIGHUP, so
                   that the reload fails when the daemon refuses the file
  --remove-rules [FILE]
                   remove what the daemon placed for FILE (default as for --check): its own
                   chains and their jumps, on the host and in every running container (those
                   that FILE names and any that an older file left them in), and in the
                   shared chains the exact copies of FILE's rules and every accept or DNAT
                   rule under one of FILE's comments (what a policy placed before it was
                   edited); prints what it removed, and what it left that looks like ours
                   (the stateful rule, a chain named like one of our parts, another rule
                   under one of FILE's comments); exit status 0 when nothing it can tell
                   is ours is left, 1 otherwise
  --version        print the version
  -h, --help       print this text

Settings, from the environment (with the systemd unit: /etc/default/corvane-firewall); an empty
value counts as unset:
  NETWORKS_CONFIG_PATH   the file; default /etc/user/config/networks.json
  WATCH_PERIOD_SECONDS   seconds between polls of the file: 10, 1.5, .5, 1m30 (90 s), 500m
                         (500 ms); default 30, at least 100 ms
  DEBUG                  1 or true: trace every iptables command on standard output
  WATCH_DOCKER_EVENTS    0 or false: do not follow the Engine's events; default on
  RESYNC_PERIOD_SECONDS  a full pass at this period, in the syntax of WATCH_PERIOD_SECONDS;
                         default off, at least 1 s
  PASS_DEADLINE_SECONDS  how long a pass may take, in the syntax of WATCH_PERIOD_SECONDS; no step
                         and no iptables command begins after it; default 300 (5 min), at least
                         1 s
  IPTABLES_BATCH         1 or true: apply each chain's changes in one iptables-restore
  IPTABLES_OWN_CHAINS    1 or true: keep the rules in chains of the daemon's own (CORVANE-FORWARD,
                         CORVANE-PREROUTING), each rewritten whole in one iptables-restore, so
                         that a policy that leaves the file loses its rules; default off
  DOCKER_HOST            the Engine: unix:///var/run/docker.sock (default) or tcp://HOST:PORT
  DOCKER_API_VERSION     a fixed Engine API version instead of the negotiated one
  DOCKER_CERT_PATH       a directory with ca.pem, cert.pem and key.pem: HTTPS with mutual TLS
  HTTP_PROXY, HTTPS_PROXY, NO_PROXY
                         proxies for a tcp:// Engine
An invalid period is logged and the default taken. Switches (DEBUG, WATCH_DOCKER_EVENTS,
IPTABLES_BATCH, IPTABLES_OWN_CHAINS) read 1/0, true/false, yes/no, on/off in any case; any
other value is logged as a warning and the default taken.

Exit status:
  0  the daemon stopped on SIGINT or SIGTERM; --check: the file loads and every entry and
     policy is usable; --check-load: the file loads; --remove-rules: nothing it can tell is ours is left; --help, --version
  1  the daemon: a bad Docker setting, or the file does not load at start;
     --check, --check-load: the file does not load; --remove-rules: something of ours is left
  2  an invalid command line
  3  --check: the file loads, but an entry or policy has a problem (each one is named)

The log goes to standard error; when that is the journal, each line carries its priority (ERROR
lines at err, WARNING lines at warning, the rest at info). See corvane-firewall(8).
)";
}

}  // namespace corvane::cli
