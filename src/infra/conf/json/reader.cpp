/*
 * Strips comments from configuration text in one pass of a character state machine, writing each
 * kept character to the output as it goes. Text in double or single quotes is copied untouched, so
 * comment markers inside it stay. Backslash escapes are tracked so that an escaped quote does not
 * end a string. Line feeds inside any comment are still written, so every remaining character
 * stays on its line.
 */
#include "infra/conf/json/reader.h"

namespace vexlo::infra::conf::json {

namespace {

// Normal and the two quote states copy text. The three Escape states hold a backslash until the
// next character arrives. Slash and BlockCommentStar each hold one character of lookahead.
enum class State {
  Normal,
  Escape,
  DoubleQuote,
  DoubleQuoteEscape,
  SingleQuote,
  SingleQuoteEscape,
  LineComment,
  Slash,
  BlockComment,
  BlockCommentStar,
};

}  // namespace

void FilterComments(std::string_view in, std::string& out) {
  State st = State::Normal;
  for (char c : in) {
    switch (st) {
      case State::Normal:
        switch (c) {
          case '"': out += c; st = State::DoubleQuote; break;
          case '\'': out += c; st = State::SingleQuote; break;
          // A backslash outside strings is held and written back with the next character, so a
          // backslash in front of '#' or '/' keeps it from opening a comment: \# comes out as \#.
          case '\\': st = State::Escape; break;
          case '#': st = State::LineComment; break;
          case '/': st = State::Slash; break;
          default: out += c;
        }
        break;
      case State::Escape:
        out += '\\';
        out += c;
        st = State::Normal;
        break;
      case State::DoubleQuote:
      case State::SingleQuote: {
        char quote = st == State::DoubleQuote ? '"' : '\'';
        if (c == quote) {
          out += c;
          st = State::Normal;
        } else if (c == '\\') {
          st = st == State::DoubleQuote ? State::DoubleQuoteEscape : State::SingleQuoteEscape;
        } else {
          out += c;
        }
        break;
      }
      case State::DoubleQuoteEscape:
      case State::SingleQuoteEscape:
        out += '\\';
        out += c;
        st = st == State::DoubleQuoteEscape ? State::DoubleQuote : State::SingleQuote;
        break;
      case State::LineComment:
        if (c == '\n') {
          out += c;
          st = State::Normal;
        }
        break;
      case State::Slash:
        if (c == '/') {
          st = State::LineComment;
        } else if (c == '*') {
          st = State::BlockComment;
        } else {
          // A single slash was not a comment, so it is written back along with the character after
          // it; a/b stays a/b.
          out += '/';
          out += c;
          st = State::Normal;
        }
        break;
      case State::BlockComment:
        if (c == '*') st = State::BlockCommentStar;
        else if (c == '\n') out += c;
        break;
      case State::BlockCommentStar:
        if (c == '/') st = State::Normal;
        else if (c == '\n') {
          out += c;
          st = State::BlockComment;
        } else if (c != '*') {
          st = State::BlockComment;
        }
        break;
    }
  }
  // A lone "/" or "\" at the very end is kept as written.
  if (st == State::Slash) out += '/';
  if (st == State::Escape || st == State::DoubleQuoteEscape || st == State::SingleQuoteEscape) out += '\\';
}

std::string FilterComments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  FilterComments(in, out);
  return out;
}

}  // namespace vexlo::infra::conf::json
