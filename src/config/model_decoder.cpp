#include "config/model_decoder.h"

#include <array>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "common/quote.h"
#include "config/field_keys.h"
#include "config/key_fold.h"

namespace corvane::config {
namespace {

using Json = nlohmann::json;
using NetworkMap = std::unordered_map<std::string, NetworkConfig>;
using IPMap = std::unordered_map<std::string, IPConfig>;
using PolicyList = std::vector<PolicyConfig>;

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// What the next value is decoded into.
struct Skip {};      // a key that matches no field
struct TopLevel {};  // the whole file
struct Text {        // a text field
  std::string* field;
};
struct Port {  // the one number field
  int64_t* field;
};
template <class Entry>
struct EntryMap {  // `networks` or `ips`
  std::unordered_map<std::string, Entry>* map;
};
struct Policies {
  PolicyList* list;
};
template <class Entry>
struct MapEntry {  // one value of `networks` or `ips`
  std::unordered_map<std::string, Entry>* map;
  std::string key;
};
struct PolicyElement {
  PolicyList* list;
  size_t index;
};
using Target = std::variant<Skip, TopLevel, Text, Port, EntryMap<NetworkConfig>, EntryMap<IPConfig>,
                            Policies, MapEntry<NetworkConfig>, MapEntry<IPConfig>, PolicyElement>;

// An open object or array and what its members go into.
struct PolicyArray {
  PolicyList* list;
  size_t count;  // elements decoded so far
};
using Container = std::variant<NetworksConfig*, NetworkMap*, IPMap*, PolicyArray, NetworkConfig*,
                               IPConfig*, PolicyConfig*>;

const char* wantOf(const Target& t) {
  return std::visit(Overloaded{
                        [](const Text&) { return "a string"; },
                        [](const Port&) { return "an integer"; },
                        [](const Policies&) { return "an array"; },
                        [](const auto&) { return "an object"; },
                    },
                    t);
}

// The index of the name that `key` matches: exact first, then by case folding; -1 for none.
template <size_t N>
int matchField(std::string_view key, const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i) {
    if (key == names[i]) return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (foldEquals(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

// A number token written as an integer: optional minus, digits, nothing else.
bool isIntegerToken(std::string_view s) {
  if (s.starts_with('-')) s.remove_prefix(1);
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

template <class T, class... Ts>
constexpr bool isOneOf = (std::is_same_v<T, Ts> || ...);

// The SAX handler: keeps a stack of open containers and the target of the next value.
class Decoder {
 public:
  explicit Decoder(NetworksConfig& model) : model_(model) {}

  const Error& error() const { return *error_; }

  bool null() {
    return value(false, [&](auto& t) -> bool {
      using T = std::decay_t<decltype(t)>;
      if constexpr (isOneOf<T, EntryMap<NetworkConfig>, EntryMap<IPConfig>>) {
        t.map->clear();
      } else if constexpr (std::is_same_v<T, Policies>) {
        t.list->clear();
      } else if constexpr (isOneOf<T, MapEntry<NetworkConfig>, MapEntry<IPConfig>>) {
        (*t.map)[t.key] = {};
      } else if constexpr (std::is_same_v<T, PolicyElement>) {
        policyAt(t) = PolicyConfig{};
      }
      return true;  // a text field, `port`, the top level: left as they are
    });
  }

  bool boolean(bool) { return scalar("a boolean"); }

  bool number_integer(Json::number_integer_t n) {
    return value(false, [&](auto& t) -> bool {
      if constexpr (std::is_same_v<std::decay_t<decltype(t)>, Port>) {
        *t.field = n;
        return true;
      } else {
        return wrongType(t, "a number");
      }
    });
  }

  bool number_unsigned(Json::number_unsigned_t n) {
    return value(false, [&](auto& t) -> bool {
      if constexpr (std::is_same_v<std::decay_t<decltype(t)>, Port>) {
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return outOfRange();
        *t.field = static_cast<int64_t>(n);
        return true;
      } else {
        return wrongType(t, "a number");
      }
    });
  }

  // The reader gives "-0" and integers beyond 64 bits as floating point; `token` is the
  // number as written.
  bool number_float(Json::number_float_t, const std::string& token) {
    return value(false, [&](auto& t) -> bool {
      if constexpr (std::is_same_v<std::decay_t<decltype(t)>, Port>) {
        if (!isIntegerToken(token)) return wrongType(t, "the number " + token);
        int64_t n;
        auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
        if (ec != std::errc() || end != token.data() + token.size()) return outOfRange();
        *t.field = n;
        return true;
      } else {
        return wrongType(t, "a number");
      }
    });
  }

  bool string(std::string& s) {
    return value(false, [&](auto& t) -> bool {
      if constexpr (std::is_same_v<std::decay_t<decltype(t)>, Text>) {
        *t.field = s;
        return true;
      } else {
        return wrongType(t, "a string");
      }
    });
  }

  bool binary(Json::binary_t&) { return scalar("binary data"); }

  bool start_object(std::size_t) {
    return value(true, [&](auto& t) -> bool {
      using T = std::decay_t<decltype(t)>;
      if constexpr (std::is_same_v<T, TopLevel>) {
        open(&model_);
      } else if constexpr (isOneOf<T, EntryMap<NetworkConfig>, EntryMap<IPConfig>>) {
        open(t.map);  // a repeated `networks` or `ips` adds to the entries it holds
      } else if constexpr (isOneOf<T, MapEntry<NetworkConfig>, MapEntry<IPConfig>>) {
        auto& entry = (*t.map)[t.key];
        entry = {};  // a repeated key leaves the later entry whole
        open(&entry);
      } else if constexpr (std::is_same_v<T, PolicyElement>) {
        open(&policyAt(t));  // decoded over the earlier policy at this position
      } else {
        return wrongType(t, "an object");
      }
      return true;
    });
  }

  bool start_array(std::size_t) {
    return value(true, [&](auto& t) -> bool {
      if constexpr (std::is_same_v<std::decay_t<decltype(t)>, Policies>) {
        open(PolicyArray{t.list, 0});
        return true;
      } else {
        return wrongType(t, "an array");
      }
    });
  }

  bool end_object() { return close(); }

  bool end_array() {
    if (skipDepth_ == 0) {
      auto& array = std::get<PolicyArray>(stack_.back().container);
      array.list->resize(array.count);  // a repeated `policies` takes the later length
    }
    return close();
  }

  bool key(std::string& k) {
    if (skipDepth_ > 0) return true;
    const Frame& frame = stack_.back();
    next_ = Skip{};
    std::visit(Overloaded{
                   [&](NetworksConfig* c) {
                     selectField(k, kTopKeys,
                                 {EntryMap<NetworkConfig>{&c->Networks},
                                  EntryMap<IPConfig>{&c->IPs}, Policies{&c->Policies}});
                   },
                   [&](NetworkMap* m) {
                     selectEntry(MapEntry<NetworkConfig>{m, k}, k);
                   },
                   [&](IPMap* m) {
                     selectEntry(MapEntry<IPConfig>{m, k}, k);
                   },
                   [&](NetworkConfig* n) {
                     selectField(k, kNetworkKeys,
                                 {Text{&n->NetworkName}, Text{&n->Subnet}, Text{&n->Gateway}});
                   },
                   [&](IPConfig* ip) {
                     selectField(k, kIPKeys,
                                 {Text{&ip->IP}, Text{&ip->ContainerName}, Text{&ip->Selector},
                                  Text{&ip->ServiceName}});
                   },
                   [&](PolicyConfig* p) {
                     selectField(k, kPolicyKeys,
                                 {Text{&p->ServiceName}, Text{&p->ContainerName},
                                  Text{&p->Selector}, Text{&p->From}, Text{&p->To}, Port{&p->Port},
                                  Text{&p->Proto}, Text{&p->Name}, Text{&p->Iface}, Text{&p->Nat}});
                   },
                   [&](const PolicyArray&) {},  // arrays have no keys
               },
               frame.container);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without the tag.
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
      if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    error_ = Error(EscapeControls(what));  // it may quote bytes of the file
    return false;
  }

 private:
  struct Frame {
    Container container;
    std::string path;  // where the container stands, for messages
  };

  // Messages name a field by its key as defined for the file, an entry by its key as written.
  template <size_t N>
  void selectField(std::string_view k, const std::array<std::string_view, N>& names,
                   const std::array<Target, N>& targets) {
    int i = matchField(k, names);
    if (i < 0) return;
    next_ = targets[i];
    const std::string& parent = stack_.back().path;
    nextPath_ = parent.empty() ? std::string(names[i]) : parent + "." + std::string(names[i]);
  }

  void selectEntry(Target entry, std::string_view k) {
    next_ = std::move(entry);
    nextPath_ = fmt::format("{}[{:?}]", stack_.back().path, k);
  }

  // Takes the target of the value that starts now and hands it to `decode`. Inside a skipped
  // value only the nesting is followed; `opens` tells whether the value is an object or array.
  template <class F>
  bool value(bool opens, F&& decode) {
    if (skipDepth_ > 0) {
      if (opens) ++skipDepth_;
      return true;
    }
    Target target;
    if (stack_.empty()) {
      target = TopLevel{};
      path_ = "";
    } else if (auto* array = std::get_if<PolicyArray>(&stack_.back().container)) {
      path_ = fmt::format("{}[{}]", stack_.back().path, array->count);
      target = PolicyElement{array->list, array->count++};
    } else {
      target = std::exchange(next_, Skip{});
      path_ = std::move(nextPath_);
    }
    if (std::holds_alternative<Skip>(target)) {
      if (opens) skipDepth_ = 1;
      return true;
    }
    return std::visit([&](auto& t) -> bool { return decode(t); }, target);
  }

  bool scalar(const char* got) {
    return value(false, [&](auto& t) -> bool { return wrongType(t, got); });
  }

  void open(Container container) { stack_.push_back(Frame{container, path_}); }

  bool close() {
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  static PolicyConfig& policyAt(const PolicyElement& e) {
    if (e.index == e.list->size()) e.list->emplace_back();
    return (*e.list)[e.index];
  }

  bool wrongType(const Target& t, std::string_view got) {
    std::string_view where = path_;
    if (where.empty()) where = "the top-level value";
    error_ = Errorf("wrong type for {}: got {}, want {}", where, got, wantOf(t));
    return false;
  }

  bool outOfRange() {
    error_ = Errorf("wrong type for {}: the number does not fit a 64-bit integer", path_);
    return false;
  }

  NetworksConfig& model_;
  std::vector<Frame> stack_;
  Target next_ = Skip{};  // target of the value after the last key
  std::string nextPath_;
  std::string path_;      // where the current value stands
  size_t skipDepth_ = 0;  // open containers inside a skipped value
  std::optional<Error> error_;
};

}  // namespace

Status decodeModel(std::string_view text, NetworksConfig& model) {
  Decoder decoder(model);
  bool ok;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &decoder, Json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return Errorf("{}", e.what());
  }
  if (!ok) return decoder.error();
  return Status();
}

}  // namespace corvane::config
