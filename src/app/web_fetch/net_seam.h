#pragma once
// Where outgoing web requests meet the network: the name resolver and the address a connection
// is finally made to. The application uses the system's; tests put in a resolver that answers
// chosen (public) addresses and a dialer that sends every connection to a loopback server, so
// nothing leaves the machine even when the code under test goes wrong.

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavlo::app {

struct NetSeam {
  // The addresses (numeric text, IPv6 without brackets) of a host name for a port; empty when
  // unset, which means the system resolver (getaddrinfo).
  std::function<Result<std::vector<std::string>>(std::string_view host, std::uint16_t port)>
      resolve;
  // Called with each address a connection is about to be made to; it may change the address
  // (and its length) to dial somewhere else. Empty means connect as given.
  std::function<void(sockaddr_storage& address, socklen_t& length)> dial;
};

// The system resolver: every distinct address of host for port, in the resolver's order.
Result<std::vector<std::string>> system_resolve(std::string_view host, std::uint16_t port);

}  // namespace tavlo::app
