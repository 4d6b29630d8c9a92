/*
 * Answers a client's DNS flow: A and AAAA queries are answered from the DNS client, blocked types
 * and other queries are refused, dropped or forwarded as configured, and forwarded messages go to
 * a server dialled on the first of them. Process builds a Flow shared by a request task, a
 * response task and the answer tasks; message framing follows the network, stream or datagram. The
 * idle timer ends the session, and a zero timeout is how a task failure ends it at once. When the
 * client stops sending, pending answers are written first, then only server replies keep the flow
 * going.
 */
#include "proxy/dns/handler.h"

#include <algorithm>
#include <vector>

#include "app/dns/cache.h"
#include "common/buf/io_errors.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/errors/logging.h"
#include "common/net/socket_conn.h"
#include "common/protocol/dns/message.h"
#include "common/session/connection_context.h"
#include "common/session/idle_timer.h"
#include "common/session/log_context.h"
#include "common/signal/activity_timer.h"
#include "common/signal/notifier.h"
#include "common/task/task.h"
#include "common/task/task_group.h"
#include "core/instance.h"
#include "proxy/dns/message_io.h"

namespace vexlo::proxy::dns {

namespace {

constexpr std::string_view kPackage = "proxy/dns";
namespace buf = common::buf;
namespace wire = common::protocol::dns;
using common::net::Network;

// The type as logs name it: "TypeHTTPS", or the number for a type without a name.
std::string TypeLogName(uint16_t t) {
  std::string name = wire::TypeName(t);
  // A name that starts with "TYPE" is logged as the bare number.
  if (name.rfind("TYPE", 0) == 0) return std::to_string(t);
  return "Type" + name;
}

bool IsEmptyResponse(const Error& e) {
  // Matches the sentinel or a cause whose message is exactly "empty response".
  return e.Is(app::dns::EmptyResponse()) || e.Cause().Message() == "empty response";
}

// Reads one datagram per read from a datagram connection.
class ConnDatagramReader final : public MessageReader {
 public:
  // 65535 bytes take any datagram in one read; each message is copied out of the scratch, and
  // zero-length reads are skipped.
  explicit ConnDatagramReader(std::shared_ptr<common::net::Conn> c) : c_(std::move(c)), scratch_(65535) {}
  asio::awaitable<Result<buf::BufferPtr>> ReadMessage() override {
    while (true) {
      auto r = co_await c_->Read(scratch_);
      if (r.err) co_return r.err;
      if (r.n > 0) co_return CopyToBuffer(std::span(scratch_).first(r.n));
    }
  }

 private:
  std::shared_ptr<common::net::Conn> c_;
  std::vector<uint8_t> scratch_;
};

// The server connection, dialled by the first forwarded message. Lives on the flow's io
// thread: no lock is needed, and the response task waits for the dial on `ready_`.
class Upstream {
 public:
  Upstream(SessionContext ctx, std::shared_ptr<Dialer> dialer, common::net::Destination dest)
      : ctx_(std::move(ctx)), dialer_(std::move(dialer)), dest_(std::move(dest)), ready_(ctx_->executor()) {}

  bool dialled() const { return conn_ != nullptr; }

  // Dials on the first message; closed_ is checked again after the dial, since Close can run while
  // it is awaited, and a connection that arrives too late is closed. The reader and writer framing
  // follows the server's network, and the signal wakes a waiting Read.
  asio::awaitable<Status> Write(buf::BufferPtr message) {
    if (closed_) co_return Error::New(kPackage, "outbound connection closed");
    if (!conn_) {
      auto c = co_await dialer_->Dial(ctx_, dest_);
      if (!c) {
        common::errors::LogWarningInner(common::session::LogContext(ctx_.get()), kPackage, c.error(),
                                        "failed to dial outbound connection");
        co_return c.error();
      }
      if (closed_) {
        (void)(*c)->Close();
        co_return Error::New(kPackage, "outbound connection closed");
      }
      conn_ = std::move(*c);
      if (dest_.network == Network::TCP) {
        reader_ = std::make_unique<StreamReader>(buf::NewReader(conn_));
        writer_ = std::make_unique<StreamWriter>(buf::NewWriter(conn_));
      } else {
        reader_ = std::make_unique<ConnDatagramReader>(conn_);
        writer_ = std::make_unique<DatagramWriter>(buf::NewWriter(conn_));
      }
      ready_.Signal();
    }
    co_return co_await writer_->WriteMessage(std::move(message));
  }

