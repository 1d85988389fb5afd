/*
 * Performs one request to the control plane and reduces whatever happens to a single error code.
 * Method and address are checked before the client is called. When the caller wants a record, body
 * pieces go into a SnapshotDecoder, whose finish gives the verdict on a 200.
 */
#include "gateway/control.hpp"

#include <optional>

#include "base/errors.hpp"
#include "gateway/http_client.hpp"
#include "gateway/url.hpp"

namespace tw::gateway {

using boost::system::error_code;

boost::asio::awaitable<error_code> controlJSON(CancelScope& ctx, HttpClient& client,
                                               std::string_view method, std::string_view address,
                                               std::string_view credential,
                                               const Heartbeat* payload, Snapshot* result) {
  HttpRequest req;
  if (payload != nullptr) req.body = encodeHeartbeat(*payload);

  bool method_ok = !method.empty();
  // Accepts the characters of an HTTP token: "GET" passes, while "GET /" fails on the space.
  for (char c : method) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
      method_ok = false;
  }
  if (!method_ok || !parse_url(address)) co_return errc::invalid_control_address;
  req.method = std::string(method);
  req.url = std::string(address);
  req.headers = {{"Authorization", "Bearer " + std::string(credential)},
                 {"Content-Type", "application/json"}};

  std::optional<SnapshotDecoder> decoder;
  if (result != nullptr) decoder.emplace(*result);
  // Only a 200 answer with a record to fill has its body read at all.
  req.body_limit = [&](unsigned status) -> std::size_t {
    return status == 200 && decoder ? kSnapshotLimit : 0;
  };
  // Uses decoder without a test, relying on the zero limit above when there is no record to fill.
  req.body_enough = [&](std::string_view piece) { return decoder->write(piece); };

  HttpResponse res;
  if (co_await client.request(ctx, req, res)) co_return errc::control_connection_unavailable;
  switch (res.status) {
    case 200:
      // Without a record the status alone decides, and a body error does not matter.
      if (!decoder) co_return error_code{};
      if (res.body_error) {
        // The value may have been complete before the body failed.
        if (auto ec = decoder->finish(); !ec) co_return ec;
        co_return res.body_error;
      }
      co_return decoder->finish();
    case 401:
    case 403:
      co_return ErrUnauthorized;
    default:
      co_return errc::control_request_unavailable;
  }
}

}  // namespace tw::gateway
