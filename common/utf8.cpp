#include "common/utf8.h"

#include <cstring>

namespace basil {

namespace {

// What a lead byte says: the length of its character (0 for a byte that
// leads none) and the range its second byte must lie in, which excludes
// overlong forms, surrogates and code points past U+10FFFF.
struct lead {
	size_t len;
	unsigned char lo, hi;
	uint32_t bits;
};

lead lead_of(unsigned char b) noexcept
{
	if (b < 0x80)
		return {1, 0, 0, b};
	if (b >= 0xc2 && b <= 0xdf)
		return {2, 0x80, 0xbf, b & 0x1fu};
	if (b >= 0xe0 && b <= 0xef)
		return {3, static_cast<unsigned char>(b == 0xe0 ? 0xa0 : 0x80),
		        static_cast<unsigned char>(b == 0xed ? 0x9f : 0xbf), b & 0x0fu};
	if (b >= 0xf0 && b <= 0xf4)
		return {4, static_cast<unsigned char>(b == 0xf0 ? 0x90 : 0x80),
		        static_cast<unsigned char>(b == 0xf4 ? 0x8f : 0xbf), b & 0x07u};
	return {0, 0, 0, 0};
}

// Whether the bytes after the lead, as many of the character as there are
// (have of them), may stand in it.
bool continues(const unsigned char *s, size_t have, const lead &l) noexcept
{
	if (have > 1 && (s[1] < l.lo || s[1] > l.hi))
		return false;
	for (size_t i = 2; i < have; i++)
		if ((s[i] & 0xc0) != 0x80)
			return false;
	return true;
}

// C0 and C1 controls, DEL, and the bidirectional overrides and isolates
// U+202A to U+202E and U+2066 to U+2069.
bool unsafe_char(uint32_t cp) noexcept
{
	return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) ||
	       (cp >= 0x2066 && cp <= 0x2069);
}

} // namespace

size_t utf8_decode(const unsigned char *s, size_t n, uint32_t *cp) noexcept
{
	const lead l = lead_of(s[0]);
	if (l.len == 0 || n < l.len || !continues(s, l.len, l))
		return 0;
	uint32_t value = l.bits;
	for (size_t i = 1; i < l.len; i++)
		value = (value << 6) | (s[i] & 0x3fu);
	*cp = value;
	return l.len;
}

bool utf8_cut(const unsigned char *s, size_t n) noexcept
{
	const lead l = lead_of(s[0]);
	return l.len > n && continues(s, n, l);
}

char *terminal_text(char *out, const char *field, size_t n) noexcept
{
	const auto *in = reinterpret_cast<const unsigned char *>(field);
	const size_t end = strnlen(field, n);
	size_t o = 0;
	for (size_t i = 0; i < end;) {
		uint32_t cp;
		const size_t len = utf8_decode(in + i, end - i, &cp);
		if (len == 0 && utf8_cut(in + i, end - i)) {
			out[o++] = '?';
			break;
		}
		if (len == 0 || unsafe_char(cp)) {
			out[o++] = '?';
			i += len ? len : 1;
			continue;
		}
		memcpy(out + o, in + i, len);
		o += len;
		i += len;
	}
	out[o] = '\0';
	return out;
}

void terminal_clean(char *text, size_t size) noexcept
{
	char shown[1025];
	if (size == 0)
		return;
	if (size > sizeof shown - 1)
		size = sizeof shown - 1;
	terminal_text(shown, text, size);
	memcpy(text, shown, strlen(shown) + 1);
}

size_t utf8_characters(const char *text) noexcept
{
	const auto *in = reinterpret_cast<const unsigned char *>(text);
	const size_t end = strlen(text);
	size_t count = 0;
	for (size_t i = 0; i < end; count++) {
		uint32_t cp;
		const size_t len = utf8_decode(in + i, end - i, &cp);
		i += len ? len : 1;
	}
	return count;
}

} // namespace basil
