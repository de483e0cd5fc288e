#include "docker/answers.h"

#include "docker/json_decode.h"

namespace corvane::docker {

Result<std::vector<std::string>> DecodeNetworkList(std::string_view body) {
  auto doc = ParseJSON(body);
  if (!doc.ok()) return doc.error();
  std::vector<std::string> names;
  if (doc.value().is_null()) return names;
  if (!doc.value().is_array()) return TypeError(doc.value(), "a value", "[]network.Summary");
  for (const auto& item : doc.value()) {
    std::string n;
    if (!item.is_null() && !item.is_object()) return TypeError(item, "a value", "network.Summary");
    if (Status st = ReadString(item, "Name", "network.Summary.Name", n); !st.ok()) {
      return st.error();
    }
    names.push_back(std::move(n));
  }
  return names;
}

Status DecodeNetworkCreate(std::string_view body) {
  auto doc = ParseJSON(body);
  if (!doc.ok()) return doc.error();
  if (doc.value().is_null()) return Status();
  if (!doc.value().is_object()) {
    return TypeError(doc.value(), "a value", "network.CreateResponse");
  }
  std::string id, warning;  // read to check the answer, then dropped
  if (Status st = ReadString(doc.value(), "Id", "network.CreateResponse.Id", id); !st.ok()) {
    return st;
  }
  return ReadString(doc.value(), "Warning", "network.CreateResponse.Warning", warning);
}

Result<ContainerState> DecodeContainerInspect(std::string_view body) {
  auto doc = ParseJSON(body);
  if (!doc.ok()) return doc.error();
  ContainerState state;
  if (doc.value().is_null()) return state;
  if (!doc.value().is_object())
    return TypeError(doc.value(), "a value", "container.InspectResponse");
  const nlohmann::json* st = Member(doc.value(), "State");
  if (!st || st->is_null()) return state;
  if (!st->is_object()) return TypeError(*st, "State", "container.State");
  state.hasState = true;
  if (Status s = ReadBool(*st, "Running", "State.Running", state.running); !s.ok()) {
    return s.error();
  }
  if (Status s = ReadInt64(*st, "Pid", "State.Pid", state.pid); !s.ok()) return s.error();
  return state;
}

}  // namespace corvane::docker
