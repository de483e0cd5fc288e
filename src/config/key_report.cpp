#include "config/key_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>

#include "common/quote.h"
#include "config/config.h"
#include "config/field_keys.h"
#include "config/key_fold.h"

namespace corvane::config {
namespace {

using Json = nlohmann::json;

// What an open object or array of the file is.
enum class Kind { kTop, kNetworkMap, kIPMap, kPolicyArray, kNetwork, kIP, kPolicy, kOther };

std::span<const std::string_view> keysOf(Kind kind) {
  switch (kind) {
    case Kind::kTop:
      return kTopKeys;
    case Kind::kNetwork:
      return kNetworkKeys;
    case Kind::kIP:
      return kIPKeys;
    case Kind::kPolicy:
      return kPolicyKeys;
    default:
      return {};
  }
}

// The field that `key` fills, as the decoder matches it: exactly, else by case folding.
std::optional<size_t> fieldOf(std::string_view key, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (key == names[i]) return i;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (foldEquals(key, names[i])) return i;
  }
  return std::nullopt;
}

// Edit distance with adjacent transpositions ("form" is one step from "from"), on ASCII
// lower case.
size_t distance(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The known key nearest to `key`: one edit away for a key of up to five bytes, two for a longer
// one, none for one or two bytes (every short key is near some field).
std::optional<std::string_view> nearest(std::string_view key,
                                        std::span<const std::string_view> names) {
  if (key.size() > 64) return std::nullopt;  // no key is that long; spare the table
  std::optional<std::string_view> best;
  size_t bestDistance = key.size() <= 2 ? 0 : key.size() <= 5 ? 2 : 3;  // one more than allowed
  for (std::string_view name : names) {
    size_t d = distance(key, name);
    if (d < bestDistance) {
      best = name;
      bestDistance = d;
    }
  }
  return best;
}

class Reporter {
 public:
  std::vector<std::string> notes;

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(Json::number_integer_t) { return scalar(); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(); }
  bool number_float(Json::number_float_t, const std::string&) { return scalar(); }
  bool string(std::string&) { return scalar(); }
  bool binary(Json::binary_t&) { return scalar(); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  bool key(std::string& k) {
    Frame& f = stack_.back();
    pendingKey_ = k;
    if (f.kind == Kind::kNetworkMap || f.kind == Kind::kIPMap) {
      const char* what = f.kind == Kind::kNetworkMap ? "label" : "address";
      if (!f.entries.insert(k).second) {
        notes.push_back(fmt::format("{}: {} {} stands twice; the later entry replaces the earlier",
                                    f.path, what, Quote(k)));
      }
      return true;
    }
    std::span<const std::string_view> names = keysOf(f.kind);
    if (names.empty()) return true;
    std::optional<size_t> field = fieldOf(k, names);
    if (!field) {
      std::string note = fmt::format("{}: unknown key {} is ignored", where(f), Quote(k));
      if (std::optional<std::string_view> guess = nearest(k, names)) {
        note += fmt::format(" (did you mean {}?)", Quote(*guess));
      }
      notes.push_back(std::move(note));
      return true;
    }
    auto [earlier, first] = f.fields.emplace(*field, k);
    if (!first) {
      notes.push_back(
          fmt::format("{}: key {} repeats {}, which fills the same field; the later "
                      "is decoded over the earlier",
                      where(f), Quote(k), Quote(earlier->second)));
    }
    return true;
  }

 private:
  struct Frame {
    Kind kind;
    std::string path;
    std::map<size_t, std::string> fields;  // by field, the first key that filled it
    std::set<std::string> entries;         // the labels or addresses of a map
    size_t count = 0;                      // the elements of an array so far
  };

  static std::string where(const Frame& f) { return f.path.empty() ? "the top level" : f.path; }

  // The kind and path of the value that starts now, which is an object when `object`.
  std::pair<Kind, std::string> child(bool object) {
    if (stack_.empty()) return {object ? Kind::kTop : Kind::kOther, ""};
    Frame& f = stack_.back();
    switch (f.kind) {
      case Kind::kTop: {
        std::optional<size_t> field = fieldOf(pendingKey_, kTopKeys);
        if (!field) return {Kind::kOther, ""};
        std::string name(kTopKeys[*field]);
        if (*field == 0 && object) return {Kind::kNetworkMap, name};
        if (*field == 1 && object) return {Kind::kIPMap, name};
        if (*field == 2 && !object) return {Kind::kPolicyArray, name};
        return {Kind::kOther, ""};
      }
      case Kind::kNetworkMap:
      case Kind::kIPMap:
        if (!object) return {Kind::kOther, ""};
        return {f.kind == Kind::kNetworkMap ? Kind::kNetwork : Kind::kIP,
                fmt::format("{}[{}]", f.path, Quote(pendingKey_))};
      case Kind::kPolicyArray: {
        size_t index = f.count++;
        if (!object) return {Kind::kOther, ""};
        return {Kind::kPolicy, fmt::format("{}[{}]", f.path, index)};
      }
      default:
        return {Kind::kOther, ""};
    }
  }

  bool scalar() {
    if (!stack_.empty() && stack_.back().kind == Kind::kPolicyArray) ++stack_.back().count;
    return true;
  }

  bool open(bool object) {
    auto [kind, path] = child(object);
    stack_.push_back(Frame{kind, std::move(path), {}, {}, 0});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Frame> stack_;
  std::string pendingKey_;
};

}  // namespace

std::vector<std::string> ReportKeys(std::string_view text) {
  Reporter reporter;
  try {
    Json::sax_parse(text.begin(), text.end(), &reporter, Json::input_format_t::json,
                    /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    // what was seen so far stands
  }
  return std::move(reporter.notes);
}

std::vector<std::string> ReportNat(const NetworksConfig& cfg) {
  std::vector<std::string> notes;
  for (size_t i = 0; i < cfg.Policies.size(); ++i) {
    const std::string& nat = cfg.Policies[i].Nat;
    if (nat.empty() || nat == "dnat") continue;
    notes.push_back(
        fmt::format("policies[{}]: nat {} is not \"dnat\", the only value that acts; "
                    "the policy places no DNAT rule",
                    i, Quote(nat)));
  }
  return notes;
}

}  // namespace corvane::config
