// The command line of the shipped binary, run as a process: each option, its output and its
// exit status. None of these reaches Docker or iptables.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/remove_rules.h"

namespace corvane::cli {
namespace {

// What one run of the binary left behind. The texts are copies, so an Outcome stays valid after a
// later run overwrites the files they came from.
struct Outcome {
  // The exit status, or 128 plus the signal number when a signal ended the process. It stays -1
  // when the process could not be started, a value that no test expects, so a failed start cannot
  // pass for a result.
  int status = -1;
  std::string out;
  std::string err;
};

// Reads the whole file through its stream buffer, newlines included. A file that is missing or
// empty gives an empty text, so a caller cannot tell the two apart.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test a fresh directory for its input files and for the captured output, so tests
// share no files and can run side by side. A test calls write() for its configuration, then run(),
// and compares the Outcome.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the template has to be a writable array and not a
    // pointer to a literal. The result points into this local array; assigning it to dir_ copies
    // the text before the array goes away.
    char tmpl[] = "/tmp/corvane-cli.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  // Removes the directory with everything in it: the configurations that write() made and the
  // output files of run().
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Puts `text` into a file of the test's directory, replacing one of the same name, and returns
  // its full path. The names "out" and "err" belong to run(), which would truncate them.
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ / name;
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file. The process that run() starts afterwards therefore sees the complete text.
    std::ofstream(path) << text;
    return path;
  }

  // Runs the binary with `args` and only the variables in `env`.
  Outcome run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // The names are the same for every run, so a second run in one test overwrites the first one's
    // files. Files also let the child write any amount while the parent only waits; with a pipe
    // that nobody reads, it would block once the pipe was full.
    std::string out = dir_ / "out", err = dir_ / "err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input is at its end from the start, so a child that reads it cannot hang on the
    // terminal of whoever runs the tests.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // O_TRUNC matters from the second run on: without it, a shorter output would keep the tail of
    // the longer one before it.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The binary's path becomes argument 0 and is also what gets executed. It has to go in before
    // the pointers below are taken, since inserting moves the strings and may reallocate the
    // vector.
    args.insert(args.begin(), CORVANE_BINARY);
    // These hold pointers into the strings of `args` and `env`, which must stay untouched until
    // posix_spawn has returned. Both arrays must end in a null pointer, which is how the callee
    // finds their length.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    // With no variables given, this null is the only element and the child gets an empty
    // environment. Settings from the shell that runs the tests, such as NETWORKS_CONFIG_PATH, thus
    // cannot change a result.
    envp.push_back(nullptr);
    pid_t pid;
    Outcome o;
    // posix_spawn returns the error number itself, with zero for success, and does not search
    // PATH. On failure there is no child to wait for, and the untouched Outcome goes back with
    // status -1.
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) return o;
    posix_spawn_file_actions_destroy(&fa);
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    // Uses the shell's convention: an exit with 3 gives 3, and death by SIGSEGV (11) gives 128 +
    // 11 = 139. A crash therefore never looks like one of the small exit statuses that the tests
    // expect.
    o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    // Read only after waitpid has returned, when the child has written all it will write.
    o.out = readFile(out);
    o.err = readFile(err);
    return o;
  }

  // Set by SetUp before the test body runs. Test bodies also use it to build the path of a file
  // that does not exist.
  std::filesystem::path dir_;
};

// One text for two places: the help ends with it, and each command line error is followed by it.
// The adjacent literals join into a single line, so a new option has to be added here for both.
const char* kUsage =
    "usage: corvane-firewall [-h | --help | --version | --check [FILE] | --check-load [FILE] | "
    "--remove-rules [FILE]]\n";

TEST_F(CliTest, VersionAndHelpPrintAndExitZero) {
  Outcome v = run({"--version"});
  EXPECT_EQ(v.status, 0);
  // The expected version comes from a macro, so the test needs no edit when the version changes.
  EXPECT_EQ(v.out, std::string("corvane-firewall ") + CORVANE_VERSION + "\n");
  EXPECT_EQ(v.err, "");

  Outcome h = run({"--help"});
  EXPECT_EQ(h.status, 0);
  // rfind with start position 0 can match only at the very beginning, so this asks whether the
  // text starts with these words; a match further on does not count.
  EXPECT_EQ(h.out.rfind("corvane-firewall keeps a Docker host's", 0), 0u) << h.out;
  EXPECT_NE(h.out.find("  --check [FILE]   load FILE"), std::string::npos) << h.out;
  EXPECT_NE(h.out.find("  --remove-rules [FILE]\n                   remove what the daemon placed"),
            std::string::npos)
      << h.out;
  // The newline in front makes sure that the usage starts a line of its own, and ends_with that
  // nothing follows it.
  EXPECT_TRUE(h.out.ends_with(std::string("\n") + kUsage)) << h.out;
  EXPECT_EQ(h.err, "");

  Outcome shortHelp = run({"-h"});
  EXPECT_EQ(shortHelp.status, 0);
  // The short form is held to the long form's text and not to a second copy of the expectations,
  // so both must stay one help text.
  EXPECT_EQ(shortHelp.out, h.out);
  EXPECT_EQ(shortHelp.err, "");
}

