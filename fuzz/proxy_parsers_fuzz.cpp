// libFuzzer target for the parsers of the local proxy. The first input byte picks the parser;
// the second (where used) how the rest is cut into pieces:
//   0: the SOCKS server handshake (no-auth, UDP allowed), fed in pieces;
//   1: the same in password mode;
//   2: a SOCKS UDP datagram, decoded and its payload encoded back as a reply;
//   3: an HTTP request head, then its body framing and a chunked body cut in pieces;
//   4: an HTTP response head, then its body framing;
//   5: base64 and hex text;
//   6: the addons record of a VLESS response (written back, it must parse to the same record);
//   7: mux/XUDP frame metadata as a client reads it (written back when it parsed);
//   8: an endpoint as XUDP frames name their sources.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/encoding/base64.h"
#include "common/encoding/hex.h"
#include "common/mux/frame.h"
#include "common/protocol/http/body.h"
#include "common/protocol/http/message.h"
#include "proxy/socks/server_handshake.h"
#include "proxy/socks/udp_packet.h"
#include "proxy/vless/encoding/encoding.h"

namespace {

using namespace vexlo;

void socks(std::span<const uint8_t> in, size_t step, bool password) {
  auto c = std::make_shared<proxy::socks::ServerConfig>();
  c->udp_enabled = true;
  if (password) {
    c->auth_type = proxy::socks::AuthType::PASSWORD;
    c->accounts["user"] = "pass";
  }
  proxy::socks::ServerHandshake hs(c, common::net::TCPDestination(common::net::IPv4Address(127, 0, 0, 1), 10808), common::net::LocalHostIP());
  std::vector<uint8_t> pending;
  size_t fed = 0;
  while (true) {
    size_t n = std::min(step, in.size() - fed);
    pending.insert(pending.end(), in.begin() + static_cast<long>(fed), in.begin() + static_cast<long>(fed + n));
    fed += n;
    auto s = hs.Advance(pending);
    if (s.consumed > pending.size()) __builtin_trap();
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(s.consumed));
    if (s.kind == proxy::socks::ServerHandshake::Step::kDone) {
      (void)hs.request().Address.String();
      return;
    }
    if (s.kind == proxy::socks::ServerHandshake::Step::kFailed) return;
    if (fed == in.size()) {
      (void)hs.Truncated(Error::New("EOF"));
      return;
    }
  }
}

void CutBody(const common::protocol::http::BodyFraming& f, std::span<const uint8_t> body, size_t step) {
  common::protocol::http::BodyCutter cutter(f);
  size_t pos = 0;
  while (pos < body.size() && !cutter.Done()) {
    size_t n = std::min(step, body.size() - pos);
    auto r = cutter.Feed(body.subspan(pos, n));
    if (!r) return;
    if (*r > n) __builtin_trap();
    pos += *r;
    if (*r < n) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t mode = data[0];
  size_t step = 1 + data[1] % 64;
  std::span<const uint8_t> in(data + 2, size - 2);
  switch (mode % 9) {
    case 0:
    case 1:
      socks(in, step, mode % 9 == 1);
      break;
    case 2: {
      auto r = proxy::socks::DecodeUDPPacket(in);
      if (r) {
        if (r->header_length > in.size()) __builtin_trap();
        auto enc = proxy::socks::EncodeUDPPacket(r->destination, in.subspan(r->header_length));
        if (enc) {
          auto back = proxy::socks::DecodeUDPPacket((*enc)->Bytes());
          if (!back || back->destination != r->destination) __builtin_trap();
        }
      }
      break;
    }
    case 3: {
      common::protocol::http::RequestHead req;
      auto r = common::protocol::http::ParseRequestHead(in, req);
      if (r.status == common::protocol::http::HeadParse::kDone) {
        if (r.consumed > in.size()) __builtin_trap();
        (void)req.url.RequestURI();
        (void)req.url.Redacted();
        auto f = common::protocol::http::RequestFraming(req);
        if (f) CutBody(*f, in.subspan(r.consumed), step);
        auto rewritten = common::protocol::http::WriteRequestHead(req.method, req.url.RequestURI(), req.url.host, req.header);
        common::protocol::http::RequestHead again;
        auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rewritten.data()), rewritten.size());
        if (common::protocol::http::ParseRequestHead(bytes, again).status != common::protocol::http::HeadParse::kDone)
          __builtin_trap();
      }
      common::protocol::http::BodyFraming chunked;
      chunked.kind = common::protocol::http::BodyFraming::kChunked;
      CutBody(chunked, in, step);
      break;
    }
    case 4: {
      common::protocol::http::ResponseHead resp;
      auto r = common::protocol::http::ParseResponseHead(in, resp);
      if (r.status == common::protocol::http::HeadParse::kDone) {
        auto f = common::protocol::http::ResponseFraming(resp, "GET");
        if (f) CutBody(*f, in.subspan(r.consumed), step);
        (void)common::protocol::http::WriteResponseHead(resp);
      }
      break;
    }
    case 5: {
      std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
      auto b = common::encoding::Base64Decode(text, common::encoding::Base64Form::kAny);
      if (b && common::encoding::Base64Decode(common::encoding::Base64Encode(*b)) != b) __builtin_trap();
      (void)common::encoding::HexDecode(text);
      break;
    }
    case 6: {
      auto a = proxy::vless::encoding::ParseAddons(in);
      if (!a) break;
      std::string bytes = proxy::vless::encoding::SerializeAddons(*a);
      auto again = proxy::vless::encoding::ParseAddons(
          std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      if (!again || again->flow != a->flow || again->seed != a->seed) __builtin_trap();
      break;
    }
    case 7: {
      if (in.size() > static_cast<size_t>(common::mux::kMaxMetadataLength)) break;
      auto m = common::mux::FrameMetadata::Parse(in);
      if (!m) break;
      auto b = common::buf::Buffer::New();
      (void)m->WriteTo(*b, std::nullopt);
      break;
    }
    case 8: {
      size_t used = 0;
      auto d = common::mux::ParseEndpoint(in, &used);
      if (d && used > in.size()) __builtin_trap();
      break;
    }
  }
  return 0;
}

