/*
 * Reads the configuration JSON after its comments are stripped, and turns failures into messages
 * that carry a line and character position. DecodeJSONConfig filters the comments into one shared
 * buffer, parses the leading JSON value, and decodes it with a Decoder over that same buffer.
 * LoadJSONConfig runs it and then builds the engine config. Each position is counted in the
 * filtered text.
 */
#include "infra/conf/serial/loader.h"

#include "infra/conf/json/reader.h"

namespace vexlo::infra::conf::serial {

namespace {

constexpr std::string_view kPackage = "infra/conf/serial";

Error ReadError(std::string_view text, size_t offset, Error cause) {
  // L: 1 + the line feeds before the offset; C: the bytes from the last line feed before the
  // offset up to and including the offending byte.
  size_t line = 1, col = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return Error::New(kPackage, "failed to read config file at line " + std::to_string(line) + " char " +
                                  std::to_string(col + 1))
      .Base(std::move(cause));
}

}  // namespace

Result<conf::Config> DecodeJSONConfig(std::string_view bytes) {
  auto text = std::make_shared<std::string>();
  // This only reserves capacity. The result does not depend on it.
  text->reserve(std::max<size_t>(10240, bytes.size()));
  json::FilterComments(bytes, *text);
  // The text is held through a shared pointer, so the Decoder and raw sections decoded from it can
  // keep referring to it.
  std::shared_ptr<const std::string> doc = text;

  auto parsed = vexlo::common::json::ParsePrefix(*doc);
  if (!parsed.value) {
    Error cause = Error::New(parsed.error.message);
    // An error offset at or past the end of the text gets no position.
    if (parsed.error.offset < doc->size()) return ReadError(*doc, parsed.error.offset, cause);
    return Error::New(kPackage, "failed to read config file").Base(cause);
  }

  conf::Config config;
  Decoder d(doc);
  if (auto err = Decode(d, *parsed.value, config)) {
    // Only decode errors for which the Decoder reports an offset inside the text get a line and
    // character.
    if (auto offset = d.MismatchOffset(err); offset && *offset < doc->size()) return ReadError(*doc, *offset, err);
    return Error::New(kPackage, "failed to read config file").Base(err);
  }
  return config;
}

Result<core::Config> LoadJSONConfig(std::string_view bytes) {
  auto doc = DecodeJSONConfig(bytes);
  if (!doc) return doc.error();
  auto config = doc->Build();
  if (!config) return Error::New(kPackage, "failed to parse json config").Base(config.error());
  return config;
}

}  // namespace vexlo::infra::conf::serial
