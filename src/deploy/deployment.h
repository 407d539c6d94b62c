// The settings fixed at build time for one deployment (production or
// loopback): the gateway host table, the public-disk API host, the product
// site, the two embedded dependency documents and the publisher keys. Each executable links the
// generated translation unit of its deployment. Constant; any thread.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace velmorant::deploy {

// One row of the gateway host table: a host name and its direct IPv4 address.
struct GatewayHost {
  std::string_view role;
  std::string_view host;
  std::string_view ipv4;
};

struct Deployment {
  std::string_view name;
  GatewayHost origin;
  GatewayHost jakarta;
  GatewayHost moscow;
  std::string_view publicDiskAPIHost;
  std::string_view productSite;
  std::string_view bootstrapDependenciesJSON;
  std::string_view toolDependenciesJSON;
  // Base64 raw Ed25519 public keys; when any is listed, a channel manifest
  // is taken only with a valid signature by one of them. Several: rotation.
  std::span<const std::string_view> publisherKeys;
  // Test hooks (documented where they are read) are honoured; loopback only.
  bool testHooks = false;

  // Origin, Jakarta, Moscow: the table's order.
  constexpr std::array<GatewayHost, 3> gatewayHosts() const { return {origin, jakarta, moscow}; }
};

// The deployment this executable was built for.
const Deployment& current();

}  // namespace velmorant::deploy
