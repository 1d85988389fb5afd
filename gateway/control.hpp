// The one exchange with the control plane, controlJSON, which carries the documents of
// gateway/documents.hpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <string_view>

#include "base/event.hpp"
#include "gateway/documents.hpp"

namespace tw::gateway {

class HttpClient;

// One authenticated exchange. `payload`, when present, is encoded as the request body;
// `result`, when present, receives the decoded answer of a 200. Outcomes: success; the
// decoder's error; tw::ErrUnauthorized for 401 and 403; "invalid control address",
// "control connection unavailable" or "control request unavailable" (tw::errc).
boost::asio::awaitable<boost::system::error_code> controlJSON(
    CancelScope& ctx, HttpClient& client, std::string_view method, std::string_view address,
    std::string_view credential, const Heartbeat* payload, Snapshot* result);

}  // namespace tw::gateway
