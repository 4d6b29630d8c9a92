/*
 * Keeps one registry of listen functions by transport name. ListenTCP and ListenUnix normalise the
 * address, then listen() picks the function named by the stream config's protocol_name; a null
 * config becomes the default stream config first. Errors from the chosen function are wrapped with
 * the host:port that was asked for. Transports must register before anything listens, or listen()
 * reports "<name> listener not registered.".
 */
#include "transport/internet/tcp_hub.h"

#include "transport/internet/named_registry.h"

namespace vexlo::transport::internet {

namespace {

constexpr std::string_view kPkg = "transport/internet";

// A function-local static, so the registry is built on first use, whichever translation unit
// registers first.
NamedRegistry<ListenFunc>& listeners() {
  static NamedRegistry<ListenFunc> r;
  return r;
}

}  // namespace

Status RegisterTransportListener(std::string name, ListenFunc listen) {
  // The duplicate message is built before `name` is moved into the registry.
  std::string duplicate = name + " listener already registered.";
  return listeners().Add(std::move(name), std::move(listen), std::move(duplicate));
}

namespace {

Result<std::shared_ptr<Listener>> listen(const common::ValueContext& ctx, const common::net::Address& address, common::net::Port port,
                                         std::shared_ptr<const MemoryStreamConfig> config, ConnHandler handler) {
  // A null config is replaced with ToMemoryStreamConfig(nullptr), whose protocol_name then chooses
  // the listener.
  if (!config) {
    auto def = ToMemoryStreamConfig(nullptr);
    if (!def) return Error::New(kPkg, "failed to create default stream settings").Base(def.error());
    config = std::move(*def);
  }
  const ListenFunc* f = listeners().Find(config->protocol_name);
  if (!f) return Error::New(kPkg, config->protocol_name + " listener not registered.").AtError();
  auto l = (*f)(ctx, address, port, config, std::move(handler));
  if (!l)
    return Error::New(kPkg, "failed to listen on address: " + common::net::JoinHostPort(address.String(), port)).Base(l.error());
  return l;
}

}  // namespace

Result<std::shared_ptr<Listener>> ListenTCP(const common::ValueContext& ctx, common::net::Address address, common::net::Port port,
                                            std::shared_ptr<const MemoryStreamConfig> config, ConnHandler handler) {
  // Only the exact domain "localhost" is mapped, to the local host IP, before the domain check;
  // any other name, such as "LocalHost", is refused.
  if (address.IsDomain() && address.Domain() == "localhost") address = common::net::LocalHostIP();
  if (address.IsDomain()) return Error::New(kPkg, "domain address is not allowed for listening: " + address.Domain());
  return listen(ctx, address, port, std::move(config), std::move(handler));
}

Result<std::shared_ptr<Listener>> ListenUnix(const common::ValueContext& ctx, std::string path,
                                             std::shared_ptr<const MemoryStreamConfig> config, ConnHandler handler) {
  // The path travels as a domain with port 0, the pair the raw TCP listener reads as a UNIX
  // socket.
  return listen(ctx, common::net::DomainAddress(std::move(path)), 0, std::move(config), std::move(handler));
}

}  // namespace vexlo::transport::internet
