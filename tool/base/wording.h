// How messages word what they name: text quoted so that nothing a file or a command line
// holds can drive the terminal, and lists of names or numbers read as a sentence.
#ifndef UPDATEMAP_TOOL_WORDING_H
#define UPDATEMAP_TOOL_WORDING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The length of the printable character or whitespace byte that bytes (of which available are
// there) start with: 1 for ASCII, 2 to 4 for a valid UTF-8 character, or 0 for a NUL byte,
// another control character (C0, DEL, C1) or a byte that starts no valid UTF-8 character.
std::size_t utf8Length(const std::uint8_t *bytes, std::size_t available);

// Text (a line, a path) made safe and short for quoting in a message: control bytes, tabs and
// bytes that are no part of a UTF-8 character are escaped as \xNN, and a long line is cut
// with "...", so that nothing a file holds can drive the terminal.
std::string quoteText(const std::string &line);
// Text shown as it is but for its control bytes, escaped as quoteText does, so that a terminal
// shows them rather than obeys them.
std::string escapeText(const std::string &text);

// items as a sentence lists them: "a", "a and b", "a, b and c"; with last " or ", "a, b or c".
std::string listed(const std::vector<std::string> &items, const char *last = " and ");

#endif // UPDATEMAP_TOOL_WORDING_H