// The help names what starts a pass, the signals and the exit statuses; docs_test.sh holds it,
// the manual page and the settings file to the settings the daemon reads.
TEST_F(CliTest, HelpNamesTriggersSignalsAndExitStatuses) {
  Outcome h = run({"--help"});
  // Stops here when the help itself fails; otherwise every line below would be reported missing
  // and bury the cause.
  ASSERT_EQ(h.status, 0);
  // Each string has to occur somewhere in the help; their order is not checked. Some are only the
  // first line or lines of a longer paragraph, such as the one that ends in "could be".
  // Neighbouring literals without a comma between them form one entry, so a forgotten comma would
  // merge two expectations into one that cannot match.
  for (const char* line : {
           "  - at start;\n",
           "  - when the file's content changes (its digest is polled every "
           "WATCH_PERIOD_SECONDS);\n",
           "  - on SIGHUP (systemctl reload), which reads the file again;\n",
           "  - when a container that the file names starts, when any network is created or "
           "destroyed,\n    and when a container is disconnected from a network of the file, after "
           "a quiet spell; a\n    connection (docker network connect) brings none, nor does any "
           "other Engine event;\n",
           "  - when the Engine's event stream comes back after a gap, since events were missed "
           "meanwhile;\n",
           "  - every RESYNC_PERIOD_SECONDS, when that is set;\n",
           "  - after a pass that left steps undone (its deadline came, or no iptables flavour "
           "could be\n",
           "  PASS_DEADLINE_SECONDS  how long a pass may take, in the syntax of "
           "WATCH_PERIOD_SECONDS; no step\n",
           "  SIGHUP           read the file again and run a pass\n",
           "  SIGINT, SIGTERM  stop in order, exit status 0; until the first pass has ended they "
           "end "
           "the\n",
           "  -h, --help       print this text\n",
           "  2  an invalid command line\n",
           "  3  --check: the file loads, but an entry or policy has a problem (each one is "
           "named)\n",
       }) {
    // An EXPECT and not an ASSERT, so that one run reports all missing lines.
    EXPECT_NE(h.out.find(line), std::string::npos) << line;
  }
}

// A wrong command line must do nothing but complain: exit status 2, nothing on standard output,
// the error and the usage on standard error. The wording depends on the position: a first argument
// that is no option is "unknown", one too many after a valid option is "unexpected". An empty file
// name gets its own message and does not fall back to the configured path.
TEST_F(CliTest, AnyOtherArgumentIsAnErrorWithTheUsageLine) {
  // The arguments exclude the binary's path, which run() adds. Each case needs at least one,
  // because the trace below reads args[0].
  struct Case {
    std::vector<std::string> args;
    // The message without the program name in front and the usage behind it, which the comparison
    // adds.
    std::string error;
  } cases[] = {
      {{"--frobnicate"}, "unknown argument \"--frobnicate\""},
      {{"-x"}, "unknown argument \"-x\""},
      {{"-h", "x"}, "unexpected argument \"x\""},
      {{"networks.json"}, "unknown argument \"networks.json\""},
      {{"--version", "x"}, "unexpected argument \"x\""},
      {{"--help", "--version"}, "unexpected argument \"--version\""},
      {{"--check", "a.json", "b.json"}, "unexpected argument \"b.json\""},
      {{"--check", ""}, "--check needs a file name, not an empty text"},
      {{"--remove-rules", "a.json", "b.json"}, "unexpected argument \"b.json\""},
      {{"--remove-rules", ""}, "--remove-rules needs a file name, not an empty text"},
  };
  for (const Case& c : cases) {
    // Names the failing case by its first two arguments at most, so the cases with two file names
    // appear without the second.
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "corvane-firewall: " + c.error + "\n" + kUsage);
  }
}

