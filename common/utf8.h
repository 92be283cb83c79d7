// UTF-8 for every module: decoding one character, and a text as a terminal
// may show it.  Responses, requests and reports all hold UTF-8.
#ifndef BASIL_COMMON_UTF8_H
#define BASIL_COMMON_UTF8_H

#include <cstddef>
#include <cstdint>

namespace basil {

// The length of the well-formed UTF-8 character at s (n > 0 bytes left),
// its code point in *cp, or 0 when the bytes there are none: a byte that
// begins no character, an overlong form, a surrogate, a code point past
// U+10FFFF, or a character that the end of the n bytes cuts.  Reads no more
// than n bytes.
size_t utf8_decode(const unsigned char *s, size_t n, uint32_t *cp) noexcept;

// Whether the n > 0 bytes at s are the start of a well-formed character
// that they end too soon to hold (as a fixed-size field cuts one).
bool utf8_cut(const unsigned char *s, size_t n) noexcept;

// Writes the text of `field` (at most n bytes; it need not be terminated)
// into `out`, which holds n + 1 bytes, so that a terminal shows it as it
// stands: each C0 or C1 control character, DEL, bidirectional override or
// isolate (U+202A to U+202E, U+2066 to U+2069), each byte that does not
// begin a well-formed UTF-8 character, and a character cut by the end of
// the text becomes one '?'.  Returns out, always terminated.
char *terminal_text(char *out, const char *field, size_t n) noexcept;

// terminal_text of the terminated text in its own buffer of size bytes.
void terminal_clean(char *text, size_t size) noexcept;

// The characters of a terminated UTF-8 text as terminal_text leaves it
// (every byte not inside a character counts as one).
size_t utf8_characters(const char *text) noexcept;

} // namespace basil

#endif
