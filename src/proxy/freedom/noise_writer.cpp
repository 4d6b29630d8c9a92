/*
 * Wraps a datagram writer so that the first write is preceded by each configured noise, sent as a
 * datagram of its own. A noise is skipped when its "ipv4" or "ipv6" setting does not match the
 * remote address. Its content is either its fixed packet bytes or random bytes of random length,
 * and it may be followed by a random pause. No noises are sent when the redirect port is 53, and
 * every later write passes straight to the inner writer.
 */
#include "proxy/freedom/noise_writer.h"

#include "common/crypto/rand.h"
#include "proxy/freedom/fragment_writer.h"

namespace vexlo::proxy::freedom {

asio::awaitable<Status> NoisePacketWriter::WriteMultiBuffer(common::buf::MultiBuffer mb) {
  // The flag is cleared before any noise goes out, so if a noise write fails, the error is
  // returned and the noises are not tried again on the next call.
  if (first_write_) {
    first_write_ = false;
    if (udp_override_.port != 53) {
      for (const auto& n : noises_) {
        if (n.apply_to == "ipv4" && remote_.IsIPv6()) continue;
        if (n.apply_to == "ipv6" && remote_.IsIPv4()) continue;
        common::buf::BufferPtr b;
        if (!n.packet.empty()) {
          b = common::buf::Buffer::NewWithSize(n.packet.size());
          b->Write(n.packet);
        } else {
          // An empty packet means random content, with a length drawn between length_min and
          // length_max.
          auto len = static_cast<size_t>(common::crypto::RandBetween(static_cast<int64_t>(n.length_min),
                                                                     static_cast<int64_t>(n.length_max)));
          b = common::buf::Buffer::NewWithSize(len);
          auto span = b->Extend(static_cast<int32_t>(len));
          if (!span) co_return span.error();
          common::crypto::RandBytes(*span);
        }
        if (Status err = co_await inner_->WriteMultiBuffer(common::buf::MultiBuffer(std::move(b)))) co_return err;
        // A pause happens only when at least one delay bound is non-zero; with both at 0 the next
        // noise follows at once.
        if (n.delay_min != 0 || n.delay_max != 0)
          co_await Pause(std::chrono::milliseconds(
              common::crypto::RandBetween(static_cast<int64_t>(n.delay_min), static_cast<int64_t>(n.delay_max))));
      }
    }
  }
  co_return co_await inner_->WriteMultiBuffer(std::move(mb));
}

}  // namespace vexlo::proxy::freedom