// Every kind of policy and every reason for none; the output is the whole contract.
TEST_F(CliTest, CheckPrintsWhatAPassWouldDo) {
  std::string path = write("networks.json", R"({
  "networks": {
    "front": {"network_name": "front-net", "subnet": "172.30.1.0/24", "gateway": "172.30.1.1"},
    "bad": {"network_name": "bad-net", "subnet": "nonsense", "gateway": "10.0.0.1"}
  },
  "ips": {
    "172.30.1.10": {"ip": "172.30.1.10", "container_name": "web-1", "selector": "web"},
    "172.30.1.11": {"ip": "172.30.1.11", "container_name": "web-2"},
    "10.9.9.9": {"ip": "10.9.9.9", "container_name": "lost"}
  },
  "policies": [
    {"service_name": "http", "from": "172.30.1.0", "to": "web", "port": 80},
    {"service_name": "out", "name": "any", "from": "web", "proto": "udp", "port": 53},
    {"service_name": "nobody", "from": "ghost", "to": "web", "port": 1},
    {"service_name": "dns", "name": "in", "nat": "dnat", "selector": "web", "to": "172.30.1.53",
     "port": 53, "proto": "udp", "iface": "eth0"},
    {"service_name": "noiface", "nat": "dnat", "selector": "web", "to": "web-1", "port": 8080},
    {"service_name": "snat", "nat": "snat", "selector": "web", "to": "web", "port": 1},
    {"service_name": "lost-target", "nat": "dnat", "selector": "web", "to": "ghost", "port": 1},
    {"service_name": "odd", "container_name": "x"},
    {"service_name": "many", "from": "web-9", "port": 22}
  ]
})");
  Outcome o = run({"--check", path});
  // Status 3 and not 1: the file is valid JSON of the right types, and the bad subnet or the
  // unknown names cost only their own entries.
  EXPECT_EQ(o.status, 3) << "loads, with problems " << o.err;
  // web-9 stands for both web entries: which one comes first depends on the model's hashing.
  for (const char* ip : {"172.30.1.10", "172.30.1.11"}) {
    // The chosen address appears as a source in the accept commands and as a destination in the
    // deletion of the reply rule, so both sides have to be masked before the text can be compared.
    for (const char* side : {"-s ", "-d "}) {
      const std::string port = std::string(side) == "-s " ? " --dport 22" : " --sport 22";
      const std::string either = side + std::string(ip) + port;
      // Searches from the start after each replacement. This ends because the replacement holds
      // WEB9 in place of the address and so cannot match again.
      for (size_t at; (at = o.out.find(either)) != std::string::npos;) {
        o.out.replace(at, either.size(), side + std::string("WEB9") + port);
      }
    }
  }
  // The warning names the chosen entry with its key and container name, which differ in the same
  // way. Only one of the two texts can be in the output, and once, so a single replacement without
  // a loop is enough.
  for (const char* entry :
       {R"(172.30.1.10, the ip of entry "172.30.1.10" (container_name "web-1"))",
        R"(172.30.1.11, the ip of entry "172.30.1.11" (container_name "web-2"))"}) {
    if (size_t at = o.out.find(entry); at != std::string::npos) {
      o.out.replace(at, std::string(entry).size(), "WEB9, the ip of its entry");
    }
  }
  EXPECT_EQ(o.out, path + R"(: loaded

IPTABLES is the program chosen at start: /usr/sbin/iptables-legacy when the kernel has a legacy
filter table whose listing shows Docker's DOCKER-USER chain (the host's Docker uses the legacy
tables), /usr/sbin/iptables otherwise; inside a container, /sbin/iptables-legacy or
/sbin/iptables likewise.
CHAIN is the forwarding chain: DOCKER-USER with the legacy program, FORWARD otherwise.
This check runs neither, so it cannot tell which; the daemon's debug trace (DEBUG=1) shows
the program, and its ERROR lines the chain.

every pass: IPv4 forwarding switched on (/proc/sys/net/ipv4/ip_forward = 1)

networks (2):
  bad: Docker network bad-net, subnet nonsense, gateway 10.0.0.1 - cannot be created: failed to parse subnet nonsense: invalid CIDR "nonsense": no "/"
  front: Docker network front-net, subnet 172.30.1.0/24, gateway 172.30.1.1, created when missing with label managed-by=firewall-corvane

fixed addresses (3):
  10.9.9.9: container lost - none: no network's subnet holds this address
  172.30.1.10: container web-1 attached to network front-net
  172.30.1.11: container web-2 attached to network front-net

