/*
 * Serves HTTP proxy clients one connection at a time, reading request heads in a loop. Each head
 * is checked against Basic credentials when accounts are set. A CONNECT request gets a 200 reply
 * and becomes a tunnel dispatched to the target. Any other request is forwarded over a fresh
 * dispatched link in a child context, with request and response tasks running together. The same
 * MessageReader serves every request on the connection, so bytes read past one head stay for the
 * next. The loop repeats only while both the client and the response allow keep-alive.
 */
#include "proxy/http/server.h"

#include "common/buf/buffered_reader.h"
#include "common/buf/io_errors.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/encoding/base64.h"
#include "common/errors/logging.h"
#include "common/log/handler.h"
#include "common/log/message.h"
#include "common/protocol/http/message_reader.h"
#include "common/protocol/http/sniff.h"
#include "common/session/connection_context.h"
#include "common/session/log_context.h"
#include "common/task/task.h"
#include "features/routing/dispatcher.h"
#include "proxy/conn_writer.h"

namespace vexlo::proxy::http {

namespace {

constexpr std::string_view kPackage = "proxy/http";
namespace hp = common::protocol::http;
namespace buf = common::buf;

// Copies the text's bytes into a new MultiBuffer, so the caller's string need not outlive the
// write.
buf::MultiBuffer BytesOf(std::string_view s) {
  buf::MultiBuffer mb;
  buf::MergeBytes(mb, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  return mb;
}

asio::awaitable<Status> WriteText(const std::shared_ptr<buf::Writer>& w, std::string_view s) {
  co_return co_await w->WriteMultiBuffer(BytesOf(s));
}

// Both deadline expiry and I/O timeout count, so an idle client is not logged at warning level.
bool IsTimeout(const Error& e) {
  return e.Is(buf::DeadlineExceeded()) || e.Is(buf::IoTimeout());
}

// How forwarding one request ended.
enum class Forwarded { kClose, kKeepAlive };

// An error always comes with kClose, and then the connection is not reused.
struct ForwardResult {
  Forwarded how = Forwarded::kClose;
  Error err;
};

// Relays the body described by `cutter` from `from` to `to`.
asio::awaitable<Status> RelayBody(hp::MessageReader& from, hp::BodyCutter cutter, buf::Writer& to) {
  // Data is written before the error is examined, so bytes that arrive together with an error or
  // EOF still reach the other side.
  while (!cutter.Done()) {
    buf::ReadResult r = co_await from.ReadBody(cutter);
    if (!r.mb.IsEmpty())
      if (Status err = co_await to.WriteMultiBuffer(std::move(r.mb))) co_return err;
    if (r.err) {
      // EOF is a normal end only for a body framed as "read until close". With a Content-Length or
      // chunked body, EOF before the end is an error.
      if (buf::IsEof(r.err) && cutter.CompleteAtEOF()) co_return Status{};
      co_return r.err;
    }
  }
  co_return Status{};
}

// Forwards one request in origin form over a new dispatched link and relays the response.
asio::awaitable<ForwardResult> forward(SessionContext ctx, std::shared_ptr<features::routing::Dispatcher> dispatcher,
                                       common::net::Destination target, hp::RequestHead req, hp::BodyFraming req_framing,
                                       std::shared_ptr<hp::MessageReader> client, std::shared_ptr<buf::Writer> out,
                                       bool client_keep_alive) {
  auto lctx = common::session::LogContext(ctx.get());
  auto link = dispatcher->Dispatch(ctx, target);
  if (!link) co_return ForwardResult{Forwarded::kClose, link.error()};

  // Shared with the response task, which can only downgrade it to kClose; forward reads it after
  // both tasks finish.
  auto result = std::make_shared<ForwardResult>();
  result->how = Forwarded::kKeepAlive;
  std::string method = req.method;
  std::string host = req.url.host;
  // Once any response head or 503 has been sent, a second reply would corrupt the client's stream,
  // so this flag stops the 503 fallback.
  auto head_sent = std::make_shared<bool>(false);

  // The request goes upstream with "Connection: close", because each request uses its own link and
  // the reply is read until that link ends. Host comes from the URL, or from the Host header for
  // origin-form requests.
  auto request_task = [link = *link, req = std::move(req), req_framing, client]() -> asio::awaitable<Status> {
    hp::Header h = req.header;
    h.Set("Connection", "close");
    std::string head = hp::WriteRequestHead(req.method, req.url.RequestURI(), req.url.host.empty() ? std::string(h.Get("Host").value_or("")) : req.url.host, h);
    if (Status err = co_await WriteText(link.writer, head))
      co_return Error::New(kPackage, "failed to write whole request").Base(err).AtWarning();
    if (Status err = co_await RelayBody(*client, hp::BodyCutter(req_framing), *link.writer))
      co_return Error::New(kPackage, "failed to write whole request").Base(err).AtWarning();
    co_return Status{};
  };

  auto response_task = [link = *link, method, host, out, result, head_sent, client_keep_alive,
                        lctx]() -> asio::awaitable<Status> {
    hp::MessageReader server(link.reader);
    Result<hp::ResponseHead> resp = Error::New(kPackage, "no response");
    // Informational responses (100 Continue ...) go to the client unchanged.
    for (int informational = 0;; ++informational) {
      std::string raw;
      resp = co_await server.ReadResponseHead(&raw);
      // Reading stops on an error, on a final status (200 or above), on 101, or once 8
      // informational heads have been relayed. For example, the 9th head is treated as final even
      // if it is another 100.
      if (!resp || resp->status >= 200 || resp->status == 101 || informational >= 8) break;
      // An informational head over 1024 bytes is not relayed and becomes the error for this
      // request.
      if (raw.size() > 1024) {
        resp = Error::New(kPackage, "too big http 1xx response");
        break;
      }
      if (Status err = co_await WriteText(out, raw)) co_return Error::New(kPackage, "failed to write response").Base(err);
    }
    hp::BodyFraming framing;
    if (resp) {
      // The body framing depends on the request method as well as the response; for example, a
      // response to HEAD carries no body.
      auto f = hp::ResponseFraming(*resp, method);
      if (f) {
        framing = *f;
      } else {
        resp = f.error();
      }
    }
    // A missing or bad response is answered with 503 and the connection is closed. The task still
    // reports success, so the request task is not aborted and no second 503 follows in forward.
    if (!resp) {
      common::errors::LogWarningInner(lctx, kPackage, resp.error(), "failed to read response from ", host);
      result->how = Forwarded::kClose;
      *head_sent = true;
      (void)co_await WriteText(out, kResponse503);
      co_return Status{};
    }
    // Hop-by-hop headers are removed, then only the framing headers that match the chosen framing
    // are put back.
    hp::RemoveHopByHopHeaders(resp->header);
    hp::RestoreFraming(resp->header, framing);
    // Keep-alive is kept only if the body end can be found without closing and the client asked
    // for it. Proxy-Connection: close is added only for a client that asked for keep-alive, so its
    // request is answered explicitly.
    if (!framing.Delimited() || !client_keep_alive) {
      // Keep-alive is offered only when it is honoured.
      result->how = Forwarded::kClose;
      resp->header.Set("Connection", "close");
      if (client_keep_alive) resp->header.Set("Proxy-Connection", "close");
    } else {
      resp->header.Set("Proxy-Connection", "keep-alive");
      resp->header.Set("Connection", "keep-alive");
      resp->header.Set("Keep-Alive", "timeout=60");
    }
    *head_sent = true;
    if (Status err = co_await WriteText(out, hp::WriteResponseHead(*resp)))
      co_return Error::New(kPackage, "failed to write response").Base(err).AtWarning();
    if (Status err = co_await RelayBody(server, hp::BodyCutter(framing), *out))
      co_return Error::New(kPackage, "failed to write response").Base(err).AtWarning();
    co_return Status{};
  };

  std::vector<common::task::Task> tasks;
  tasks.push_back(std::move(request_task));
  tasks.push_back(std::move(response_task));
  // Run finishes when both tasks end or one fails; a failure from either task lands in `err`.
  Status err = co_await common::task::Run(ctx, std::move(tasks));
  (void)common::CloseIfClosable(link->writer.get());
  // The response is complete (or failed): this request's link is of no more use.
  (void)common::InterruptOrClose(link->reader.get());
  // On failure the writer is interrupted as well, and the client gets a 503 only if nothing of a
  // response has been sent yet.
  if (err) {
    (void)common::InterruptOrClose(link->writer.get());
    if (!*head_sent) (void)co_await WriteText(out, kResponse503);
    co_return ForwardResult{Forwarded::kClose, Error::New(kPackage, "connection ends").Base(err)};
  }
  co_return *result;
}

}  // namespace

// The "Basic " prefix must match exactly, including case. The decoded text splits at its first
// colon, so "a:b:c" gives user "a" and password "b:c", and a decoded text with no colon gives
// nothing.
std::optional<BasicCredentials> ParseBasicAuth(std::string_view value) {
  constexpr std::string_view kBasic = "Basic ";
  if (value.substr(0, kBasic.size()) != kBasic) return std::nullopt;
  auto decoded = common::encoding::Base64Decode(value.substr(kBasic.size()));
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

Server::Server(std::shared_ptr<const ServerConfig> config, std::shared_ptr<features::policy::Manager> policy)
    : config_(std::move(config)), policy_(std::move(policy)) {}

asio::awaitable<Status> Server::Process(SessionContext ctx, common::net::Network network,
                                        std::shared_ptr<transport::internet::stat::Connection> conn,
                                        std::shared_ptr<features::routing::Dispatcher> dispatcher) {
  // A plain Process has no bytes already read, so it starts from an empty buffer.
  buf::MultiBuffer none;
  co_return co_await ProcessWithFirstbyte(std::move(ctx), network, std::move(conn), std::move(dispatcher), std::move(none));
}

asio::awaitable<Status> Server::ProcessWithFirstbyte(SessionContext ctx, common::net::Network,
                                                     std::shared_ptr<transport::internet::stat::Connection> conn,
                                                     std::shared_ptr<features::routing::Dispatcher> dispatcher,
                                                     buf::MultiBuffer first) {
  // Each session is named "http" and gets a fresh user at the configured level; the email is
  // filled only after authentication.
  if (!ctx->inbound) ctx->inbound = std::make_shared<common::session::Inbound>();
  ctx->inbound->Name = "http";
  ctx->inbound->User = std::make_shared<common::protocol::MemoryUser>();
  ctx->inbound->User->Level = config_->user_level;
  auto lctx = common::session::LogContext(ctx.get());
  // Without a policy manager, the session defaults apply.
  auto policy = policy_ ? policy_->ForLevel(config_->user_level) : features::policy::SessionDefault();

  // The reader is created once per connection, so bytes read ahead of one request remain for the
  // next request or the tunnel.
  auto client = std::make_shared<hp::MessageReader>(buf::NewReader(conn), std::move(first));
  auto out = buf::NewWriter(conn);

  while (true) {
    // The handshake deadline bounds only the wait for the next request head, including idle time
    // between keep-alive requests. It is cleared once the head is read, so a slow upload or
    // download is not cut by it.
    conn->SetReadDeadline(std::chrono::steady_clock::now() + policy.Timeouts.Handshake);
    auto req = co_await client->ReadRequestHead();
    if (!req) {
      Error e = Error::New(kPackage, "failed to read http request").Base(req.error());
      // EOF and timeouts are ordinary ends of a connection, for example after keep-alive, and are
      // not raised to warning.
      if (!buf::IsEof(req.error()) && !IsTimeout(req.error())) e = e.AtWarning();
      co_return e;
    }

    if (!config_->accounts.empty()) {
      auto creds = ParseBasicAuth(req->header.Get("Proxy-Authorization").value_or(""));
      auto it = creds ? config_->accounts.find(creds->user) : config_->accounts.end();
      // A missing or malformed header, an unknown user or a wrong password all get 407, and the
      // connection ends with the status of that write. When creds is empty, `it` equals end, so
      // creds is never read.
      if (it == config_->accounts.end() || it->second != creds->password) {
        co_return co_await WriteText(out, kResponse407);
      }
      ctx->inbound->User->Email = creds->user;
    }

    std::string url = req->url.Redacted();
    std::string host_text = req->url.host.empty() ? std::string(req->header.Get("Host").value_or("")) : req->url.host;
    common::errors::LogInfo(lctx, kPackage, "request to Method [", req->method, "] Host [", host_text, "] with URL [", url, "]");
    conn->SetReadDeadline(std::nullopt);

    // Without an explicit port, an https URL gets 443 and anything else gets 80. For example,
    // "example.com" with scheme https becomes example.com:443.
    uint16_t default_port = hp::EqualFold(req->url.scheme, "https") ? 443 : 80;
    auto hostport = hp::ParseHost(host_text, default_port);
    if (!hostport || hostport->host.empty())
      co_return Error::New(kPackage, "malformed proxy host: " + host_text)
          .Base(hostport ? Error::New(kPackage, "empty host") : hostport.error())
          .AtWarning();
    auto target = common::net::TCPDestination(common::net::ParseAddress(hostport->host), hostport->port);

    auto access = std::make_shared<common::log::AccessMessage>();
    access->from = ctx->inbound->Source.String();
    access->to = url;
    access->email = ctx->inbound->User->Email;

    // A CONNECT request is answered with 200 before dispatch, then the connection becomes a
    // tunnel. Bytes already buffered past the head are put in front of the raw reader so they are
    // not lost. The tunnel runs to its end and no further requests are read.
    if (hp::EqualFold(req->method, "CONNECT")) {
      ctx->set(access);
      if (Status err = co_await WriteText(out, kResponse200))
        co_return Error::New(kPackage, "failed to write back OK response").Base(err);
      std::shared_ptr<buf::Reader> up = client->inner();
      if (client->HasHeld()) up = std::make_shared<buf::BufferedReader>(up, client->TakeHeld());
      common::buf::Link tunnel{up, std::make_shared<ConnWriter>(conn)};
      if (Status err = co_await dispatcher->DispatchLink(ctx, target, std::move(tunnel)))
        co_return Error::New(kPackage, "failed to dispatch request").Base(err);
      co_return Status{};
    }

    // An origin-form request (no host in the URL) is refused with 400 unless transparent proxying
    // is allowed, in which case the Host header supplies the target.
    if (req->url.host.empty() && !config_->allow_transparent) {
      co_return co_await WriteText(out, kResponse400);
    }
    auto framing = hp::RequestFraming(*req);
    if (!framing) {
      (void)co_await WriteText(out, kResponse400);
      co_return Error::New(kPackage, "malformed request").Base(framing.error()).AtWarning();
    }
    // Keep-alive is granted only when Proxy-Connection, trimmed and lower-cased, is exactly
    // "keep-alive"; the Connection header is not consulted for this.
    std::string pc(hp::TrimOWS(req->header.Get("Proxy-Connection").value_or("")));
    bool keep_alive = hp::ToLowerASCII(pc) == "keep-alive";

    // Each forwarded request is a connection of its own for the rest of the engine.
    auto rctx = common::session::ConnectionContext::ChildOf(ctx);
    rctx->outbounds = {std::make_shared<common::session::Outbound>()};
    rctx->content = std::make_shared<common::session::Content>();
    rctx->content->Protocol = "http/1.1";
    std::string upper = req->method;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    rctx->content->SetAttribute(":method", upper);
    rctx->content->SetAttribute(":path", req->url.RequestURI());
    for (const auto& f : req->header.Fields()) {
      std::string key = hp::ToLowerASCII(f.name);
      if (!rctx->content->Attributes->count(key)) rctx->content->SetAttribute(key, f.value);
    }
    rctx->set(access);

    // The forwarded request keeps only end-to-end headers plus its own framing, and Host is reset
    // to match the URL's host.
    hp::RemoveHopByHopHeaders(req->header);
    hp::RestoreFraming(req->header, *framing);
    if (!req->url.host.empty()) req->header.Set("Host", req->url.host);
    ForwardResult fr =
        co_await forward(rctx, dispatcher, target, std::move(*req), *framing, client, out, keep_alive);
    if (fr.err) co_return fr.err;
    // Another request is read only if the response kept the connection alive and the client asked
    // for it; otherwise the connection ends normally.
    if (fr.how == Forwarded::kKeepAlive && keep_alive) continue;
    co_return Status{};
  }
}

}  // namespace vexlo::proxy::http
