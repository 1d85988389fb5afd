/*
 * Puts texts to the errc values through a single Boost error category. make_error_code pairs an
 * errc's integer with category(); when such an error is printed later, both message() overloads
 * cast the integer back and look it up in text(). The lookup only picks a string literal, so
 * nothing about the failing operation reaches the text.
 */
#include "base/errors.hpp"

#include <string>

namespace tw {
namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tarnwick"; }

  std::string message(int ev) const override { return text(static_cast<errc>(ev)); }

  // Overrides the inherited version, which would build a std::string and copy it into the caller's
  // buffer. Buffer and size are ignored here: the returned literal lives as long as the program,
  // so the caller must use the returned pointer and not expect its buffer to be filled.
  char const* message(int ev, char*, std::size_t) const noexcept override {
    return text(static_cast<errc>(ev));
  }

 private:
  static const char* text(errc e) noexcept {
    // There is no default case, so compilers that check switches over enums can report an errc
    // added without a text. Value 2, errc::unavailable, gives "gateway tunnel unavailable".
    switch (e) {
      case errc::ok:
        return "success";
      case errc::unauthorized:
        return "gateway route not authorized";
      case errc::unavailable:
        return "gateway tunnel unavailable";
      case errc::invalid_tunnel_message:
        return "invalid tunnel message";
      case errc::short_write:
        return "short write";
      case errc::short_buffer:
        return "short buffer";
      case errc::oversized_datagram:
        return "oversized tunnel datagram";
      case errc::tls_relay_unavailable:
        return "TLS relay unavailable";
      case errc::verified_tls_hostname_required:
        return "verified TLS hostname required";
      case errc::invalid_local_target:
        return "invalid local target";
      case errc::local_target_not_private:
        return "local target must be private or loopback IP";
      case errc::invalid_control_address:
        return "invalid control address";
      case errc::control_connection_unavailable:
        return "control connection unavailable";
      case errc::control_request_unavailable:
        return "control request unavailable";
      case errc::invalid_control_document:
        return "invalid control document";
      case errc::invalid_gateway_snapshot:
        return "invalid gateway snapshot";
      case errc::invalid_gateway_route:
        return "invalid gateway route";
      case errc::invalid_local_address:
        return "invalid local address";
      case errc::local_target_policy:
        return "local target requires private or loopback IP and valid port";
      case errc::duplicate_gateway_route:
        return "duplicate gateway route";
      case errc::invalid_relay_endpoint:
        return "invalid relay endpoint";
      case errc::duplicate_relay_node:
        return "duplicate relay node";
      case errc::relay_route_not_assigned:
        return "relay route not assigned to gateway";
      case errc::gateway_closed:
        return "gateway closed";
      case errc::gateway_route_update_failed:
        return "gateway route update failed";
      case errc::config_file_unavailable:
        return "gateway configuration file unavailable";
      case errc::config_incomplete:
        return "gateway configuration is incomplete";
      case errc::config_file_writable:
        return "gateway configuration file writable by any user";
      case errc::log_unavailable:
        return "gateway log unavailable";
      case errc::control_url_required:
        return "valid HTTPS control URL and gateway credentials required";
      case errc::insecure_control_loopback_only:
        return "insecure control allowed only on loopback tests";
      case errc::credentials_required:
        return "gateway credentials required";
      case errc::tunnel_ca_unavailable:
        return "tunnel CA file unavailable";
      case errc::invalid_tunnel_ca:
        return "invalid tunnel CA";
      case errc::tunnel_ca_writable:
        return "tunnel CA file writable by any user";
      case errc::timed_out:
        return "i/o timeout";
    }
    // Reached when the integer matches no enumerator, such as 999; the cast from int accepts it.
    return "unknown error";
  }
};

}  // namespace

// Boost tells categories without an id apart by address, so every error_code must refer to this
// same object. Building it on first call also serves ErrUnauthorized and ErrUnavailable, which
// call this during static initialisation.
const boost::system::error_category& category() noexcept {
  static const Category instance;
  return instance;
}

}  // namespace tw