policies (9):
  policy[0] http:
    forward accept: IPTABLES -w -I CHAIN -p tcp -s 172.30.1.0/24 -d 172.30.1.10 --dport 80 -m comment --comment http -j ACCEPT
    (older copies of it deleted once it is in, and once per chain the rule: IPTABLES -w -I CHAIN -m state --state established,related -j ACCEPT)
    an earlier version's shape, deleted where it stands in raw PREROUTING: IPTABLES -w -t raw -D PREROUTING -p tcp -s 172.30.1.0/24 -d 172.30.1.10 --dport 80 -m comment --comment http -j ACCEPT
    an earlier version's shape, deleted where it stands in raw PREROUTING: IPTABLES -w -t raw -D PREROUTING -p tcp -s 172.30.1.10 -d 172.30.1.0/24 --sport 80 -m comment --comment http -j ACCEPT
  policy[1] any-out:
    forward accept: IPTABLES -w -I CHAIN -p udp -s 172.30.1.10 --dport 53 -m comment --comment any-out -j ACCEPT
    (older copies of it deleted once it is in, and once per chain the rule: IPTABLES -w -I CHAIN -m state --state established,related -j ACCEPT)
    raw accept, where the raw PREROUTING chain holds Docker's drops: IPTABLES -w -t raw -I PREROUTING -i BRIDGE-front-net -p udp -s 172.30.1.10 --dport 53 -m comment --comment any-out -j ACCEPT
    an earlier version's shape, deleted where it stands in raw PREROUTING: IPTABLES -w -t raw -D PREROUTING -p udp -s 172.30.1.10 --dport 53 -m comment --comment any-out -j ACCEPT
    an earlier version's shape, deleted where it stands in raw PREROUTING: IPTABLES -w -t raw -D PREROUTING -p udp -d 172.30.1.10 --sport 53 -m comment --comment any-out -j ACCEPT
  policy[2] nobody:
    none: from ghost resolves to no address
  policy[3] in-dns:
    DNAT inside the network namespace of container web (PID: its main process; refused when that is the daemon's own namespace): nsenter -t PID -n -- IPTABLES -t nat -I PREROUTING -d 0.0.0.0/0 -p udp --dport 53 -m comment --comment in-dns -j DNAT --to 172.30.1.53:53
    (older copies of it in that namespace deleted once it is in)
    when web does not run, on the host, unless present: IPTABLES -w -t nat -I PREROUTING -i eth0 -p udp --dport 53 -m comment --comment in-dns -j DNAT --to 172.30.1.53:53
  policy[4] noiface:
    DNAT inside the network namespace of container web (PID: its main process; refused when that is the daemon's own namespace): nsenter -t PID -n -- IPTABLES -t nat -I PREROUTING -d 0.0.0.0/0 -p tcp --dport 8080 -m comment --comment noiface -j DNAT --to 172.30.1.10:8080
    (older copies of it in that namespace deleted once it is in)
    when web does not run: none, the policy names no iface
  policy[5] snat:
    none: nat snat is not dnat, the only kind that acts
  policy[6] lost-target:
    none: the target ghost resolves to no address
  policy[7] odd:
    none: neither from nor nat is set (the pass logs it as an unhandled pattern)
  policy[8] many:
    warning: from "web-9" names no entry; it resolves by its prefix "web" to WEB9, the ip of its entry
    forward accept: IPTABLES -w -I CHAIN -p tcp -s WEB9 --dport 22 -m comment --comment many -j ACCEPT
    (older copies of it deleted once it is in, and once per chain the rule: IPTABLES -w -I CHAIN -m state --state established,related -j ACCEPT)
    raw accept, where the raw PREROUTING chain holds Docker's drops: IPTABLES -w -t raw -I PREROUTING -i BRIDGE-front-net -p tcp -s WEB9 --dport 22 -m comment --comment many -j ACCEPT
    an earlier version's shape, deleted where it stands in raw PREROUTING: IPTABLES -w -t raw -D PREROUTING -p tcp -s WEB9 --dport 22 -m comment --comment many -j ACCEPT
    an earlier version's shape, deleted where it stands in raw PREROUTING: IPTABLES -w -t raw -D PREROUTING -p tcp -d WEB9 --sport 22 -m comment --comment many -j ACCEPT
    note: web-9 stands for 2 addresses (172.30.1.10, 172.30.1.11); the pass takes the one shown

7 problems (the lines marked warning, problem or none): the file loads, and each costs only its entry or policy
)");
}