  // The next reply; end of stream when the connection is closed before (or without) a dial.
  asio::awaitable<Result<buf::BufferPtr>> Read() {
    while (!conn_ && !closed_) co_await ready_.Wait();
    if (closed_) co_return buf::eof();
    co_return co_await reader_->ReadMessage();
  }

  // No more queries: a stream server may close once it has answered.
  void CloseWrite() {
    if (!conn_ || dest_.network != Network::TCP) return;
    if (auto* s = dynamic_cast<common::net::SocketConn*>(conn_->AsSysConn())) (void)s->ShutdownWrite();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    // The notifier is shut down so a Read waiting for the dial can see closed_ and end.
    ready_.shutdown();
    if (conn_) (void)conn_->Close();
  }

 private:
  SessionContext ctx_;
  std::shared_ptr<Dialer> dialer_;
  common::net::Destination dest_;
  common::signal::Notifier ready_;
  std::shared_ptr<common::net::Conn> conn_;
  std::unique_ptr<MessageReader> reader_;
  std::unique_ptr<MessageWriter> writer_;
  bool closed_ = false;
};

}  // namespace

// Shared through a shared_ptr by both tasks and every AnswerIP; `in` and `out` are set by Process
// after construction, and `timer` cancels the session once the flow is idle for the policy's time.
struct Handler::Flow {
  Flow(SessionContext c, std::shared_ptr<features::dns::Client> cl, std::shared_ptr<Dialer> dialer,
       common::net::Destination dest, std::chrono::nanoseconds idle)
      : ctx(c),
        lctx(common::session::LogContext(c.get())),
        client(std::move(cl)),
        upstream(c, std::move(dialer), std::move(dest)),
        timer(common::session::CancelOnIdle(c, idle)),
        answers(common::task::TaskGroup::make(c->executor())) {}
  SessionContext ctx;
  common::ValueContext lctx;
  std::shared_ptr<features::dns::Client> client;
  std::unique_ptr<MessageReader> in;
  std::unique_ptr<MessageWriter> out;
  Upstream upstream;
  std::shared_ptr<common::signal::ActivityTimer> timer;
  std::shared_ptr<common::task::TaskGroup> answers;
};

namespace {

// The refusal of a non-IP or blocked query: code 5 and the question, no answers.
asio::awaitable<Status> Reject(std::shared_ptr<Handler::Flow> f, Query q) {
  std::string_view name = q.domain;
  // The trailing dot is cut only for the empty check: "." alone yields an error and no reply.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) co_return Error::New(kPackage, "empty domain name");
  auto reply = BuildReply(q, wire::rcode::Refused, {}, 0);
  if (!reply) {
    common::errors::LogInfoInner(f->lctx, kPackage, reply.error(), "pack reject message");
    co_return reply.error();
  }
  if (auto err = co_await f->out->WriteMessage(std::move(*reply))) {
    common::errors::LogInfoInner(f->lctx, kPackage, err, "write reject answer");
    co_return err;
  }
  co_return Status{};
}

asio::awaitable<void> AnswerIP(std::shared_ptr<Handler::Flow> f, Query q) {
  features::dns::IPOption opt{.ipv4_enable = q.type == wire::type::A, .ipv6_enable = q.type == wire::type::AAAA,
                              .fake_enable = true};
  auto r = co_await f->client->LookupIP(q.domain, opt);
  // A failure carries its response code; one with code 0 that is not an empty response is only
  // logged and left unanswered, while an empty response is answered with code 0 and no records.
  uint16_t rcode = r ? 0 : app::dns::RCodeFromError(r.error());
  if (!r && rcode == 0 && !IsEmptyResponse(r.error())) {
    common::errors::LogInfoInner(f->lctx, kPackage, r.error(), "ip query");
    co_return;
  }
  std::span<const common::net::Address> ips;
  uint32_t ttl = 0;
  if (r) {
    ips = r->ips;
    ttl = r->ttl;
  }
  auto reply = BuildReply(q, rcode, ips, ttl);
  if (!reply) {
    common::errors::LogInfoInner(f->lctx, kPackage, reply.error(), "pack message");
    // A zero timeout ends the whole flow; the answer task itself just returns.
    f->timer->SetTimeout(std::chrono::nanoseconds(0));
    co_return;
  }
  if (auto err = co_await f->out->WriteMessage(std::move(*reply))) {
    common::errors::LogInfoInner(f->lctx, kPackage, err, "write IP answer");
    f->timer->SetTimeout(std::chrono::nanoseconds(0));
  }
}

}  // namespace

// Only the header and the first question are read. A bad header returns a Query with every field
// at its default, and a bad or missing question keeps only the id; in both cases is_ip stays
// false.
Query ParseIPQuery(const common::ValueContext& ctx, std::span<const uint8_t> message) {
  Query q;
  wire::Reader rd(message);
  auto h = rd.ReadHeader();
  if (!h) {
    common::errors::LogInfoInner(ctx, kPackage, h.error(), "parser start");
    return q;
  }
  q.id = h->id;
  auto question = h->qdcount ? rd.NextQuestion() : Result<wire::Question>(Error::New(kPackage, "no question"));
  if (!question) {
    common::errors::LogInfoInner(ctx, kPackage, question.error(), "question");
    return q;
  }
  q.type = question->type;
  q.domain = std::move(question->name);
  q.is_ip = q.type == wire::type::A || q.type == wire::type::AAAA;
  return q;
}

Result<buf::BufferPtr> BuildReply(const Query& q, uint16_t rcode, std::span<const common::net::Address> ips,
                                  uint32_t ttl) {
  wire::Message m;
  m.header.id = q.id;
  m.header.response = true;
  m.header.authoritative = true;
  m.header.recursion_desired = true;
  m.header.recursion_available = true;
  // The header has four rcode bits, so higher bits are dropped: 17 becomes 1.
  m.header.rcode = static_cast<uint8_t>(rcode & 0x0F);
  m.questions.push_back({q.domain, q.type, wire::kClassIN});
  m.answers.reserve(ips.size());
  for (const auto& ip : ips) {
    wire::Record r;
    r.name = q.domain;
    r.ttl = ttl;
    r.ip = ip;
    if (q.type == wire::type::A) {
      if (!ip.IsIPv4()) continue;  // a 4-byte form only
      r.type = wire::type::A;
    } else {
      r.type = wire::type::AAAA;  // IPv4 in its 16-byte form
    }
    m.answers.push_back(std::move(r));
  }
  std::vector<uint8_t> out;
  out.reserve(512);
  // When the answers do not pack, they are all removed and the truncated bit set; a reply that
  // fails with no answers returns the error.
  if (Status st = wire::Pack(m, out); st) {
    if (m.answers.empty()) return st;
    m.answers.clear();
    m.header.truncated = true;
    out.clear();
    if (Status again = wire::Pack(m, out); again) return again;
  }
  return CopyToBuffer(out);
}

Handler::Handler(const Config& config) : config_(config) {
  // Any other non_ip_query value, empty included, leaves non_ip_ at its initial value.
  if (config.non_ip_query == "drop") non_ip_ = NonIP::kDrop;
  if (config.non_ip_query == "skip") non_ip_ = NonIP::kSkip;
}

Result<std::shared_ptr<Handler>> Handler::New(const common::ValueContext& ctx, const Config& config) {
  auto h = std::make_shared<Handler>(config);
  // The callback hands over the DNS client and policy manager; until the client is set, Process
  // fails with "no DNS client".
  if (auto err = core::RequireFeatures(ctx, [h](std::shared_ptr<features::dns::Client> c,
                                                std::shared_ptr<features::policy::Manager> pm) {
        h->set_client(std::move(c));
        h->set_policy(std::move(pm));
      }))
    return err;
  return h;
}

asio::awaitable<Status> Handler::Process(SessionContext ctx, common::buf::Link link, std::shared_ptr<Dialer> dialer) {
  auto* ob = ctx->outbound();
  if (!ob || ob->Target.network == Network::Unknown) co_return Error::New(kPackage, "invalid outbound");
  ob->Name = "dns";
  auto lctx = common::session::LogContext(ctx.get());
  if (!client_) co_return Error::New(kPackage, "no DNS client");

  // Config fields override the target one by one: a UDP target on port 53 with a configured port
  // 5353 and network TCP becomes TCP to the same address on 5353.
  common::net::Destination dest = ob->Target;
  if (auto a = config_.server.address.AsAddress()) dest.address = *a;
  if (config_.server.port != 0) dest.port = static_cast<common::net::Port>(config_.server.port);
  if (config_.server.network != Network::Unknown) dest.network = config_.server.network;
  common::errors::LogInfo(lctx, kPackage, "handling DNS traffic to ", dest.String());

  auto policy = policy_ ? policy_->ForLevel(config_.user_level) : features::policy::SessionDefault();
  auto f = std::make_shared<Flow>(ctx, client_, dialer, dest, policy.Timeouts.ConnectionIdle);
  // The client side's framing follows the original target, the server side's the overridden one,
  // so UDP queries can be relayed over TCP.
  if (ob->Target.network == Network::TCP) {
    f->in = std::make_unique<StreamReader>(link.reader);
    f->out = std::make_unique<StreamWriter>(link.writer);
  } else {
    f->in = std::make_unique<DatagramReader>(link.reader);
    f->out = std::make_unique<DatagramWriter>(link.writer);
  }
  // Weak, so the hook does not keep the flow alive; cancellation closes the upstream, which ends a
  // pending Read and fails a later Write.
  std::weak_ptr<Flow> weak = f;
  auto close_hook = ctx->OnCancel([weak] {
    if (auto fl = weak.lock()) fl->upstream.Close();
  });

  const NonIP non_ip = non_ip_;
  const std::vector<int32_t> blocked = config_.block_types;
  const auto downlink_only = policy.Timeouts.DownlinkOnly;
  // The DNS client's own queries are passed on untouched: answering them from the client
  // would make it ask itself.
  const bool own_link = own_link_ && own_link_->IsOwnLink(*ctx);
  common::task::Task request = [f, non_ip, blocked, downlink_only, own_link]() -> asio::awaitable<Status> {
    while (true) {
      auto m = co_await f->in->ReadMessage();
      if (!m) {
        // End of stream ends the loop normally; any other read error ends the flow at once.
        if (!buf::IsEof(m.error())) {
          f->timer->SetTimeout(std::chrono::nanoseconds(0));
          co_return m.error();
        }
        break;
      }
      f->timer->Update();
      if (!own_link) {
        Query q = ParseIPQuery(f->lctx, (*m)->Bytes());
        // Blocked types are checked before the IP case, so a blocked A query is not answered;
        // blocked queries are refused only in reject mode and silently dropped otherwise, even in
        // skip mode.
        if (std::find(blocked.begin(), blocked.end(), static_cast<int32_t>(q.type)) != blocked.end()) {
          m->reset();
          common::errors::LogInfo(f->lctx, kPackage, "blocked type ", TypeLogName(q.type), " query for domain ",
                                  q.domain);
          if (non_ip == NonIP::kReject) {
            if (auto err = co_await Reject(f, q)) {
              f->timer->SetTimeout(std::chrono::nanoseconds(0));
              co_return err;
            }
          }
          continue;  // the association's other queries go on
        }
        if (q.is_ip) {
          m->reset();
          // IP queries are answered concurrently in the answers group while the request loop goes
          // on reading.
          f->answers->Spawn(AnswerIP(f, std::move(q)));
          continue;
        }
        // Drop discards the message; skip falls through and forwards it to the server.
        if (non_ip == NonIP::kDrop) continue;
        if (non_ip == NonIP::kReject) {
          m->reset();
          if (auto err = co_await Reject(f, q)) {
            f->timer->SetTimeout(std::chrono::nanoseconds(0));
            co_return err;
          }
          continue;
        }
      }
      // Reached by the DNS client's own queries and by skipped non-IP ones.
      if (auto err = co_await f->upstream.Write(std::move(*m))) {
        f->timer->SetTimeout(std::chrono::nanoseconds(0));
        co_return err;
      }
    }
    // The client has sent its last query: the answers still being looked up are written,
    // then only replies of the server keep the flow alive.
    co_await f->answers->Join();
    // Without a dial the response task would keep waiting on Read; closing makes it see end of
    // stream.
    if (!f->upstream.dialled()) f->upstream.Close();
    f->upstream.CloseWrite();
    // From here the idle limit is the policy's downlink-only time.
    f->timer->SetTimeout(downlink_only);
    co_return Status{};
  };
  common::task::Task response = [f]() -> asio::awaitable<Status> {
    while (true) {
      auto m = co_await f->upstream.Read();
      if (!m) {
        // End of stream is the normal finish of the response task.
        if (buf::IsEof(m.error())) co_return Status{};
        co_return m.error();
      }
      f->timer->Update();
      if (auto err = co_await f->out->WriteMessage(std::move(*m))) co_return err;
    }
  };

  std::vector<common::task::Task> tasks;
  tasks.push_back(std::move(request));
  tasks.push_back(std::move(response));
  Status err = co_await common::task::Run(ctx, std::move(tasks));
  // Answer tasks still running are cancelled and awaited before the hook, timer, upstream and link
  // writer are shut down.
  co_await f->answers->CancelAndJoin();
  ctx->RemoveHook(close_hook);
  f->timer->stop();
  f->upstream.Close();
  (void)common::CloseIfClosable(link.writer.get());
  // Any error of the tasks is returned wrapped as the cause of "connection ends".
  if (err) co_return Error::New(kPackage, "connection ends").Base(err);
  co_return Status{};
}

}  // namespace vexlo::proxy::dns
