#include "frame/connection_tips.h"

#include <fmt/core.h>

#include <initializer_list>

namespace qb::frame {
namespace {

bool HasAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::string ConnectionTip(std::string_view failure, const TransportSide& side) {
  // The texts are OpenSSL's (through gRPC) and libcurl's.
  if (HasAny(failure, {"certificate verify failed", "CERTIFICATE_VERIFY_FAILED",
                       "SSL certificate problem", "unable to get local issuer certificate",
                       "self-signed certificate", "self signed certificate"})) {
    std::string flag = side.ca_flag.empty() ? "the connection's CA setting" : side.ca_flag;
    return fmt::format(
        "the server's certificate is not signed by an authority this client trusts: pass that "
        "authority's certificate with {}",
        flag);
  }
  if (side.tls && HasAny(failure, {"wrong version number", "WRONG_VERSION_NUMBER",
                                   "packet length too long", "http request"})) {
    return fmt::format("the server speaks plain text and this client TLS: {}", side.to_plain);
  }
  if (!side.tls && HasAny(failure, {"Socket closed", "Empty reply from server",
                                    "Connection reset by peer", "Recv failure"})) {
    return fmt::format(
        "the server closed the connection at once, as a TLS server does when spoken to in plain "
        "text: if it speaks TLS, {}",
        side.to_tls);
  }
  return "";
}

base::Error WithConnectionTip(base::Error err, const TransportSide& side) {
  std::string tip = ConnectionTip(err.Message(), side);
  if (tip.empty()) return err;
  std::string text = fmt::format("{} ({})", err.Message(), tip);
  return base::Error::WithCause(std::move(text), std::move(err));
}

std::string HostPortTip(std::string_view flag, std::string_view address) {
  size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view name = address.substr(0, scheme);
  if (name != "http" && name != "https") return "";
  std::string_view host_port = address.substr(scheme + 3);
  if (size_t slash = host_port.find('/'); slash != std::string_view::npos)
    host_port = host_port.substr(0, slash);
  std::string port_note =
      host_port.find(':') == std::string_view::npos ? (name == "http" ? ":80" : ":443") : "";
  return fmt::format("{} takes HOST:PORT, not a URL: use {} {}{}{}", flag, flag, host_port,
                     port_note, name == "http" ? " with --insecure for a plain-text server" : "");
}

}  // namespace qb::frame
