#pragma once
// Conn: a TLS 1.3 connection over another connection, client or server, with our own record
// layer and handshake (so that the client hello is ours byte by byte).
//
// Records are decrypted lazily: the next record is opened only when the previous one's
// plaintext has been read. input() is the decrypted, not yet read plaintext and RawInput()
// the received, not yet decrypted bytes; NetConn() is the connection beneath. A Write
// completes only when all of its records are on the connection beneath.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto/hpke.h"
#include "common/crypto/keys.h"
#include "common/net/conn.h"
#include "transport/internet/record_layer_conn.h"
#include "transport/internet/tls/ech.h"
#include "transport/internet/tls/key_schedule.h"
#include "transport/internet/tls/key_share.h"
#include "transport/internet/tls/profile.h"
#include "transport/internet/tls/wire.h"

namespace vexlo::transport::internet::tls {

class KeyLog;
class SessionCache;
struct ClientSession;

// What a handshake settled, and the raw messages behind it.
struct HandshakeState {
  uint16_t version = 0;
  uint16_t cipher_suite = 0;
  uint16_t group = 0;
  bool hello_retry = false;
  std::string alpn;
  std::string server_name;  // client: the name it asked for; server: the SNI received
  std::vector<Bytes> peer_certificates;  // DER, leaf first
  std::string verified_name;             // set by the verification hook
  uint16_t cert_compression = 0;         // the algorithm the server compressed its certificate with
  bool resumed = false;                  // a session from the cache was resumed
  Bytes client_hello;                    // the last ClientHello message sent/received (with header)
  Bytes server_hello;                    // the ServerHello message (with header)
  // Encrypted Client Hello: accepted (the inner hello is the one answered), or offered and
  // rejected (server_name is then the outer, public name); the server's retry configurations.
  bool ech_accepted = false;
  bool ech_rejected = false;
  Bytes ech_retry_configs;
};

// The hello as built, before it is sent: the hook may rewrite bytes of `raw` in place (the
// random and the session id, at the offsets given); the shares' private keys are reachable.
struct ClientHelloInfo {
  Bytes raw;  // the ClientHello handshake message, header included
  size_t random_offset = 0;
  size_t session_id_offset = 0;  // 32 bytes
  const std::vector<std::unique_ptr<KeyShare>>* shares = nullptr;
};

inline constexpr std::chrono::milliseconds kDefaultHandshakeTimeout{15000};

struct ClientOptions {
  std::string server_name;  // verified name; sent as SNI unless it is an IP address
  const HelloProfile* profile = nullptr;  // null: StandardProfile()
  std::optional<std::vector<std::string>> alpn;  // replaces the profile's protocols
  std::vector<uint16_t> cipher_suites;           // non-empty: replaces the profile's TLS 1.3 suites
  std::vector<uint16_t> groups;                  // non-empty: replaces the profile's groups and shares
  std::function<Status(ClientHelloInfo&)> edit_hello;
  // Checks the server's certificates (after its CertificateVerify signature was checked
  // against the leaf); null accepts.
  std::function<Status(HandshakeState&)> verify;
  std::shared_ptr<KeyLog> key_log;
  // A peer that stays silent cannot hold the handshake longer than this.
  std::chrono::milliseconds handshake_timeout = kDefaultHandshakeTimeout;
  // Sessions to resume (keyed by server_name) and to keep; null: no resumption.
  std::shared_ptr<SessionCache> session_cache;
  // An ECHConfigList: non-empty makes the hello an encrypted one (a list that cannot be used
  // fails the handshake). Resumption is not offered then.
  Bytes ech_config_list;
};

struct ServerOptions {
  std::vector<Bytes> certificate_chain;  // DER, leaf first
  std::shared_ptr<const common::crypto::PrivateKey> key;
  std::vector<std::string> alpn;          // in preference order
  std::vector<uint16_t> groups = {group::kX25519MLKEM768, group::kX25519, group::kP256, group::kP384};
  std::vector<uint16_t> cipher_suites = {0x1301, 0x1302, 0x1303};
  std::shared_ptr<KeyLog> key_log;
  std::chrono::milliseconds handshake_timeout = kDefaultHandshakeTimeout;
  // Keys to decrypt encrypted client hellos with; their configurations are sent as retry
  // configurations when a hello cannot be decrypted.
  std::vector<EchServerKey> ech_keys;
  // Runs once the ServerHello is settled, with the ClientHello answered and the ServerHello
  // (both with headers), and gives the chain to send instead of certificate_chain: for a
  // certificate that carries a signature over this connection's own hellos.
  std::function<asio::awaitable<Result<std::vector<Bytes>>>(Bytes client_hello, Bytes server_hello)> certificate_for_hellos;
};

class Conn final : public common::net::Conn, public RecordLayerConn, public std::enable_shared_from_this<Conn> {
 public:
  static std::shared_ptr<Conn> Client(std::shared_ptr<common::net::Conn> inner, ClientOptions options);
  static std::shared_ptr<Conn> Server(std::shared_ptr<common::net::Conn> inner, ServerOptions options);
  ~Conn() override;

