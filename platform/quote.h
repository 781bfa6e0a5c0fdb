// Quoting a text for a message, so that whatever it holds (a newline, an
// escape sequence, bytes that are not UTF-8) cannot break or forge the line.
#ifndef HALTWATCH_PLATFORM_QUOTE_H_
#define HALTWATCH_PLATFORM_QUOTE_H_

#include <string>
#include <string_view>

namespace haltwatch::platform {

// Quotes `text` as a double-quoted literal: quote and backslash escaped,
// control characters by name or as \xNN, bytes that are not UTF-8 as \xNN,
// every other code point that is not a letter, mark, number, punctuation or
// symbol (the ASCII blank aside) as \uxxxx or \Uxxxxxxxx, all else as it is.
std::string QuoteText(std::string_view text);

}  // namespace haltwatch::platform

#endif  // HALTWATCH_PLATFORM_QUOTE_H_
