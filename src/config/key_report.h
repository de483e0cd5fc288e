#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::config {

// Where the decoder quietly drops or overwrites what the file says: a key that fills no field
// (with the field it most likely meant), a key that repeats one before it in the same record
// (also when the two differ only in case, since both fill one field), and a label or address
// that stands twice in `networks` or `ips`. Each note names the key and where it stands
// ("policies[1]", "networks[\"front\"]", "the top level"). Reports only: what loads is the
// decoder's business. `text` must be JSON that decodes; anything else gives what was seen
// before the fault.
std::vector<std::string> ReportKeys(std::string_view text);

struct NetworksConfig;

// The policies whose nat is set to anything but "dnat", the only value that acts: a pass
// places no DNAT rule for them, and says nothing of it. One note per policy, placed as above.
std::vector<std::string> ReportNat(const NetworksConfig& cfg);

}  // namespace corvane::config
