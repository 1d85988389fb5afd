// The configuration file decoder on arbitrary bytes, cut to the file's byte limit as the
// process does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gateway/config_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, tw::gateway::kConfigFileLimit);
  tw::gateway::FileConfig cfg;
  (void)tw::gateway::decode_config(text, cfg);
  return 0;
}