// Each value that the pass refuses is named next to its policy or entry, with the key typos
// and repeats; the commands quote their words as an iptables-restore line does.
TEST_F(CliTest, CheckNamesEveryProblemAndExitsThree) {
  std::string path = write("networks.json", R"({
  "polices": [],
  "networks": {
    "front": {"network_name": "front-net", "subnet": "172.30.1.0/24", "gateway": "172.30.1.1"},
    "wide": {"network_name": "w", "subnet": "10.0.0.0/33", "gateway": "gw"}
  },
  "ips": {
    "172.30.1.10": {"ip": "172.30.1.10", "container_name": "web-1", "selector": "web"},
    "172.30.1.11": {"ip": "::ffff:172.30.1.11", "container_name": "mapped"},
    "172.30.1.12": {"ip": "localhost", "container_name": "lh"},
    "172.30.1.13": {"ip": "172.30.1.13/16", "container_name": "blk"}
  },
  "policies": [
    {"service_name": "say \"hi\" there", "from": "web", "to": "blk", "port": 80},
    {"service_name": "x\n-A FORWARD -j DROP", "from": "web", "port": 1},
    {"service_name": "p", "from": "web", "port": 70000, "proto": "tpc", "Port": -1},
    {"service_name": "q", "form": "web", "to": "lh"},
    {"service_name": "r", "from": "lh"},
    {"service_name": "i", "nat": "dnat", "selector": "web", "to": "web", "iface": "lo\" -j ACCEPT"},
    {"service_name": "z", "from": "0.0.0.0", "port": 22},
    {"service_name": "m", "from": "mapped", "port": 22}
  ]
})");
  Outcome o = run({"--check", path});
  EXPECT_EQ(o.status, 3) << o.err;
  // Drops the explanation at the top, which the test before this one compares in full. Despite its
  // name, the variable holds everything from the keys section to the closing count. Without such a
  // section, find gives npos and substr throws, which fails the test.
  const std::string policies = o.out.substr(o.out.find("\nkeys ("));
  // The 14 add up as 3 keys, 2 for network wide (its subnet and its gateway), 1 for the address
  // localhost and 8 for policies: two for p and one each for the policies at 0, 1, 3, 4, 5 and 6.
  // A "none: the pass refuses this policy" line adds nothing, because the problem above it has
  // been counted.
  EXPECT_EQ(policies, R"(
keys (3):
  warning: the top level: unknown key "polices" is ignored (did you mean "policies"?)
  warning: policies[2]: key "Port" repeats "port", which fills the same field; the later is decoded over the earlier
  warning: policies[3]: unknown key "form" is ignored (did you mean "from"?)

networks (2):
  front: Docker network front-net, subnet 172.30.1.0/24, gateway 172.30.1.1, created when missing with label managed-by=firewall-corvane
  wide: Docker network w, subnet 10.0.0.0/33, gateway gw - cannot be created: failed to parse subnet 10.0.0.0/33: invalid CIDR "10.0.0.0/33": bad prefix length "33"
    problem: gateway "gw": not an IP address

fixed addresses (4):
  172.30.1.10: container web-1 attached to network front-net
  172.30.1.11: container mapped attached to network front-net
  172.30.1.12: container lh attached to network front-net
    problem: ip "localhost": not an IPv4 address in dotted decimal, nor an IPv4 block; a policy that names this entry places no rule
  172.30.1.13: container blk attached to network front-net

policies (8):
  policy[0] say "hi" there:
    warning: to "blk" stands for the block 172.30.0.0/16, not for one address
    forward accept: IPTABLES -w -I CHAIN -p tcp -s 172.30.1.10 -d 172.30.0.0/16 --dport 80 -m comment --comment "say \"hi\" there" -j ACCEPT
    (older copies of it deleted once it is in, and once per chain the rule: IPTABLES -w -I CHAIN -m state --state established,related -j ACCEPT)
    raw accept, where the raw PREROUTING chain holds Docker's drops: IPTABLES -w -t raw -I PREROUTING -i BRIDGE-front-net -p tcp -s 172.30.1.10 -d 172.30.0.0/16 --dport 80 -m comment --comment "say \"hi\" there" -j ACCEPT
    an earlier version's shape, deleted where it stands in raw PREROUTING: IPTABLES -w -t raw -D PREROUTING -p tcp -s 172.30.1.10 -d 172.30.0.0/16 --dport 80 -m comment --comment "say \"hi\" there" -j ACCEPT
    an earlier version's shape, deleted where it stands in raw PREROUTING: IPTABLES -w -t raw -D PREROUTING -p tcp -s 172.30.0.0/16 -d 172.30.1.10 --sport 80 -m comment --comment "say \"hi\" there" -j ACCEPT
  policy[1] x\n-A FORWARD -j DROP:
    problem: service_name "x\n-A FORWARD -j DROP": part of the rule comment, which cannot hold a control character
    none: the pass refuses this policy
  policy[2] p:
    problem: port "-1": not a port (0 to 65535)
    problem: proto "tpc": not a protocol with ports (tcp, udp, sctp, dccp), written in lower case
    none: the pass refuses this policy
  policy[3] q:
    none: neither from nor nat is set (the pass logs it as an unhandled pattern)
  policy[4] r:
    problem: from "lh": the entry's ip "localhost" is refused: not an IPv4 address in dotted decimal, nor an IPv4 block
    none: the pass refuses this policy
  policy[5] i:
    problem: iface "lo\" -j ACCEPT": an interface name cannot hold "\""
    none: the pass refuses this policy
  policy[6] z:
    problem: from "0.0.0.0": 0.0.0.0 would stand for the block 0.0.0.0/24, which sends nothing; name the hosts or blocks to admit
    none: the pass refuses this policy
  policy[7] m:
    forward accept: IPTABLES -w -I CHAIN -p tcp -s 172.30.1.11 --dport 22 -m comment --comment m -j ACCEPT
    (older copies of it deleted once it is in, and once per chain the rule: IPTABLES -w -I CHAIN -m state --state established,related -j ACCEPT)
    raw accept, where the raw PREROUTING chain holds Docker's drops: IPTABLES -w -t raw -I PREROUTING -i BRIDGE-front-net -p tcp -s 172.30.1.11 --dport 22 -m comment --comment m -j ACCEPT
    an earlier version's shape, deleted where it stands in raw PREROUTING: IPTABLES -w -t raw -D PREROUTING -p tcp -s 172.30.1.11 --dport 22 -m comment --comment m -j ACCEPT
    an earlier version's shape, deleted where it stands in raw PREROUTING: IPTABLES -w -t raw -D PREROUTING -p tcp -d 172.30.1.11 --sport 22 -m comment --comment m -j ACCEPT

14 problems (the lines marked warning, problem or none): the file loads, and each costs only its entry or policy
)");
}

