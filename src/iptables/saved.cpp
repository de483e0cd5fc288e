// iptables-save's listing read into listed rules. A verbose listing of a chain ("iptables -L
// -v") and iptables-save show the same rules; the daemon reads the second, which lists a whole
// table in one run, and turns each rule into the first's form, in which its rules are compared.

#include "iptables/saved.h"

#include <utility>

namespace corvane::iptables {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// "80" or "1000:2000" after a port option, as a verbose listing shows it: "dpt:80",
// "dpts:1000:2000", "dpt:!80" for a negated port.
std::string portWord(std::string_view single, const std::string& value, bool negated) {
  std::string word(single);
  if (value.find(':') != std::string::npos) word.insert(word.size() - 1, "s");
  if (negated) word += "!";
  return word + value;
}

// The modules whose options SavedRule turns into a verbose listing's words; any other module's
// options are kept as they are.
bool isPortModule(const std::string& m) { return m == "tcp" || m == "udp"; }

}  // namespace

std::vector<std::string> SavedWords(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    if (i == line.size()) break;
    std::string word;
    if (line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        word += line[i];
      }
      ++i;  // the closing quote
    } else {
      while (i < line.size() && !isSpace(line[i])) word += line[i++];
    }
    out.push_back(std::move(word));
  }
  return out;
}

ListedRule SavedRule(const std::vector<std::string>& words, size_t from) {
  ListedRule r;
  r.prot = "0";
  r.opt = "--";
  r.source = "0.0.0.0/0";
  r.destination = "0.0.0.0/0";
  r.in = "*";
  r.out = "*";
  std::string module;  // the "-m" module whose options follow, or "-j" for the target's
  bool negated = false;
  for (size_t i = from; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "!") {
      negated = true;
      continue;
    }
    std::string neg = negated ? "!" : "";
    bool hasValue = i + 1 < words.size();
    auto value = [&]() -> std::string { return hasValue ? words[++i] : std::string(); };
    if (hasValue && (w == "-s" || w == "-d" || w == "-i" || w == "-o" || w == "-p")) {
      std::string v = neg + value();
      if (w == "-s") r.source = v;
      if (w == "-d") r.destination = v;
      if (w == "-i") r.in = v;
      if (w == "-o") r.out = v;
      if (w == "-p") r.prot = v;
    } else if (w == "-f") {
      r.opt = negated ? "!f" : "-f";
    } else if (w == "-m" && hasValue && !negated) {
      module = value();
      // A port module's name stands first among its words, as a verbose listing shows it;
      // comment, state and conntrack show their options only.
      if (isPortModule(module)) {
        r.matches.push_back(module);
      } else if (module != "comment" && module != "state" && module != "conntrack") {
        r.matches.push_back("-m");
        r.matches.push_back(module);
      }
    } else if ((w == "-j" || w == "-g") && hasValue && !negated) {
      r.target = value();
      if (w == "-g") r.matches.push_back("[goto]");
      module = "-j";
    } else if (isPortModule(module) && (w == "--sport" || w == "--dport") && hasValue) {
      r.matches.push_back(portWord(w == "--sport" ? "spt:" : "dpt:", value(), negated));
    } else if (module == "comment" && w == "--comment" && hasValue && !negated && !r.comment) {
      r.comment = value();
    } else if ((module == "state" && w == "--state") ||
               (module == "conntrack" && w == "--ctstate")) {
      r.matches.push_back(module == "state" ? "state" : "ctstate");
      if (hasValue) r.matches.push_back(neg + value());
    } else if (module == "-j" && r.target == "DNAT" && w == "--to-destination" && hasValue &&
               !negated) {
      r.matches.push_back("to:" + value());
    } else {
      // Kept whole: a word of no form above makes the rule unlike any of the daemon's.
      if (negated) r.matches.push_back("!");
      r.matches.push_back(w);
    }
    negated = false;
  }
  return r;
}

std::map<std::string, SavedTable> ParseSave(std::string_view text) {
  std::map<std::string, SavedTable> out;
  SavedTable* table = nullptr;
  std::map<std::string, size_t> counts;  // the rules numbered so far in each chain of `table`
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("*")) {
      table = &out[std::string(line.substr(1))];
      counts.clear();
    } else if (table && line.starts_with(":")) {
      size_t blank = line.find(' ');
      table->chains.insert(std::string(
          line.substr(1, blank == std::string_view::npos ? std::string_view::npos : blank - 1)));
    } else if (table && line.starts_with("-A ")) {
      std::vector<std::string> words = SavedWords(line);
      if (words.size() < 2) continue;
      ListedRule rule = SavedRule(words, 2);
      rule.num = std::to_string(++counts[words[1]]);
      table->rules[words[1]].push_back(std::move(rule));
    }
  }
  return out;
}

}  // namespace corvane::iptables
