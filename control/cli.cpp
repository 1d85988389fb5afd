/*
 * Reads the command line, then either prints the usage text, hashes one token, or starts the
 * configuration server and runs it until it stops. runControl drives it all: parseFlags fills a
 * Flags value, and nothing else happens unless that succeeds. For the server, the deployment is
 * loaded first, then the TLS context is made, then both move into ServerOptions and the Server
 * binds its address. A failed step writes one line to err and ends with a non-zero code, so the
 * listener opens only after both files have been accepted.
 */
#include "control/cli.hpp"

#include <istream>
#include <memory>
#include <ostream>

#include "base/log.hpp"
#include "base/netaddr.hpp"
#include "control/deployment.hpp"
#include "control/server.hpp"

namespace tw::control {

// The default address in this text repeats the initial value of Flags::listen in the header, so
// change the two together. The extern declaration in the header is what gives this const pointer
// external linkage.
const char* const kUsage =
    R"(usage: tarnwick-control --deployment FILE --cert CERT.pem --key KEY.pem
                        [--listen IP:PORT] [--fault-switch]
       tarnwick-control --hash-token < token

Serves each gateway of the deployment file its configuration snapshot over HTTPS and
records its heartbeats. The file is re-read when it changes.

  --deployment FILE  the deployment description (JSON)
  --cert FILE        server certificate chain, PEM
  --key FILE         the certificate's private key, PEM
  --listen IP:PORT   listening address (default 127.0.0.1:8443); the status page and
                     the fault switch answer loopback peers only
  --fault-switch     enable POST /v1/fault for failure drills (loopback peers only)
  --hash-token       print the SHA-256 hex of the token read from standard input, for
                     the token_sha256 field of the deployment file
  --help             this text
)";

std::optional<Flags> parseFlags(const std::vector<std::string>& args, std::string& error) {
  Flags f;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> value;
    // Splits at the first '=' only, so --cert=a=b.pem gives the value "a=b.pem". The value is
    // copied out before resize cuts it off the name.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    }
    bool* flag = arg == "--fault-switch"          ? &f.fault_switch
                 : arg == "--help" || arg == "-h" ? &f.help
                 : arg == "--hash-token"          ? &f.hash_token
                                                  : nullptr;
    if (flag) {
      // Even an empty value counts here: --help= is refused just like --fault-switch=off.
      if (value) {
        error = "flag " + arg + " takes no value";
        return std::nullopt;
      }
      *flag = true;
      continue;
    }
    // A value flag given twice keeps the last value, since each one overwrites the same field.
    std::string* field = arg == "--deployment" ? &f.deployment
                         : arg == "--cert"     ? &f.cert
                         : arg == "--key"      ? &f.key
                         : arg == "--listen"   ? &f.listen
                                               : nullptr;
    if (!field) {
      error = "unknown flag " + arg;
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 == args.size()) {
        error = "flag " + arg + " needs a value";
        return std::nullopt;
      }
      // Stepping i past the value keeps the loop from reading it as a flag on its next turn.
      value = args[++i];
    }
    *field = *value;
  }
  // These two modes need no files, so they return before the required flags and the listen address
  // are checked. Syntax errors anywhere on the line have still been reported by now.
  if (f.help || f.hash_token) return f;
  for (auto [name, v] : {std::pair{"--deployment", &f.deployment}, std::pair{"--cert", &f.cert},
                         std::pair{"--key", &f.key}}) {
    // An explicit empty value such as --key= is reported as missing too.
    if (v->empty()) {
      error = std::string("missing ") + name;
      return std::nullopt;
    }
  }
  auto hp = net::split_host_port(f.listen);
  auto ip = hp ? net::parse_ip(hp->host) : std::nullopt;
  auto port = hp ? net::parse_int(hp->port) : std::nullopt;
  // Port 0 passes, unlike in the deployment file: the system then picks a free port, and
  // runControl logs the one it got.
  if (!ip || !port || *port < 0 || *port > 65535) {
    error = "--listen must be a literal IP and a port, such as 127.0.0.1:8443";
    return std::nullopt;
  }
  return f;
}

int runControl(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
               std::ostream& err) {
  std::string error;
  auto flags = parseFlags(args, error);
  if (!flags) {
    err << "tarnwick-control: " << error << " (see --help)\n";
    return 2;
  }
  // Tested first, so --help wins when --hash-token is given as well.
  if (flags->help) {
    out << kUsage;
    return 0;
  }
  if (flags->hash_token) {
    std::string token;
    // Only the first line is hashed, without its line ending. The '\r' of a CRLF ending must go
    // too, or the hash would not match the token itself.
    std::getline(in, token);
    if (!token.empty() && token.back() == '\r') token.pop_back();
    if (token.empty()) {
      err << "tarnwick-control: no token on standard input\n";
      return 1;
    }
    out << tokenHash(token) << "\n";
    return 0;
  }

  auto deployment = loadDeployment(flags->deployment, error);
  if (!deployment) {
    err << "tarnwick-control: " << error << "\n";
    return 1;
  }
  auto tls = makeServerContext(flags->cert, flags->key, error);
  if (!tls) {
    err << "tarnwick-control: " << error << "\n";
    return 1;
  }
  auto hp = net::split_host_port(flags->listen);
  ServerOptions options;
  options.deployment_path = flags->deployment;
  // The deployment is moved into a shared const object, so the local optional holds only a
  // moved-from value from here on.
  options.deployment = std::make_shared<const Deployment>(std::move(*deployment));
  options.tls = std::move(tls);
  // Both dereferences and the narrowing cast rely on parseFlags having accepted this same string,
  // with a port of 0..65535.
  options.listen = {*net::parse_ip(hp->host),
                    static_cast<unsigned short>(*net::parse_int(hp->port))};
  options.fault_switch = flags->fault_switch;
  // Must be read before options is moved into the server.
  const auto gateways = options.deployment->gateways.size();

  Server server(std::move(options));
  if (auto ec = server.listen()) {
    err << "tarnwick-control: cannot listen on " << flags->listen << ": " << ec.message() << "\n";
    return 1;
  }
  auto ep = server.local_endpoint();
  std::string where =
      ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
  log::line("tarnwick-control listening on https://" + where + ":" + std::to_string(ep.port()) +
            ", gateways: " + std::to_string(gateways) +
            (flags->fault_switch ? ", fault switch on" : ""));
  server.stop_on_signals();
  server.run();
  log::line("tarnwick-control stopped");
  return 0;
}

}  // namespace tw::control