  // Runs the handshake once; later calls return its result. The connection stays alive until
  // it ends.
  asio::awaitable<Status> Handshake() { return handshake(shared_from_this()); }

  asio::awaitable<common::buf::IoResult> Read(std::span<uint8_t> p) override;
  // The decrypted rest of the open record. With read-ahead a read that empties a record opens
  // the next whole one already received (handling post-handshake messages before it), so
  // records that arrived together are read together without waiting.
  size_t ReadableNow() const override;
  asio::awaitable<common::buf::IoResult> Write(std::span<const uint8_t> p) override;
  asio::awaitable<common::buf::IoResult> WriteGathered(std::span<const std::span<const uint8_t>> parts) override;
  // Sends close_notify without waiting (a peer that does not read cannot hold it) and closes
  // the connection beneath; after DetachWriter only the latter.
  Status Close() override;

  // RecordLayerConn: the buffers are handed over as copies and emptied here.
  common::net::Conn* RawConn() override { return inner_.get(); }
  common::buf::MultiBuffer TakeInput() override;
  common::buf::MultiBuffer TakeRawInput() override;
  uint16_t NegotiatedVersion() const override { return state_.version; }
  void DetachWriter() override { detached_ = true; }
  // On: the receive buffer grows to hold several records.
  void set_read_ahead(bool on) override;
  common::net::Destination LocalAddr() const override { return inner_->LocalAddr(); }
  common::net::Destination RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(common::net::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(common::net::Deadline d) override { inner_->SetWriteDeadline(d); }

  const HandshakeState& state() const { return state_; }
  std::string_view NegotiatedProtocol() const { return state_.alpn; }
  std::span<const uint8_t> input() const { return {raw_.data() + in_pos_, in_end_ - in_pos_}; }
  std::span<const uint8_t> RawInput() const { return {raw_.data() + rec_end_, r_end_ - rec_end_}; }
  const std::shared_ptr<common::net::Conn>& NetConn() const { return inner_; }
  // The hello that was sent (client side), for fingerprints.
  const ClientHelloInfo& ClientHello() const { return hello_; }

 private:
  struct Record {
    uint8_t type = 0;
    std::span<uint8_t> body;
  };
  Conn(std::shared_ptr<common::net::Conn> inner, bool client);

  static asio::awaitable<Status> handshake(std::shared_ptr<Conn> self);
  asio::awaitable<Status> RunHandshake();
  // Tells the peer why the handshake failed (a fatal alert), unless the peer ended it.
  asio::awaitable<void> SendFatalAlert(Error cause);
  asio::awaitable<Status> ClientHandshake();
  asio::awaitable<Status> ClientHandshake12(Bytes server_hello);  // tls12_handshake.cpp
  asio::awaitable<Status> ServerHandshake();
  Status BuildClientHello(uint16_t hrr_group, std::span<const uint8_t> cookie);

  // Reads the next record, decrypting it when read keys are set. Only when input() is empty.
  asio::awaitable<Result<Record>> NextRecord();
  // Whether the record after the current one has been received whole.
  bool WholeRecordBuffered() const;
  // Checks and decrypts the whole record at r_start_; failures are sticky (fail).
  Result<Record> OpenRecord();
  // A record opened for Read: post-handshake messages are handled, application data becomes
  // input(); errors are sticky.
  Status TakeRecord(const Record& rec);
  // Read-ahead: opens received records until one holds application data.
  void OpenAhead();
  // The next whole handshake message (header included), or an error.
  asio::awaitable<Result<Bytes>> NextHandshakeMessage();
  Status HandlePostHandshake(std::span<const uint8_t> msg);
  Status AlertError(std::span<const uint8_t> body);

  // Appends records carrying `data` (of content `type`) to `out`, sealed when write keys are set.
  Status SealRecords(uint8_t type, std::span<const uint8_t> data, Bytes& out);
  // Plaintext taken in order from several parts.
  struct PlainCursor {
    std::span<const std::span<const uint8_t>> parts;
    size_t i = 0, off = 0;
    void Take(uint8_t* dst, size_t n);  // copies the next n bytes (the parts hold them)
    std::span<const uint8_t> Next(size_t max);  // the next piece of at most max bytes
  };
  Status SealRecords(uint8_t type, PlainCursor& from, size_t total, Bytes& out);
  // The bytes SealTo writes for `total` plaintext bytes.
  size_t SealedSize(size_t total) const;
  // Writes the records carrying `total` bytes of `from` at `dst` (SealedSize(total) bytes); the
  // cipher reads the plaintext where it lies.
  Status SealTo(uint8_t type, PlainCursor& from, size_t total, uint8_t* dst);
  asio::awaitable<Status> SendRaw(std::span<const uint8_t> bytes);
  asio::awaitable<Status> SendHandshake(std::span<const uint8_t> msgs);
  Status set_read_keys(const Secret& s);
  Status set_write_keys(const Secret& s);
  void LogSecret(std::string_view label, const Secret& s);
  Status fail(Error e);

  std::shared_ptr<common::net::Conn> inner_;
  bool client_;
  ClientOptions copts_;
  ServerOptions sopts_;
  HandshakeState state_;
  ClientHelloInfo hello_;
  std::vector<std::unique_ptr<KeyShare>> shares_;
  std::array<uint8_t, 32> client_random_{};
  std::vector<uint16_t> greases_;
  std::array<uint8_t, 32> session_id_{};
  std::vector<uint16_t> hello_order_;
  Bytes ech_grease_;
  // The client's Encrypted Client Hello state (null when not offered).
  struct EchClient {
    Bytes list;  // owns the bytes `choice` points into
    EchChoice choice;
    std::optional<common::crypto::hpke::Context> context;
    std::array<uint8_t, 32> enc{};
    std::array<uint8_t, 32> inner_random{};
    Bytes inner_hello;   // the last inner ClientHello (with header)
    Bytes encoded;       // scratch: EncodedClientHelloInner
    std::optional<common::crypto::Hash> transcript;  // the inner transcript, after a retry
    bool hrr_accepted = false;
  };
  std::unique_ptr<EchClient> ech_;
  std::vector<uint16_t> offered_groups_, offered_suites_;
  std::vector<std::string> offered_alpn_;
  std::span<const uint16_t> OfferedCompression() const { return copts_.profile->cert_compression; }

  bool handshake_started_ = false;
  bool handshake_done_ = false;
  Error handshake_error_;
  Error read_error_;   // sticky
  Error write_error_;  // sticky
  bool closed_ = false;
  bool detached_ = false;
  bool pending_key_update_ = false;
  bool read_ahead_ = false;

  // Receive side: raw_[r_start_, r_end_) holds received bytes; when a record is open, its
  // plaintext is raw_[in_pos_, in_end_) and the record ends at rec_end_.
  Bytes raw_;
  size_t r_start_ = 0, r_end_ = 0, rec_end_ = 0, in_pos_ = 0, in_end_ = 0;
  Bytes hs_buf_;  // handshake bytes received and not yet taken as messages
  std::optional<TrafficKeys> read_keys_, write_keys_;
  std::optional<TrafficKeys> pending_read_keys_;
  std::shared_ptr<const ClientSession> offered_session_;
  Secret resumption_master_;  // TLS 1.2: installed by the peer's ChangeCipherSpec
  std::unique_ptr<uint8_t[]> wbuf_;  // kRecordsPerWrite sealed records, left uninitialised
  size_t max_plain_ = 16384;  // the peer's record size limit
  std::optional<KeySchedule> schedule_;
  // The transcript: raw messages until the suite (and so the hash) is known.
  std::optional<common::crypto::Hash> transcript_;
  Bytes transcript_raw_;
  void AddTranscript(std::span<const uint8_t> msg);
  void StartTranscript(common::crypto::HashKind h);
  common::crypto::Digest TranscriptHash() const { return transcript_->Sum(); }
  int empty_records_ = 0;
  int post_handshake_messages_ = 0;
};

}  // namespace vexlo::transport::internet::tls
