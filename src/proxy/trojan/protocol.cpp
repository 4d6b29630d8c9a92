/*
 * Builds the Trojan accounts and the request header. AsAccount stores the password and its hex
 * SHA-224 key. WriteHeader lays out the key, CRLF, a command chosen by network, the target and
 * CRLF. ConnWriter puts that header in front of the first write on the connection, and later
 * writes pass straight through.
 */
#include "proxy/trojan/protocol.h"

#include "common/buf/io_errors.h"
#include "common/buf/reader.h"
#include "common/crypto/hash.h"
#include "common/errors/logging.h"
#include "common/protocol/address_parser.h"

namespace vexlo::proxy::trojan {

namespace {

constexpr std::string_view kPackage = "proxy/trojan";
constexpr uint8_t kCrlf[] = {0x0D, 0x0A};
namespace buf = common::buf;
using common::protocol::AddressParser;

Error err(std::string text) { return Error::New(kPackage, std::move(text)); }

}  // namespace

bool MemoryAccount::Equals(const common::protocol::Account& other) const {
  // An account of another protocol fails the cast and compares unequal.
  auto* o = dynamic_cast<const MemoryAccount*>(&other);
  return o && o->password == password;
}

std::shared_ptr<const MemoryAccount> AsAccount(const trojan::Account& a) {
  auto m = std::make_shared<MemoryAccount>();
  m->password = a.password;
  auto d = common::crypto::HashOf(common::crypto::HashKind::Sha224,
                                  {reinterpret_cast<const uint8_t*>(a.password.data()), a.password.size()});
  static constexpr char kHex[] = "0123456789abcdef";
  // The 28-byte SHA-224 digest becomes 56 lower-case hex characters, high nibble first: byte 0xA7
  // gives 'a' then '7'.
  for (size_t i = 0; i < 28; ++i) {
    m->key[2 * i] = kHex[d.bytes[i] >> 4];
    m->key[2 * i + 1] = kHex[d.bytes[i] & 15];
  }
  return m;
}

Status WriteHeader(buf::Buffer& out, const MemoryAccount& account, const common::net::Destination& target) {
  Error e;
  // Both writes record failure in `e`, which is checked once after the pair.
  out.Write(std::string_view(account.key.data(), account.key.size()), &e);
  out.Write(kCrlf, &e);
  if (e) return e;
  if (auto w = out.WriteByte(target.network == common::net::Network::UDP ? kCommandUDP : kCommandTCP)) return w;
  if (auto w = AddressParser::socks().WriteAddressPort(out, target.address, target.port)) return w;
  out.Write(kCrlf, &e);
  return e;
}

asio::awaitable<Status> ConnWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (!header_sent_) {
    // The header and these bytes in one write.
    buf::BufferPtr head = buf::Buffer::New();
    if (auto e = WriteHeader(*head, *account_, target_)) co_return err("failed to write request header").Base(e);
    buf::MultiBuffer out(std::move(head));
    // The header buffer comes first, and the caller's buffers follow it in the same multi-buffer.
    buf::MergeMulti(out, std::move(mb));
    if (auto e = co_await w_->WriteMultiBuffer(std::move(out))) co_return err("failed to write request header").Base(e);
    // The flag is set only after a successful write, so a failed first write leaves the header to
    // be sent again on the next call.
    header_sent_ = true;
    co_return Status{};
  }
  // After the header, empty writes return without touching the inner writer.
  if (mb.IsEmpty()) co_return Status{};
  co_return co_await w_->WriteMultiBuffer(std::move(mb));
}

}  // namespace vexlo::proxy::trojan
