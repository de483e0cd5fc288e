#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "iptables/listing.h"

namespace corvane::iptables {

// One table of an "iptables-save" listing: its chains, and each chain's rules in the form of a
// verbose listing's rules ("iptables -v -n -L"), so that they compare as listed rules do.
struct SavedTable {
  std::set<std::string> chains;                          // every chain the table declares
  std::map<std::string, std::vector<ListedRule>> rules;  // by chain, in chain order
};

// The tables of an "iptables-save" listing, by name. Comments and counters are left out. The
// cost is linear in the listing's size.
std::map<std::string, SavedTable> ParseSave(std::string_view text);

// The words of one line as iptables-save writes them: blank-separated, a double-quoted word
// with its '"' and '\' escaped by a backslash.
std::vector<std::string> SavedWords(std::string_view line);

// The rule of the words after "-A CHAIN", as a verbose listing shows it (its number left
// empty). Every word that this form does not name is kept among the match words, so that such
// a rule never compares equal to one of the daemon's.
ListedRule SavedRule(const std::vector<std::string>& words, size_t from = 0);

}  // namespace corvane::iptables
