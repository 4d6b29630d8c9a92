/*
 * Parses a SOCKS 4, 4a or 5 handshake step by step. Advance takes the bytes not yet consumed,
 * passes through as many stages as they complete, and returns the bytes it used, the reply bytes
 * to send, and whether the handshake is done, failed or needs more input. The stage, the command
 * and the SOCKS 4 fields persist across calls, so each call must start with the leftover from the
 * previous one. Truncated names the stage where input ran out.
 */
#include "proxy/socks/server_handshake.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/buf/buffer.h"
#include "common/buf/io_errors.h"
#include "common/protocol/address_parser.h"

namespace vexlo::proxy::socks {

namespace {

constexpr std::string_view kPackage = "proxy/socks";

Error err(std::string text) { return Error::New(kPackage, std::move(text)); }

// Either kind of end-of-input from the address parser means the address is incomplete, not
// invalid.
bool IsShortInput(const Error& e) {
  return e.Is(common::buf::eof()) || e.Is(common::buf::UnexpectedEof());
}

}  // namespace

ServerHandshake::ServerHandshake(std::shared_ptr<const ServerConfig> config, common::net::Destination gateway,
                                 common::net::Address local_ip)
    : config_(std::move(config)), gateway_(std::move(gateway)), local_ip_(std::move(local_ip)) {}


void ServerHandshake::Socks5Reply(Step& s, uint8_t rep, const common::net::Address& a, common::net::Port port) const {
  // Room for the largest SOCKS 5 reply: a 3-byte head, a type byte, a length byte, a 255-byte
  // domain and a 2-byte port.
  std::array<uint8_t, 3 + 1 + 1 + 255 + 2> tmp{};
  auto b = common::buf::Buffer::FromBytes(tmp);
  b->Clear();
  const uint8_t head[3] = {0x05, rep, 0x00};
  b->Write(std::span<const uint8_t>(head, 3));
  if (common::protocol::AddressParser::socks().WriteAddressPort(*b, a, port)) {
    // An address that cannot be expressed (a domain above 255 bytes) is announced as 0.0.0.0.
    b->Clear();
    b->Write(std::span<const uint8_t>(head, 3));
    (void)common::protocol::AddressParser::socks().WriteAddressPort(*b, common::net::AnyIP(), port);
  }
  // Replies are appended, so replies from several stages in one Advance call go out together in
  // order.
  s.reply.insert(s.reply.end(), b->Bytes().begin(), b->Bytes().end());
}

void ServerHandshake::Socks4Reply(Step& s, uint8_t cd) {
  // A SOCKS 4 reply is version 0, a status code (90 granted, 91 rejected) and a zeroed port and
  // address.
  const uint8_t r[8] = {0x00, cd, 0, 0, 0, 0, 0, 0};
  s.reply.insert(s.reply.end(), r, r + 8);
}

// Setting the stage to kFailed makes every later Advance call fail too.
ServerHandshake::Step& ServerHandshake::fail(Step& s, Error e) {
  stage_ = Stage::kFailed;
  s.kind = Step::kFailed;
  s.error = std::move(e);
  return s;
}

// The text depends on the stage where input stopped, for example "failed to read address" for a
// SOCKS 5 request cut inside its address.
Error ServerHandshake::Truncated(Error cause) const {
  const char* text = "insufficient header";
  switch (stage_) {
    case Stage::kVersion:
    case Stage::kSocks4Fixed:
      text = "insufficient header";
      break;
    case Stage::kMethods:
      text = "failed to read auth methods";
      break;
    case Stage::kPassword:
      text = "failed to read username and password for authentication";
      break;
    case Stage::kRequest:
      text = "failed to read request";
      break;
    case Stage::kAddress:
      text = "failed to read address";
      break;
    case Stage::kSocks4User:
      text = "failed to read user id";
      break;
    case Stage::kSocks4Domain:
      text = "failed to read domain for socks 4a";
      break;
    case Stage::kDone:
    case Stage::kFailed:
      text = "handshake over";
      break;
  }
  return err(text).Base(std::move(cause));
}

ServerHandshake::Step ServerHandshake::Advance(std::span<const uint8_t> in) {
  Step s;
  size_t pos = 0;
  auto left = [&] { return in.size() - pos; };
  // A zero-terminated field starting at pos: its length, or npos when the zero has not come.
  auto zstring = [&](size_t& len) -> bool {
    const uint8_t* start = in.data() + pos;
    const uint8_t* z = static_cast<const uint8_t*>(std::memchr(start, 0, left()));
    if (!z) return false;
    len = static_cast<size_t>(z - start);
    return true;
  };

  while (true) {
    // `consumed` is set at the start of every stage. A stage that returns for more input therefore
    // reports only the completed stages, and its own partial bytes are passed in again next time.
    s.consumed = pos;
    switch (stage_) {
      case Stage::kVersion: {
        // The second byte is the method count for SOCKS 5 and the command for SOCKS 4.
        if (left() < 2) return s;
        uint8_t version = in[pos];
        second_ = in[pos + 1];
        pos += 2;
        if (version == 0x05) {
          stage_ = Stage::kMethods;
        } else if (version == 0x04) {
          command_ = second_;
          // SOCKS 4 carries no password, so password mode refuses it with status 91.
          if (PasswordMode()) {
            Socks4Reply(s, 91);
            s.consumed = pos;
            return fail(s, err("socks 4 is not allowed when auth is required."));
          }
          stage_ = Stage::kSocks4Fixed;
        } else {
          s.consumed = pos;
          return fail(s, err("unknown Socks version: " + std::to_string(version)));
        }
        break;
      }
      case Stage::kMethods: {
        // For 05 02 00 02, second_ is 2 and the methods are 00 and 02; no-auth mode wants 00,
        // finds it and replies 05 00. A count of 0 never finds a match, so the reply is 05 FF.
        if (left() < second_) return s;
        uint8_t wanted = PasswordMode() ? 0x02 : 0x00;
        bool found = std::find(in.begin() + static_cast<std::ptrdiff_t>(pos),
                               in.begin() + static_cast<std::ptrdiff_t>(pos + second_), wanted) !=
                     in.begin() + static_cast<std::ptrdiff_t>(pos + second_);
        pos += second_;
        s.consumed = pos;
        if (!found) {
          s.reply.insert(s.reply.end(), {0x05, 0xFF});
          return fail(s, err("no matching auth method"));
        }
        s.reply.insert(s.reply.end(), {0x05, wanted});
        stage_ = PasswordMode() ? Stage::kPassword : Stage::kRequest;
        break;
      }
      case Stage::kPassword: {
        // VER, ULEN, UNAME, PLEN, PASSWD
        if (left() < 2) return s;
        size_t ulen = in[pos + 1];
        if (left() < 3 + ulen) return s;
        size_t plen = in[pos + 2 + ulen];
        if (left() < 3 + ulen + plen) return s;
        std::string user(reinterpret_cast<const char*>(in.data() + pos + 2), ulen);
        std::string pass(reinterpret_cast<const char*>(in.data() + pos + 3 + ulen), plen);
        pos += 3 + ulen + plen;
        s.consumed = pos;
        if (!config_->HasAccount(user, pass)) {
          // Sub-negotiation status: 0xFF rejects and 0x00 accepts.
          s.reply.insert(s.reply.end(), {0x01, 0xFF});
          return fail(s, err("invalid username or password"));
        }
        s.reply.insert(s.reply.end(), {0x01, 0x00});
        username_ = std::move(user);
        stage_ = Stage::kRequest;
        break;
      }
      case Stage::kRequest: {
        // The request head is three bytes, and only the command byte in the middle is used.
        if (left() < 3) return s;
        command_ = in[pos + 1];
        pos += 3;
        s.consumed = pos;
        switch (command_) {
          case 0x01:
            request_.Command = common::protocol::RequestCommand::TCP;
            break;
          case 0x02:
            // Reply code 0x07 means the command is not supported.
            Socks5Reply(s, 0x07, common::net::AnyIP(), 0);
            return fail(s, err("TCP bind is not supported."));
          case 0x03:
            if (!config_->udp_enabled) {
              Socks5Reply(s, 0x07, common::net::AnyIP(), 0);
              return fail(s, err("UDP is not enabled."));
            }
            request_.Command = common::protocol::RequestCommand::UDP;
            break;
          default:
            // Includes the RESOLVE extensions 0xF0 and 0xF1, which this server does not offer.
            Socks5Reply(s, 0x07, common::net::AnyIP(), 0);
            return fail(s, err("unknown command " + std::to_string(command_)));
        }
        stage_ = Stage::kAddress;
        break;
      }
      case Stage::kAddress: {
        size_t used = 0;
        // An incomplete address waits for more input, while a malformed one fails.
        auto ap = common::protocol::AddressParser::socks().parse(in.subspan(pos), &used);
        if (!ap) {
          if (IsShortInput(ap.error())) return s;
          s.consumed = pos;
          return fail(s, err("failed to read address").Base(ap.error()));
        }
        pos += used;
        s.consumed = pos;
        request_.Version = 5;
        request_.Address = ap->address;
        request_.Port = ap->port;
        // An ASSOCIATE reply announces the configured address when it converts to one, or else the
        // connection's local IP, with the gateway port. A CONNECT reply announces the gateway
        // itself.
        if (request_.Command == common::protocol::RequestCommand::UDP) {
          common::net::Address announced = local_ip_;
          if (config_->address)
            if (auto a = config_->address->AsAddress()) announced = *a;
          Socks5Reply(s, 0x00, announced, gateway_.port);
        } else {
          Socks5Reply(s, 0x00, gateway_.address, gateway_.port);
        }
        stage_ = Stage::kDone;
        s.kind = Step::kDone;
        return s;
      }
      case Stage::kSocks4Fixed: {
        if (left() < 6) return s;
        // The port is big-endian, followed by the four IPv4 bytes.
        socks4_port_ = static_cast<common::net::Port>(in[pos] << 8 | in[pos + 1]);
        std::memcpy(socks4_ip_, in.data() + pos + 2, 4);
        pos += 6;
        stage_ = Stage::kSocks4User;
        break;
      }
      case Stage::kSocks4User:
      case Stage::kSocks4Domain: {
        size_t len = 0;
        if (!zstring(len)) {
          // With no terminating zero yet and kMaxSocks4Field bytes already waiting, the handshake
          // fails instead of waiting for ever.
          if (left() >= kMaxSocks4Field) {
            s.consumed = pos;
            return fail(s, Truncated(err("buffer overrun")));
          }
          return s;
        }
        if (len >= kMaxSocks4Field) {
          s.consumed = pos;
          return fail(s, Truncated(err("buffer overrun")));
        }
        std::string field(reinterpret_cast<const char*>(in.data() + pos), len);
        pos += len + 1;
        // SOCKS 4a: an address whose first byte is 0 means a domain follows the user id.
        if (stage_ == Stage::kSocks4User && socks4_ip_[0] == 0) {
          stage_ = Stage::kSocks4Domain;
          break;
        }
        s.consumed = pos;
        if (stage_ == Stage::kSocks4Domain) {
          if (field.empty()) {
            Socks4Reply(s, 91);
            return fail(s, Truncated(err("empty domain")));
          }
          // The same rules as a SOCKS 5 domain.
          auto name = common::protocol::AddressParser::ParseName(field);
          if (!name) {
            Socks4Reply(s, 91);
            return fail(s, err("failed to read domain for socks 4a").Base(name.error()));
          }
          request_.Address = std::move(*name);
        } else {
          request_.Address = common::net::IPv4Address(socks4_ip_[0], socks4_ip_[1], socks4_ip_[2], socks4_ip_[3]);
        }
        request_.Port = socks4_port_;
        // The command is checked only after the whole request is read, so the rejection consumes
        // every byte of it.
        if (command_ != 0x01) {
          Socks4Reply(s, 91);
          return fail(s, err("unsupported command: " + std::to_string(command_)));
        }
        request_.Version = 4;
        request_.Command = common::protocol::RequestCommand::TCP;
        Socks4Reply(s, 90);
        stage_ = Stage::kDone;
        s.kind = Step::kDone;
        return s;
      }
      // Once the handshake is done, more calls report done and consume nothing.
      case Stage::kDone:
        s.kind = Step::kDone;
        return s;
      case Stage::kFailed:
        s.kind = Step::kFailed;
        s.error = err("handshake failed");
        return s;
    }
  }
}

}  // namespace vexlo::proxy::socks
