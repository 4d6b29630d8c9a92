#include "support/vless_test_server.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

#include "common/buf/buffered_reader.h"
#include "common/buf/copy.h"
#include "common/buf/io_errors.h"
#include "common/buf/reader.h"
#include "common/buf/splice.h"
#include "common/buf/writer.h"
#include "common/net/socket_conn.h"
#include "proxy/conn_writer.h"
#include "proxy/vless/account.h"
#include "proxy/vless/encoding/encoding.h"
#include "proxy/vless/vision_io.h"
#include "support/hex_fixture.h"

namespace vexlo::test {

namespace {

namespace buf = common::buf;
namespace vless = proxy::vless;
using ConnPtr = std::shared_ptr<common::net::Conn>;

Error Fail(std::string text) { return Error::New("test/vless", std::move(text)); }

asio::awaitable<Status> ReadExact(std::shared_ptr<buf::BufferedReader> r, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    auto res = co_await r->Read(out.subspan(done));
    if (res.n == 0 && res.err) co_return res.err;
    done += res.n;
  }
  co_return Status{};
}

// Hands each list on in pieces of random length, one write per piece. The first piece of a
// write holds at least its first kWholeHead bytes: a Vision reader in its initial state takes a
// shorter piece, or one without the user's id, as the raw stream (as a peer must), so the id and
// header of the first frame travel together, as every real server sends them.
class FragmentWriter final : public buf::Writer {
  static constexpr size_t kWholeHead = 21;  // the id (16) and the frame header (5)

 public:
  explicit FragmentWriter(std::shared_ptr<buf::Writer> inner) : inner_(std::move(inner)), rng_(std::random_device{}()) {}
  asio::awaitable<Status> WriteMultiBuffer(buf::MultiBuffer mb) override {
    std::vector<uint8_t> all;
    all.reserve(static_cast<size_t>(mb.Len()));
    for (buf::Buffer* b : mb) all.insert(all.end(), b->Bytes().begin(), b->Bytes().end());
    mb.release();
    size_t at = 0;
    while (at < all.size()) {
      size_t least = at == 0 ? kWholeHead : 1;
      size_t n = std::min(all.size() - at, std::uniform_int_distribution<size_t>(least, buf::kSize)(rng_));
      buf::MultiBuffer piece;
      buf::MergeBytes(piece, std::span<const uint8_t>(all).subspan(at, n));
      if (auto e = co_await inner_->WriteMultiBuffer(std::move(piece))) co_return e;
      at += n;
    }
    co_return Status{};
  }

 private:
  std::shared_ptr<buf::Writer> inner_;
  std::mt19937 rng_;
};

// While the Vision writer still pads, hands on only whole TLS records (the partial tail waits
// for the rest), so that a write of complete application-data records can end the padding
// whatever the target's reads return. Anything that is not TLS passes unchanged.
class RecordAligner final : public buf::Reader, public buf::SpliceSourceReader {
 public:
  RecordAligner(std::shared_ptr<buf::Reader> inner, std::shared_ptr<vless::TrafficState> st)
      : inner_(std::move(inner)), state_(std::move(st)) {}
  asio::awaitable<buf::ReadResult> ReadMultiBuffer() override {
    for (;;) {
      buf::ReadResult r = co_await inner_->ReadMultiBuffer();
      for (buf::Buffer* b : r.mb) held_.insert(held_.end(), b->Bytes().begin(), b->Bytes().end());
      r.mb.release();
      bool aligning = state_->is_tls && state_->inbound.is_padding && !held_.empty() && held_[0] >= 0x14 && held_[0] <= 0x17;
      size_t n = held_.size();
      if (aligning && !r.err) {
        size_t pos = 0;
        while (pos + 5 <= held_.size()) {
          size_t len = size_t{held_[pos + 3]} << 8 | held_[pos + 4];
          if (pos + 5 + len > held_.size()) break;
          pos += 5 + len;
        }
        n = pos;
        if (n == 0) continue;  // not one whole record yet
      }
      buf::MergeBytes(r.mb, std::span<const uint8_t>(held_).first(n));
      held_.erase(held_.begin(), held_.begin() + static_cast<long>(n));
      co_return std::move(r);
    }
  }
  common::net::SysConn* SpliceSocket() override { return held_.empty() ? buf::SpliceSocketOf(inner_.get()) : nullptr; }

 private:
  std::shared_ptr<buf::Reader> inner_;
  std::shared_ptr<vless::TrafficState> state_;
  std::vector<uint8_t> held_;
};

// A TCP connection to a loopback target.
asio::awaitable<Result<ConnPtr>> DialLoopback(std::string host, uint16_t port) {
  std::error_code ec;
  auto addr = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec || !addr.is_loopback()) co_return Fail("target is not a loopback address: " + host);
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  auto [err] = co_await sock.async_connect({addr, port}, asio::experimental::as_tuple(asio::use_awaitable));
  if (err) co_return Fail("connect " + host + ": " + err.message());
  std::error_code no_delay;
  sock.set_option(asio::ip::tcp::no_delay(true), no_delay);
  int fd = sock.release();
  co_return ConnPtr(std::make_shared<common::net::SocketConn>(ex, fd, false));
}

void HalfClose(common::net::Conn& c) {
  if (auto* s = dynamic_cast<common::net::SocketConn*>(c.AsSysConn())) (void)s->ShutdownWrite();
}

}  // namespace

