// The record layer of Conn; the handshakes are in client_handshake.cpp and server_handshake.cpp.
#include "transport/internet/tls/conn.h"

#include <sys/socket.h>

#include <cstring>

#include "common/buf/io_errors.h"
#include "transport/internet/tls/handshake_messages.h"
#include "transport/internet/tls/keylog.h"
#include "transport/internet/tls/session_cache.h"

namespace vexlo::transport::internet::tls {

namespace {

// Package tag passed to every Error::New in this file.
constexpr std::string_view kPkg = "transport/internet/tls";
constexpr size_t kHeader = 5;
// The largest plaintext a record may carry, 2^14 bytes; OpenRecord rejects anything bigger as
// record overflow.
constexpr size_t kMaxPlain = 16384;
// Ciphertext allowance: 16384 + 256 = 16640 bytes of body.
constexpr size_t kMaxCipher = kMaxPlain + 256;
// raw_ holds two full records: 2 * (5 + 16640) = 33290 bytes.
constexpr size_t kRawCap = 2 * (kHeader + kMaxCipher);
// With read-ahead raw_ grows to four full records, 66580 bytes, so more records can be buffered
// and opened without I/O.
constexpr size_t kReadAheadCap = 4 * (kHeader + kMaxCipher);
// WriteGathered seals at most this many full records into wbuf_ per send.
constexpr size_t kRecordsPerWrite = 4;
// Bound on the 24-bit length field of a single handshake message, checked before any bytes are
// gathered for it.
constexpr size_t kMaxHandshakeMessage = 256 * 1024;
// Consecutive empty application-data records tolerated; a non-empty record resets the count.
constexpr int kMaxEmptyRecords = 32;
// Limit on post-handshake messages; KeyUpdate still passes once it is reached.
constexpr int kMaxPostHandshakeMessages = 64;

// TLS 1.2 AEAD additional data: sequence number, type, version, plaintext length.
std::array<uint8_t, 13> Tls12AdditionalData(uint64_t seq, uint8_t type, size_t len) {
  std::array<uint8_t, 13> ad{};
  // Sequence number big-endian in bytes 0-7: seq 258 gives ad[6] = 1, ad[7] = 2.
  for (int i = 0; i < 8; ++i) ad[7 - i] = static_cast<uint8_t>(seq >> (8 * i));
  // Bytes 9-10 are the wire version 3.3, the TLS 1.2 value.
  ad[8] = type, ad[9] = 3, ad[10] = 3;
  // Plaintext length big-endian, so 300 becomes 0x01 0x2C.
  ad[11] = static_cast<uint8_t>(len >> 8), ad[12] = static_cast<uint8_t>(len);
  return ad;
}

// Maps an alert description code to its name; unknown codes give nullptr, and AlertError then
// prints the number.
const char* AlertName(uint8_t d) {
  switch (d) {
    case 0: return "close notify";
    case 10: return "unexpected message";
    case 20: return "bad record MAC";
    case 22: return "record overflow";
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "certificate revoked";
    case 45: return "certificate expired";
    case 46: return "certificate unknown";
    case 47: return "illegal parameter";
    case 48: return "unknown certificate authority";
    case 50: return "error decoding message";
    case 51: return "error decrypting message";
    case 70: return "protocol version not supported";
    case 71: return "insufficient security";
    case 80: return "internal error";
    case 86: return "inappropriate fallback";
    case 90: return "user canceled";
    case 109: return "missing extension";
    case 110: return "unsupported extension";
    case 112: return "unrecognized name";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    default: return nullptr;
  }
}

}  // namespace

Conn::Conn(std::shared_ptr<common::net::Conn> inner, bool client) : inner_(std::move(inner)), client_(client) {
  // NextRecord reads straight into raw_ and OpenRecord decrypts in place there, so the buffer is
  // sized before any I/O.
  raw_.resize(kRawCap);
  // Room for the largest records: TLS 1.2 adds an explicit nonce of up to 8 bytes to the tag.
  wbuf_.reset(new uint8_t[kRecordsPerWrite * (kHeader + kMaxPlain + 8 + common::crypto::kAeadTagSize)]);
}

Conn::~Conn() = default;

std::shared_ptr<Conn> Conn::Client(std::shared_ptr<common::net::Conn> inner, ClientOptions options) {
  auto c = std::shared_ptr<Conn>(new Conn(std::move(inner), true));
  c->copts_ = std::move(options);
  // A client with no profile falls back to StandardProfile.
  if (!c->copts_.profile) c->copts_.profile = &StandardProfile();
  return c;
}

std::shared_ptr<Conn> Conn::Server(std::shared_ptr<common::net::Conn> inner, ServerOptions options) {
  auto c = std::shared_ptr<Conn>(new Conn(std::move(inner), false));
  c->sopts_ = std::move(options);
  return c;
}

// The coroutine frame holds self, so the Conn stays alive until the handshake completes.
asio::awaitable<Status> Conn::handshake(std::shared_ptr<Conn> self) {
  co_return co_await self->RunHandshake();
}

asio::awaitable<Status> Conn::RunHandshake() {
  // The handshake runs once: a second call while it runs is refused, and afterwards the stored
  // result is returned, which is an empty Status after success.
  if (handshake_started_) {
    if (!handshake_done_ && !handshake_error_) co_return Error::New(kPkg, "handshake already in progress");
    co_return handshake_error_;
  }
  handshake_started_ = true;
  auto timeout = client_ ? copts_.handshake_timeout : sopts_.handshake_timeout;
  // A non-positive timeout sets no deadline; a positive one covers the whole handshake and is
  // cleared again at the end.
  if (timeout.count() > 0) inner_->SetDeadline(std::chrono::steady_clock::now() + timeout);
  Status err;
  if (client_)
    err = co_await ClientHandshake();
  else
    err = co_await ServerHandshake();
  if (err && err.Is(common::buf::DeadlineExceeded()))
    err = Error::New(kPkg, "tls: handshake timed out after " + std::to_string(timeout.count()) + " ms").Base(err);
  // The fatal alert goes out before the deadline is cleared, so a stalled peer cannot hold this
  // send beyond the handshake timeout.
  if (err) co_await SendFatalAlert(err);
  if (timeout.count() > 0) inner_->SetDeadline(std::nullopt);
  if (err) {
    // Storing the error in all three slots makes every later Read, Write and handshake call fail
    // with the same cause.
    handshake_error_ = err;
    read_error_ = err;
    write_error_ = err;
    co_return err;
  }
  handshake_done_ = true;
  co_return Status{};
}

asio::awaitable<void> Conn::SendFatalAlert(Error cause) {
  // AlertFor gives 0 when the cause has no alert to send; nothing is sent then, nor after a write
  // failure or close.
  uint8_t alert = AlertFor(cause);
  if (alert == 0 || write_error_ || closed_) co_return;
  // Level 2 is fatal; SealRecords protects it with the current write keys when there are any, and
  // send failures are ignored.
  const uint8_t body[] = {2, alert};
  Bytes out;
  if (SealRecords(21, body, out)) co_return;
  (void)co_await SendRaw(out);
}

Status Conn::fail(Error e) {
  // The first read error sticks; NextRecord returns it on every later call.
  if (!read_error_) read_error_ = e;
  return e;
}

void Conn::AddTranscript(std::span<const uint8_t> msg) {
  // Until the hash is known, handshake bytes are buffered raw; StartTranscript must run before the
  // transcript hash is needed.
  if (transcript_)
    transcript_->Update(msg);
  else
    transcript_raw_.insert(transcript_raw_.end(), msg.begin(), msg.end());
}

void Conn::StartTranscript(common::crypto::HashKind h) {
  transcript_.emplace(h);
  // The buffered bytes are hashed first, so the result equals hashing every message in order.
  transcript_->Update(transcript_raw_);
  transcript_raw_.clear();
  transcript_raw_.shrink_to_fit();
}

void Conn::LogSecret(std::string_view label, const Secret& s) {
  auto& log = client_ ? copts_.key_log : sopts_.key_log;
  // Secrets are logged under the client random of this connection, and only when a key log is
  // configured.
  if (log) log->Write(label, client_random_, s.span());
}

Status Conn::set_read_keys(const Secret& s) {
  // A partly received handshake message must not straddle the key change, since its rest would
  // arrive under different keys.
  if (!hs_buf_.empty()) return Error::New(kPkg, "tls: handshake message spans a key change");
  auto k = TrafficKeys::From(schedule_->suite(), s);
  if (!k) return k.error();
  read_keys_ = std::move(*k);
  return {};
}

Status Conn::set_write_keys(const Secret& s) {
  auto k = TrafficKeys::From(schedule_->suite(), s);
  if (!k) return k.error();
  write_keys_ = std::move(*k);
  return {};
}

Status Conn::AlertError(std::span<const uint8_t> body) {
  if (body.size() != 2) return Error::New(kPkg, "tls: malformed alert record");
  // close_notify turns into plain EOF; any other alert becomes a remote error.
  if (body[1] == 0) return common::buf::eof();
  const char* name = AlertName(body[1]);
  return Error::New(kPkg, std::string("remote error: tls: ") + (name ? name : "alert(" + std::to_string(body[1]) + ")"));
}

asio::awaitable<Result<Conn::Record>> Conn::NextRecord() {
  if (read_error_) co_return read_error_;
  // The previous record has been read: drop it.
  r_start_ = rec_end_;
  in_pos_ = in_end_ = rec_end_;
  for (;;) {
    size_t have = r_end_ - r_start_;
    if (have >= kHeader) {
      const uint8_t* h = raw_.data() + r_start_;
      size_t len = size_t{h[3]} << 8 | h[4];
      // The header is checked on every pass, before waiting for the body, so a bad header fails
      // without reading further.
      if (auto e = CheckRecordHeader(std::span<const uint8_t, kHeader>(h, kHeader), read_keys_.has_value())) co_return fail(e);
      if (have >= kHeader + len) break;
    }
    // Need more: make room at the front, then read.
    if (r_start_ > 0) {
      // Compaction: the partial record moves to offset 0 and all offsets reset together, since
      // they were all equal to r_start_.
      std::memmove(raw_.data(), raw_.data() + r_start_, have);
      r_end_ = have;
      r_start_ = rec_end_ = in_pos_ = in_end_ = 0;
    }
    // Reads into the free tail of raw_; compaction first moves any partial record to the front so
    // the tail has room.
    auto r = co_await inner_->Read({raw_.data() + r_end_, raw_.size() - r_end_});
    r_end_ += r.n;
    if (r.n == 0 && r.err) {
      // EOF with a partial record buffered is an unexpected EOF; EOF on a record boundary is
      // returned as it is.
      if (common::buf::IsEof(r.err) && r_end_ != r_start_)
        co_return fail(Error::New(kPkg, "tls: connection ended inside a record").Base(common::buf::UnexpectedEof()));
      co_return fail(r.err);
    }
  }
  co_return OpenRecord();
}

bool Conn::WholeRecordBuffered() const {
  // Checks from rec_end_, just past the current record, without reading the socket.
  size_t have = r_end_ - rec_end_;
  if (have < kHeader) return false;
  size_t len = size_t{raw_[rec_end_ + 3]} << 8 | raw_[rec_end_ + 4];
  return have >= kHeader + len;
}

Result<Conn::Record> Conn::OpenRecord() {
  uint8_t* h = raw_.data() + r_start_;
  size_t len = size_t{h[3]} << 8 | h[4];
  if (auto e = CheckRecordHeader(std::span<const uint8_t, kHeader>(h, kHeader), read_keys_.has_value())) return fail(e);
  // The body span points into raw_; decryption later narrows it in place.
  Record rec{h[0], {h + kHeader, len}};
  rec_end_ = r_start_ + kHeader + len;
  if (rec.type == 20) {
    // A compatibility ChangeCipherSpec: only before the handshake ends, exactly one byte 1.
    if (handshake_done_ || len != 1 || rec.body[0] != 1) return fail(Error::New(kPkg, "tls: unexpected change_cipher_spec"));
    // A ChangeCipherSpec activates keys staged in pending_read_keys_ for the records after it.
    if (pending_read_keys_) {
      if (!hs_buf_.empty()) return fail(Error::New(kPkg, "tls: handshake message spans a key change"));
      read_keys_ = std::move(pending_read_keys_);
      pending_read_keys_.reset();
    }
    return rec;
  }
  if (read_keys_ && read_keys_->tls12) {
    // TLS 1.2: [explicit nonce] ciphertext tag, the header's type and the plaintext length
    // authenticated with the sequence number.
    size_t x = read_keys_->explicit_nonce;
    // The body must hold at least the explicit nonce and the tag, else decryption is impossible.
    if (rec.body.size() < x + common::crypto::kAeadTagSize) return fail(Error::New(kPkg, "tls: bad record MAC"));
    auto nonce = read_keys_->Nonce();
    // The explicit nonce fills the last x bytes of the 12-byte nonce: with x = 8 it overwrites
    // bytes 4-11.
    std::memcpy(nonce.data() + 12 - x, rec.body.data(), x);
    size_t plain = rec.body.size() - x - common::crypto::kAeadTagSize;
    // The additional data uses the plaintext length, which is body size minus x and tag.
    auto ad = Tls12AdditionalData(read_keys_->seq, rec.type, plain);
    auto n = read_keys_->aead.Open(nonce, ad, rec.body.subspan(x));
    if (!n) return fail(Error::New(kPkg, "tls: bad record MAC"));
    ++read_keys_->seq;
    rec.body = rec.body.subspan(x, *n);
    if (rec.body.size() > kMaxPlain) return fail(Error::New(kPkg, "tls: record overflow"));
  } else if (read_keys_) {
    // In TLS 1.3 every protected record has outer type 23; only a plain alert is tolerated,
    // reported as the peer's error.
    if (rec.type != 23) {
      if (rec.type == 21) return fail(AlertError(rec.body));  // a plain alert from a peer that gave up
      return fail(Error::New(kPkg, "tls: unexpected plaintext record"));
    }
    auto nonce = read_keys_->Nonce();
    // TLS 1.3 authenticates the 5-byte record header as additional data.
    auto n = read_keys_->aead.Open(nonce, {h, kHeader}, rec.body);
    if (!n) return fail(Error::New(kPkg, "tls: bad record MAC"));
    ++read_keys_->seq;
    size_t end = *n;
    while (end > 0 && rec.body[end - 1] == 0) --end;
    if (end == 0) return fail(Error::New(kPkg, "tls: record without content type"));
    rec.type = rec.body[end - 1];
    rec.body = rec.body.first(end - 1);
    if (rec.body.size() > kMaxPlain) return fail(Error::New(kPkg, "tls: record overflow"));
    // Inner types are limited to alert, handshake and application data.
    if (rec.type < 21 || rec.type > 23) return fail(Error::New(kPkg, "tls: unexpected inner record type " + std::to_string(rec.type)));
  } else if (rec.type == 23) {
    // Before any read keys exist, only plaintext handshake, alert and change_cipher_spec records
    // are allowed.
    return fail(Error::New(kPkg, "tls: unexpected application data before keys"));
  }
  // Every alert ends reading, close_notify included, as EOF.
  if (rec.type == 21) return fail(AlertError(rec.body));
  if (rec.body.empty() && rec.type == 22) return fail(Error::New(kPkg, "tls: empty handshake record"));
  return rec;
}

asio::awaitable<Result<Bytes>> Conn::NextHandshakeMessage() {
  for (;;) {
    if (hs_buf_.size() >= 4) {
      // Handshake header: one type byte and a 24-bit length; 01 00 01 00 means 256 bytes of body,
      // so 260 bytes are needed.
      size_t len = size_t{hs_buf_[1]} << 16 | size_t{hs_buf_[2]} << 8 | hs_buf_[3];
      if (len > kMaxHandshakeMessage) co_return fail(Error::New(kPkg, "tls: handshake message too large (" + std::to_string(len) + " bytes)"));
      if (hs_buf_.size() >= 4 + len) {
        Bytes msg(hs_buf_.begin(), hs_buf_.begin() + static_cast<ptrdiff_t>(4 + len));
        hs_buf_.erase(hs_buf_.begin(), hs_buf_.begin() + static_cast<ptrdiff_t>(4 + len));
        co_return msg;
      }
    }
    auto rec = co_await NextRecord();
    if (!rec) co_return rec.error();
    // OpenRecord has already validated and applied the ChangeCipherSpec; here it is skipped.
    if (rec->type == 20) continue;
    if (rec->type != 22) co_return fail(Error::New(kPkg, "tls: unexpected record type " + std::to_string(rec->type) + " during handshake"));
    hs_buf_.insert(hs_buf_.end(), rec->body.begin(), rec->body.end());
    // The record went into hs_buf_, so it must not also show up as readable input.
    in_pos_ = in_end_;  // consumed
  }
}

// Seals one contiguous span by wrapping it in a single-part cursor.
Status Conn::SealRecords(uint8_t type, std::span<const uint8_t> data, Bytes& out) {
  const std::span<const uint8_t> one[] = {data};
  PlainCursor from{one};
  return SealRecords(type, from, data.size(), out);
}

// Copies n bytes across part boundaries; the caller must not ask for more than remains.
void Conn::PlainCursor::Take(uint8_t* dst, size_t n) {
  while (n > 0) {
    auto part = Next(n);
    std::memcpy(dst, part.data(), part.size());
    dst += part.size();
    n -= part.size();
  }
}

std::span<const uint8_t> Conn::PlainCursor::Next(size_t max) {
  // Skips exhausted parts, empty ones included, before taking up to max bytes from the current
  // part.
  while (off == parts[i].size()) {
    ++i;
    off = 0;
  }
  auto part = parts[i].subspan(off, std::min(max, parts[i].size() - off));
  off += part.size();
  return part;
}

Status Conn::SealRecords(uint8_t type, PlainCursor& from, size_t total, Bytes& out) {
  // Appends: out grows by exactly SealedSize(total), and sealing writes behind what it held.
  size_t at = out.size();
  out.resize(at + SealedSize(total));
  return SealTo(type, from, total, out.data() + at);
}

size_t Conn::SealedSize(size_t total) const {
  size_t limit = write_keys_ ? max_plain_ : kMaxPlain;
  // Zero bytes still make one empty record: with limit 16384, 20000 bytes give 2 records and 0
  // gives 1.
  size_t records = total == 0 ? 1 : (total + limit - 1) / limit;
  // Per-record overhead is the tag plus the explicit nonce in TLS 1.2, or plus one inner type byte
  // in TLS 1.3.
  size_t extra = !write_keys_ ? 0 : common::crypto::kAeadTagSize + (write_keys_->tls12 ? write_keys_->explicit_nonce : 1);
  // Must match what SealTo writes, since WriteGathered sends SealedSize(n) bytes from wbuf_.
  return total + records * (kHeader + extra);
}

Status Conn::SealTo(uint8_t type, PlainCursor& from, size_t total, uint8_t* dst) {
  constexpr size_t kTag = common::crypto::kAeadTagSize;
  size_t limit = write_keys_ ? max_plain_ : kMaxPlain;
  // The plaintext pieces go through the cipher into the record body.
  auto seal_body = [&](common::crypto::Aead& aead, size_t n, uint8_t* body) -> Status {
    while (n > 0) {
      auto part = from.Next(n);
      if (auto err = aead.Update(part, body)) return err;
      body += part.size();
      n -= part.size();
    }
    return {};
  };
  // do-while, so a total of 0 still emits one empty record.
  do {
    size_t n = std::min(limit, total);
    if (!write_keys_) {
      // The first ClientHello goes in a record marked TLS 1.0, as browsers send it.
      uint8_t minor = client_ && state_.server_hello.empty() && !state_.hello_retry ? 1 : 3;
      const uint8_t h[kHeader] = {type, 3, minor, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
      std::memcpy(dst, h, kHeader);
      from.Take(dst + kHeader, n);
      dst += kHeader + n;
    } else if (write_keys_->tls12) {
      size_t x = write_keys_->explicit_nonce;
      size_t clen = x + n + kTag;
      const uint8_t h[kHeader] = {type, 3, 3, static_cast<uint8_t>(clen >> 8), static_cast<uint8_t>(clen)};
      std::memcpy(dst, h, kHeader);
      uint8_t* body = dst + kHeader;
      auto& aead = write_keys_->aead;
      auto nonce = write_keys_->Nonce();
      std::memcpy(body, nonce.data() + 12 - x, x);  // the explicit part is the sequence number
      auto ad = Tls12AdditionalData(write_keys_->seq, type, n);
      // The order is fixed: nonce, then additional data, then body, then the tag.
      if (auto err = aead.Begin(nonce, true)) return err;
      if (auto err = aead.Update(ad, nullptr)) return err;
      if (auto err = seal_body(aead, n, body + x)) return err;
      if (auto err = aead.FinishSeal({body + x + n, kTag})) return err;
      ++write_keys_->seq;
      dst += kHeader + clen;
    } else {
      // TLS 1.3 hides the real type: the outer header always says 23 and the type byte is
      // encrypted after the plaintext, with no padding added.
      size_t clen = n + 1 + kTag;
      const uint8_t h[kHeader] = {23, 3, 3, static_cast<uint8_t>(clen >> 8), static_cast<uint8_t>(clen)};
      std::memcpy(dst, h, kHeader);
      uint8_t* body = dst + kHeader;
      auto& aead = write_keys_->aead;
      if (auto err = aead.Begin(write_keys_->Nonce(), true)) return err;
      if (auto err = aead.Update(h, nullptr)) return err;
      if (auto err = seal_body(aead, n, body)) return err;
      if (auto err = aead.Update({&type, 1}, body + n)) return err;
      if (auto err = aead.FinishSeal({body + n + 1, kTag})) return err;
      ++write_keys_->seq;
      dst += kHeader + clen;
    }
    total -= n;
  } while (total > 0);
  return {};
}

// A failed write is stored, so later writes fail at once with the same error.
asio::awaitable<Status> Conn::SendRaw(std::span<const uint8_t> bytes) {
  auto r = co_await inner_->Write(bytes);
  if (r.err) {
    write_error_ = r.err;
    co_return r.err;
  }
  co_return Status{};
}

asio::awaitable<Status> Conn::SendHandshake(std::span<const uint8_t> msgs) {
  Bytes out;
  if (auto err = SealRecords(22, msgs, out)) co_return err;
  co_return co_await SendRaw(out);
}

// Counts decrypted application data waiting in raw_; Read returns it without I/O.
size_t Conn::ReadableNow() const { return in_end_ - in_pos_; }

void Conn::set_read_ahead(bool on) {
  read_ahead_ = on;
  // raw_ only grows; turning read-ahead off keeps the larger buffer.
  if (on && raw_.size() < kReadAheadCap) raw_.resize(kReadAheadCap);
}

Status Conn::TakeRecord(const Record& rec) {
  // Handshake records after the handshake are post-handshake messages; each whole message is
  // handled as soon as it is complete.
  if (rec.type == 22) {
    hs_buf_.insert(hs_buf_.end(), rec.body.begin(), rec.body.end());
    in_pos_ = in_end_;
    while (hs_buf_.size() >= 4) {
      size_t len = size_t{hs_buf_[1]} << 16 | size_t{hs_buf_[2]} << 8 | hs_buf_[3];
      if (len > kMaxHandshakeMessage) return fail(Error::New(kPkg, "tls: handshake message too large"));
      if (hs_buf_.size() < 4 + len) break;
      Bytes msg(hs_buf_.begin(), hs_buf_.begin() + static_cast<ptrdiff_t>(4 + len));
      hs_buf_.erase(hs_buf_.begin(), hs_buf_.begin() + static_cast<ptrdiff_t>(4 + len));
      if (auto err = HandlePostHandshake(msg)) return fail(err);
    }
    return {};
  }
  // Application data must not arrive while part of a handshake message is still pending.
  if (!hs_buf_.empty()) return fail(Error::New(kPkg, "tls: application data inside a handshake message"));
  if (rec.body.empty()) {
    if (++empty_records_ > kMaxEmptyRecords) return fail(Error::New(kPkg, "tls: too many empty records"));
    return {};
  }
  empty_records_ = 0;
  // The window points into raw_, where the record was decrypted; no copy is made.
  in_pos_ = static_cast<size_t>(rec.body.data() - raw_.data());
  in_end_ = in_pos_ + rec.body.size();
  return {};
}

void Conn::OpenAhead() {
  // Opens records already buffered without reading the socket, stopping once data is available or
  // an error is stored.
  while (in_pos_ == in_end_ && !read_error_ && WholeRecordBuffered()) {
    r_start_ = rec_end_;
    in_pos_ = in_end_ = rec_end_;
    auto rec = OpenRecord();
    // OpenRecord and TakeRecord store failures through fail, and NextRecord returns read_error_ on
    // the next call.
    if (!rec || TakeRecord(*rec)) return;  // the next read reports the error
  }
}

asio::awaitable<common::buf::IoResult> Conn::Read(std::span<uint8_t> p) {
  if (!handshake_done_) {
    if (auto err = co_await Handshake()) co_return common::buf::IoResult{0, err};
  }
  // Loops past handshake, ChangeCipherSpec and empty records until application data is available.
  while (in_pos_ == in_end_) {
    auto rec = co_await NextRecord();
    if (!rec) co_return common::buf::IoResult{0, rec.error()};
    if (auto err = TakeRecord(*rec)) co_return common::buf::IoResult{0, err};
  }
  size_t n = std::min(p.size(), in_end_ - in_pos_);
  std::memcpy(p.data(), raw_.data() + in_pos_, n);
  in_pos_ += n;
  // With read-ahead the next application data already received is opened now (post-handshake
  // messages among it handled on the way), so ReadableNow counts exactly what the next read
  // returns without waiting.
  if (read_ahead_ && in_pos_ == in_end_) OpenAhead();
  co_return common::buf::IoResult{n, {}};
}

Status Conn::HandlePostHandshake(std::span<const uint8_t> msg) {
  // Past the limit every message except KeyUpdate is refused.
  if (++post_handshake_messages_ > kMaxPostHandshakeMessages && msg[0] != 24)
    return Error::New(kPkg, "tls: too many post-handshake messages");
  WireReader r(msg.subspan(4));
  switch (msg[0]) {
    case 4: {  // NewSessionTicket: kept in the session cache when there is one
      if (!client_) return Error::New(kPkg, "tls: unexpected NewSessionTicket");
      auto t = ParseNewSessionTicket(msg);
      if (!t) return t.error();
      // Only TLS 1.3 tickets are cached, keyed by server name, with the peer certificates and
      // verified name kept for resumption.
      if (copts_.session_cache && state_.version == 0x0304) {
        auto s = SessionFromTicket(schedule_->suite(), resumption_master_, t->lifetime, t->age_add, t->nonce, t->ticket,
                                   std::chrono::steady_clock::now());
        if (s) {
          s->peer_certificates = state_.peer_certificates;
          s->verified_name = state_.verified_name;
          copts_.session_cache->Put(copts_.server_name, std::move(s));
        }
      }
      return {};
    }
    case 0:  // HelloRequest (TLS 1.2): renegotiation is not offered, so it is ignored
      if (!client_ || state_.version != 0x0303 || msg.size() != 4) return Error::New(kPkg, "tls: unexpected HelloRequest");
      return {};
    case 24: {  // KeyUpdate
      if (state_.version != 0x0304) return Error::New(kPkg, "tls: unexpected KeyUpdate");
      uint8_t requested = r.u8();
      if (!r.done() || requested > 1) return Error::New(kPkg, "tls: malformed KeyUpdate");
      // The next read secret is derived from the current one with the "traffic upd" label at the
      // same length.
      auto next = ExpandLabel(read_keys_->suite->hash, read_keys_->secret.span(), "traffic upd", {}, read_keys_->secret.size);
      auto k = TrafficKeys::From(*read_keys_->suite, next);
      if (!k) return k.error();
      read_keys_ = std::move(*k);
      // Update_requested = 1 queues our own KeyUpdate for the next write.
      if (requested) pending_key_update_ = true;
      return {};
    }
    default:
      return Error::New(kPkg, "tls: unexpected post-handshake message " + std::to_string(msg[0]));
  }
}

asio::awaitable<common::buf::IoResult> Conn::Write(std::span<const uint8_t> p) {
  const std::span<const uint8_t> one[] = {p};
  co_return co_await WriteGathered(one);
}

asio::awaitable<common::buf::IoResult> Conn::WriteGathered(std::span<const std::span<const uint8_t>> parts) {
  if (!handshake_done_) {
    if (auto err = co_await Handshake()) co_return common::buf::IoResult{0, err};
  }
  if (write_error_) co_return common::buf::IoResult{0, write_error_};
  if (closed_) co_return common::buf::IoResult{0, common::buf::ClosedPipe()};
  size_t done = 0;
  // Our KeyUpdate is sealed under the old keys before switching, because the peer reads it with
  // the old keys; sealing after the switch would break its decryption.
  if (pending_key_update_) {
    pending_key_update_ = false;
    Bytes ku_record;
    // KeyUpdate message: type 24, length 1, update_not_requested.
    const uint8_t ku[] = {24, 0, 0, 1, 0};
    if (auto err = SealRecords(22, ku, ku_record)) co_return common::buf::IoResult{0, err};
    auto next = ExpandLabel(write_keys_->suite->hash, write_keys_->secret.span(), "traffic upd", {}, write_keys_->secret.size);
    if (auto err = set_write_keys(next)) co_return common::buf::IoResult{0, err};
    if (auto err = co_await SendRaw(ku_record)) co_return common::buf::IoResult{0, err};
  }
  size_t total = 0;
  for (auto part : parts) total += part.size();
  // Full records across the parts, up to kRecordsPerWrite of them per send.
  PlainCursor from{parts};
  while (done < total) {
    // Each send holds up to kRecordsPerWrite full records, which fits wbuf_ as long as max_plain_
    // does not exceed kMaxPlain.
    size_t n = std::min(total - done, kRecordsPerWrite * max_plain_);
    // On failure the bytes already sent are reported with the error.
    if (auto err = SealTo(23, from, n, wbuf_.get())) co_return common::buf::IoResult{done, err};
    if (auto err = co_await SendRaw({wbuf_.get(), SealedSize(n)})) co_return common::buf::IoResult{done, err};
    done += n;
  }
  co_return common::buf::IoResult{done, {}};
}

Status Conn::Close() {
  if (closed_) return {};
  closed_ = true;
  // close_notify is sent only after a completed handshake, with write keys, with no write error
  // and when not detached.
  if (handshake_done_ && write_keys_ && !write_error_ && !detached_) {
    if (auto* sys = inner_->AsSysConn()) {
      Bytes alert;
      const uint8_t close_notify[] = {1, 0};
      // Non-blocking send straight on the native socket; Close does not wait, and the result is
      // ignored.
      if (!SealRecords(21, close_notify, alert)) (void)!::send(sys->NativeFd(), alert.data(), alert.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
  }
  return inner_->Close();
}

common::buf::MultiBuffer Conn::TakeInput() {
  common::buf::MultiBuffer mb;
  // Hands over the remaining decrypted bytes and marks them consumed.
  common::buf::MergeBytes(mb, input());
  in_pos_ = in_end_;
  return mb;
}

common::buf::MultiBuffer Conn::TakeRawInput() {
  common::buf::MultiBuffer mb;
  common::buf::MergeBytes(mb, RawInput());
  // Hands over the buffered bytes after the current record, still undecrypted, and drops them from
  // raw_.
  r_end_ = rec_end_;
  return mb;
}

}  // namespace vexlo::transport::internet::tls