// What loads and places rules, but not what the file means: counted as problems, inside the
// report.
TEST_F(CliTest, CheckCountsPrefixNamesDnatWithoutSelectorAndAGatewayOutsideItsSubnet) {
  std::string path = write("networks.json", R"({
  "networks": {"front": {"network_name": "front-net", "subnet": "172.30.1.0/24",
                         "gateway": "172.30.2.1"}},
  "ips": {"172.30.1.10": {"ip": "172.30.1.10", "container_name": "client-a"}},
  "policies": [
    {"service_name": "a", "from": "client-x", "to": "172.30.1.9", "port": 80},
    {"service_name": "b", "nat": "dnat", "to": "client-a", "port": 53, "iface": "eth0"},
    {"service_name": "c", "from": "client-a", "port": 22, "nat": "snat"}
  ]
})");
  Outcome o = run({"--check", path});
  EXPECT_EQ(o.status, 3) << o.err;
  const size_t from = o.out.find("\nnetworks (");
  // substr throws for npos, so a missing section has to stop the test here, where the whole output
  // can still be shown.
  ASSERT_NE(from, std::string::npos) << o.out;
  // No keys section comes before the networks, as each key in this file is known and used once.
  // The four problems are the gateway and one line for each policy; all three policies still show
  // their commands.
  EXPECT_EQ(o.out.substr(from), R"(
networks (1):
  front: Docker network front-net, subnet 172.30.1.0/24, gateway 172.30.2.1, created when missing with label managed-by=firewall-corvane
    problem: gateway "172.30.2.1": outside the subnet 172.30.1.0/24

fixed addresses (1):
  172.30.1.10: container client-a attached to network front-net

policies (3):
  policy[0] a:
    warning: from "client-x" names no entry; it resolves by its prefix "client" to 172.30.1.10, the ip of entry "172.30.1.10" (container_name "client-a")
    forward accept: IPTABLES -w -I CHAIN -p tcp -s 172.30.1.10 -d 172.30.1.9 --dport 80 -m comment --comment a -j ACCEPT
    (older copies of it deleted once it is in, and once per chain the rule: IPTABLES -w -I CHAIN -m state --state established,related -j ACCEPT)
    raw accept, where the raw PREROUTING chain holds Docker's drops: IPTABLES -w -t raw -I PREROUTING -i BRIDGE-front-net -p tcp -s 172.30.1.10 -d 172.30.1.9 --dport 80 -m comment --comment a -j ACCEPT
    an earlier version's shape, deleted where it stands in raw PREROUTING: IPTABLES -w -t raw -D PREROUTING -p tcp -s 172.30.1.10 -d 172.30.1.9 --dport 80 -m comment --comment a -j ACCEPT
    an earlier version's shape, deleted where it stands in raw PREROUTING: IPTABLES -w -t raw -D PREROUTING -p tcp -s 172.30.1.9 -d 172.30.1.10 --sport 80 -m comment --comment a -j ACCEPT
  policy[1] b:
    problem: a dnat policy without selector names no container: the Engine has none by the empty name, so only the host rule on iface "eth0" is placed
    on the host, unless present: IPTABLES -w -t nat -I PREROUTING -i eth0 -p tcp --dport 53 -m comment --comment b -j DNAT --to 172.30.1.10:53
  policy[2] c:
    warning: nat snat is not dnat and is ignored: a policy with from is a forward policy
    forward accept: IPTABLES -w -I CHAIN -p tcp -s 172.30.1.10 --dport 22 -m comment --comment c -j ACCEPT
    (older copies of it deleted once it is in, and once per chain the rule: IPTABLES -w -I CHAIN -m state --state established,related -j ACCEPT)
    raw accept, where the raw PREROUTING chain holds Docker's drops: IPTABLES -w -t raw -I PREROUTING -i BRIDGE-front-net -p tcp -s 172.30.1.10 --dport 22 -m comment --comment c -j ACCEPT
    an earlier version's shape, deleted where it stands in raw PREROUTING: IPTABLES -w -t raw -D PREROUTING -p tcp -s 172.30.1.10 --dport 22 -m comment --comment c -j ACCEPT
    an earlier version's shape, deleted where it stands in raw PREROUTING: IPTABLES -w -t raw -D PREROUTING -p tcp -d 172.30.1.10 --sport 22 -m comment --comment c -j ACCEPT

4 problems (the lines marked warning, problem or none): the file loads, and each costs only its entry or policy
)");
}