asio::awaitable<Status> ServeVless(ConnPtr conn, VlessTestServerOptions o) {
  auto log = [&o](const std::string& line) {
    if (o.log) o.log(line);
  };
  struct CloseOnExit {
    ConnPtr c;
    ~CloseOnExit() { (void)c->Close(); }
  } close_on_exit{conn};
  auto br = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));

  // version(1) id(16) addons-length(1) addons command(1) [port(2) type(1) address]
  uint8_t head[18];
  if (auto e = co_await ReadExact(br, head)) co_return e;
  if (head[0] != 0) co_return Fail("bad version " + std::to_string(head[0]));
  if (std::memcmp(head + 1, o.uuid.data(), 16) != 0) {
    log("refused user " + vexlo::testing::ToHex(std::span(head + 1, 16)));
    co_return Fail("unknown user");
  }
  std::vector<uint8_t> addons_bytes(head[17]);
  if (auto e = co_await ReadExact(br, addons_bytes)) co_return e;
  auto addons = proxy::vless::encoding::ParseAddons(addons_bytes);
  if (!addons) co_return addons.error();
  uint8_t cmd_port_type[4];
  if (auto e = co_await ReadExact(br, cmd_port_type)) co_return e;
  if (cmd_port_type[0] != 1) {
    log("refused cmd=" + std::to_string(cmd_port_type[0]));
    co_return Fail("only TCP is relayed");
  }
  uint16_t port = static_cast<uint16_t>(cmd_port_type[1] << 8 | cmd_port_type[2]);
  std::string host;
  if (cmd_port_type[3] == 1) {
    uint8_t a[4];
    if (auto e = co_await ReadExact(br, a)) co_return e;
    host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
  } else if (cmd_port_type[3] == 2) {
    uint8_t n;
    if (auto e = co_await ReadExact(br, std::span(&n, 1))) co_return e;
    host.resize(n);
    if (auto e = co_await ReadExact(br, std::span(reinterpret_cast<uint8_t*>(host.data()), n))) co_return e;
  } else if (cmd_port_type[3] == 3) {
    uint8_t a[16];
    if (auto e = co_await ReadExact(br, a)) co_return e;
    host = (a[15] == 1 && std::all_of(a, a + 15, [](uint8_t x) { return x == 0; })) ? "::1" : "unsupported-ipv6";
  } else {
    co_return Fail("bad address type");
  }
  bool vision = addons->flow == vless::kFlowVision;
  log("cmd=1 target=" + host + ":" + std::to_string(port) + " flow=" + addons->flow);

  auto target = co_await DialLoopback(host, port);
  if (!target) {
    log("dial failed: " + target.error().String());
    co_return target.error();
  }
  ConnPtr t = *target;
  struct CloseTarget {
    ConnPtr c;
    ~CloseTarget() { (void)c->Close(); }
  } close_target{t};

  std::shared_ptr<buf::Writer> out = buf::NewWriter(conn);
  if (o.fragment) out = std::make_shared<FragmentWriter>(out);
  {
    buf::MultiBuffer response;
    buf::MergeBytes(response, std::span<const uint8_t>(std::array<uint8_t, 2>{0, 0}));
    if (auto e = co_await out->WriteMultiBuffer(std::move(response))) co_return e;
  }

  std::shared_ptr<buf::Reader> up = br;
  std::shared_ptr<buf::Reader> down = buf::NewReader(t);
  std::shared_ptr<vless::VisionReader> vision_reader;
  std::shared_ptr<vless::VisionWriter> vision_writer;
  if (vision) {
    auto state = std::make_shared<vless::TrafficState>(o.uuid);
    vless::VisionTrace trace = [log](std::string_view s) { log("vision: " + std::string(s)); };
    vision_reader = std::make_shared<vless::VisionReader>(br, state, true, conn, trace);
    vision_writer = std::make_shared<vless::VisionWriter>(out, state, true, conn, vless::Testseed{}, trace);
    up = vision_reader;
    out = vision_writer;
    down = std::make_shared<RecordAligner>(down, state);
  }

  // With Vision, once a direction has switched, its inner bytes move between the sockets in the
  // kernel: the reader first hands on what the TLS layer held (decrypted, then raw), the writer
  // hands over only after its frame with "direct" is out and the aligner holds nothing.
  auto uplink = [](std::shared_ptr<buf::Reader> r, std::shared_ptr<vless::VisionReader> vr, ConnPtr t) -> asio::awaitable<Status> {
    Status st;
    if (vr)
      st = co_await vless::MirtRead(vr, std::make_shared<proxy::ConnWriter>(t), nullptr, t);
    else
      st = (co_await buf::copy(r, buf::NewWriter(t))).err;
    HalfClose(*t);
    co_return st;
  };
  auto downlink = [](std::shared_ptr<buf::Reader> r, std::shared_ptr<buf::Writer> w,
                     std::shared_ptr<vless::VisionWriter> vw, ConnPtr conn, vless::VisionTrace trace) -> asio::awaitable<Status> {
    buf::CopyStatus st;
    if (vw)
      st = co_await vless::MirtWrite(r, w, vw, conn, nullptr, trace);
    else
      st = co_await buf::copy(r, w);
    // After the switch the raw socket carries the inner stream: half-close it; otherwise the
    // connection ends here (with a close_notify).
    if (vw && vw->direct())
      HalfClose(*vless::UnwrapRawConn(conn));
    else
      (void)conn->Close();
    co_return st.err;
  };
  using namespace asio::experimental::awaitable_operators;
  auto up_task = uplink(up, vision_reader, t);
  auto down_task = downlink(down, out, vision_writer, conn, [log](std::string_view s) { log("vision: " + std::string(s)); });
  auto [up_err, down_err] = co_await (std::move(up_task) && std::move(down_task));
  log(std::string("closed") + (vision_reader && vision_reader->direct() ? " uplink-direct" : "") +
      (vision_writer && vision_writer->direct() ? " downlink-direct" : ""));
  if (down_err && !buf::IsEof(down_err)) co_return down_err;
  co_return Status{};
}

}  // namespace vexlo::test
