// The server core's request reading on arbitrary bytes, in pieces of a size the input picks,
// with the limits the companions serve with: no crash, the buffer never past its bound, no
// request consuming more than its allowance or carrying more body than the limit, refusals
// only as 400, 413 or 431, and the requests that are read the same whatever the pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_server.hpp"

namespace {

namespace http = boost::beast::http;
using tw::server::RequestReader;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Read {
  std::vector<std::string> requests;  // method, target, fields and body, flattened
  unsigned refusal = 0;
};

Read readAll(std::string_view input, std::size_t piece) {
  const tw::server::RequestLimits limits = tw::server::HttpSettings{}.limits;
  const std::size_t buffer_bound = std::size_t{limits.header} + limits.framing;
  const std::uint64_t allowance = std::uint64_t{limits.header} + limits.body + limits.framing;
  RequestReader reader(limits);
  Read out;
  std::uint64_t fed = 0, used_before = 0;
  for (;;) {
    const auto state = reader.parse();
    check(reader.buffered() <= buffer_bound);
    if (state == RequestReader::State::done) {
      const std::uint64_t used = fed - reader.buffered();
      check(used - used_before <= allowance);
      used_before = used;
      auto m = reader.release();
      check(m.body().size() <= limits.body);
      std::string flat = std::string(m.method_string()) + ' ' + std::string(m.target());
      for (const auto& f : m)
        flat += '\n' + std::string(f.name_string()) + ':' + std::string(f.value());
      out.requests.push_back(flat + "\n\n" + m.body());
      continue;
    }
    if (state == RequestReader::State::failed) {
      out.refusal = static_cast<unsigned>(reader.refusal());
      check(out.refusal == 400 || out.refusal == 413 || out.refusal == 431);
      return out;
    }
    if (input.empty()) return out;
    auto room = reader.prepare(piece);
    check(room.size() > 0);
    const std::size_t n = std::min(room.size(), input.size());
    std::memcpy(room.data(), input.data(), n);
    reader.commit(n);
    input.remove_prefix(n);
    fed += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const Read pieces = readAll(input, piece);
  const Read whole = readAll(input, input.size() + 1);
  const std::size_t both = std::min(pieces.requests.size(), whole.requests.size());
  for (std::size_t i = 0; i < both; ++i) check(pieces.requests[i] == whole.requests[i]);
  return 0;
}