TEST_F(CliTest, CheckOfAUsableFileExitsZero) {
  std::string path = write("networks.json", R"({
  "networks": {"front": {"network_name": "front-net", "subnet": "172.30.1.0/24",
                         "gateway": "172.30.1.1"}},
  "ips": {"172.30.1.10": {"ip": "172.30.1.10", "container_name": "web-1"}},
  "policies": [{"service_name": "web", "from": "172.30.1.0", "to": "web-1", "port": 80}]
})");
  Outcome o = run({"--check", path});
  EXPECT_EQ(o.status, 0) << o.out;
  // The leading newline ties the match to a whole last line, so it cannot be the tail of a longer
  // one.
  EXPECT_TRUE(o.out.ends_with("\nno problems: every network, address and policy is usable\n"))
      << o.out;
  EXPECT_EQ(o.err, "");
}

// Empty sections are no problem either, so a file that sets up nothing exits with 0.
TEST_F(CliTest, CheckWithoutAFileUsesTheConfiguredPath) {
  std::string path = write("conf.json", R"({"networks": {}, "ips": {}, "policies": []})");
  Outcome o = run({"--check"}, {"NETWORKS_CONFIG_PATH=" + path});
  EXPECT_EQ(o.status, 0) << o.err << o.out;
  // The report starts with the path it read, which proves that the variable was used and not the
  // built-in default.
  EXPECT_EQ(o.out.rfind(path + ": loaded\n", 0), 0u) << o.out;
  EXPECT_NE(o.out.find("\npolicies (0):\n"), std::string::npos) << o.out;
}

// Covers --check, --check-load and --remove-rules together, because all three must report a load
// failure alike: status 1 and one message on standard error.
TEST_F(CliTest, CheckOfAFileThatDoesNotLoadExitsOneWithTheLoadError) {
  // A port written as text has the wrong type, and that refuses the whole file. A number out of
  // range, such as -1, loads and counts as a problem of its policy, with exit status 3.
  std::string broken = write("broken.json", R"({"policies": [{"port": "80"}]})");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    // Only the start of the message is compared; the reason that follows it is left open.
    std::string errorStart;
  } cases[] = {
      {"missing",
       {"--check", (dir_ / "nope.json").string()},
       {},
       "corvane-firewall: failed to read config file " + (dir_ / "nope.json").string()},
      {"default path missing",
       {"--check"},
       {},
       "corvane-firewall: failed to read config file /etc/user/config/networks.json"},
      {"wrong type",
       {"--check", broken},
       {},
       "corvane-firewall: failed to parse config file " + broken},
      {"check-load: missing",
       {"--check-load", (dir_ / "nope.json").string()},
       {},
       "corvane-firewall: failed to read config file " + (dir_ / "nope.json").string()},
      {"check-load: wrong type, the configured path",
       {"--check-load"},
       {"NETWORKS_CONFIG_PATH=" + broken},
       "corvane-firewall: failed to parse config file " + broken},
      // --remove-rules with a file that does not load touches nothing and says why.
      {"remove-rules: missing",
       {"--remove-rules", (dir_ / "nope.json").string()},
       {},
       "corvane-firewall: failed to read config file " + (dir_ / "nope.json").string()},
      {"remove-rules: wrong type",
       {"--remove-rules", broken},
       {},
       "corvane-firewall: failed to parse config file " + broken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The default path lies outside the test's directory, so this case depends on the host and is
    // skipped where the file exists. The conversion to std::string makes == compare the
    // characters; two char pointers would compare addresses.
    if (std::string(c.name) == "default path missing" &&
        std::filesystem::exists("/etc/user/config/networks.json")) {
      continue;  // this host has a real file there
    }
    Outcome o = run(c.args, c.env);
    EXPECT_EQ(o.status, 1);
    // Nothing of a report may appear before the failure, or a script that reads standard output
    // would take it for a result.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind(c.errorStart, 0), 0u) << o.err;
    EXPECT_TRUE(o.err.ends_with("\n")) << o.err;
    // "MAIN:" marks the daemon's own log lines. Its absence shows that these options print a plain
    // message and do not go through the daemon's start.
    EXPECT_EQ(o.err.find("MAIN:"), std::string::npos) << o.err;
  }
}

