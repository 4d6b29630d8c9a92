#include "transport/internet/tcp_hub.h"

#include "transport/internet/named_registry.h"

namespace vexlo::transport::internet {

namespace {

constexpr std::string_view kPkg = "transport/internet";

NamedRegistry<ListenFunc>& listeners() {
  static NamedRegistry<ListenFunc> r;
  return r;
}

}  // namespace

Status RegisterTransportListener(std::string name, ListenFunc listen) {
  std::string duplicate = name + " listener already registered.";
  return listeners().Add(std::move(name), std::move(listen), std::move(duplicate));
}

namespace {

Result<std::shared_ptr<Listener>> listen(const common::Context& ctx, const net::Address& address, net::Port port,
                                         std::shared_ptr<const MemoryStreamConfig> config, ConnHandler handler) {
  if (!config) {
    auto def = ToMemoryStreamConfig(nullptr);
    if (!def) return Error::New(kPkg, "failed to create default stream settings").Base(def.error());
    config = std::move(*def);
  }
  const ListenFunc* f = listeners().Find(config->protocol_name);
  if (!f) return Error::New(kPkg, config->protocol_name + " listener not registered.").AtError();
  auto l = (*f)(ctx, address, port, config, std::move(handler));
  if (!l)
    return Error::New(kPkg, "failed to listen on address: " + net::JoinHostPort(address.String(), port)).Base(l.error());
  return l;
}

}  // namespace

Result<std::shared_ptr<Listener>> ListenTCP(const common::Context& ctx, net::Address address, net::Port port,
                                            std::shared_ptr<const MemoryStreamConfig> config, ConnHandler handler) {
  if (address.IsDomain() && address.Domain() == "localhost") address = net::LocalHostIP();
  if (address.IsDomain()) return Error::New(kPkg, "domain address is not allowed for listening: " + address.Domain());
  return listen(ctx, address, port, std::move(config), std::move(handler));
}

Result<std::shared_ptr<Listener>> ListenUnix(const common::Context& ctx, std::string path,
                                             std::shared_ptr<const MemoryStreamConfig> config, ConnHandler handler) {
  return listen(ctx, net::DomainAddress(std::move(path)), 0, std::move(config), std::move(handler));
}

}  // namespace vexlo::transport::internet