// --check-load says only whether the file loads, as the daemon decides it: a file whose
// policies have problems still loads (exit 0), a trailing comma does not (exit 1).
TEST_F(CliTest, CheckLoadSaysOnlyWhetherTheFileLoads) {
  // Leaves out networks and ips altogether, and neither name can resolve. Both are matters for
  // --check and not for loading, which is the difference under test.
  std::string problems = write("problems.json", R"({"policies": [{"from": "nobody", "to": "x"}]})");
  Outcome loads = run({"--check-load"}, {"NETWORKS_CONFIG_PATH=" + problems});
  EXPECT_EQ(loads.status, 0) << loads.err;
  EXPECT_EQ(loads.out, problems + ": loads\n");
  EXPECT_EQ(loads.err, "");
  // Ties the two options together on one file: 0 for loading and 3 for its problems. If
  // --check-load ever took over the stricter rule, a reload would fail for a file that the daemon
  // accepts.
  EXPECT_EQ(run({"--check", problems}).status, 3) << "the same file has problems for --check";

  // The closing brace is character 17, counted from 1: one brace, ten characters for the quoted
  // key, colon, space, two brackets and the comma make 16. That is the column in the message
  // below, so a change to this text moves it.
  std::string comma = write("comma.json", "{\"policies\": [],}");
  Outcome refused = run({"--check-load", comma});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  // Compared to the last character, including the JSON parser's own wording, so a change of that
  // library can alter the expected text.
  EXPECT_EQ(refused.err,
            "corvane-firewall: failed to parse config file " + comma +
                ": parse error at line 1, column 17: syntax error while parsing object "
                "key - unexpected '}'; expected string literal\n");
}

// Without arguments the binary is the daemon: a bad Docker setting ends it the daemon's way
// before it touches anything.
TEST_F(CliTest, NoArgumentRunsTheDaemon) {
  Outcome o = run({}, {"DOCKER_HOST=/var/run/docker.sock"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  // Searched for and not compared whole, since the daemon's log may carry more on these lines and
  // between them.
  EXPECT_NE(o.err.find("MAIN: starting corvane firewall container manager\n"), std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("MAIN: failed to create Docker client: failed to create Docker client: "
                       "unable to parse docker host `/var/run/docker.sock`\n"),
            std::string::npos)
      << o.err;
}

}  // namespace
}  // namespace corvane::cli

namespace corvane::cli {
namespace {

// The last line says that nothing of ours is left only when no "left" line stands above it.
TEST(RemovalSummaryTest, SaysNothingIsLeftOnlyWhenNothingThatMayBeOursIs) {
  // Calls the function directly, without a process, as a real removal would need iptables. The
  // first number is what was removed, the second what was left. The second alone decides the
  // wording, so removing nothing still ends in "nothing of ours is left" when it is zero.
  EXPECT_EQ(RemovalSummary(3, 0), "3 removed; nothing of ours is left");
  EXPECT_EQ(RemovalSummary(0, 0), "0 removed; nothing of ours is left");
  // With something left, the claim has to go: the text gives the count and points to the lines
  // printed above it.
  EXPECT_EQ(RemovalSummary(3, 2),
            "3 removed; left 2 that may be ours: it cannot tell them from yours (the left lines "
            "above)");
}

}  // namespace
}  // namespace corvane::cli
