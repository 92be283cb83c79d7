// The strict number conversions of response values: the road nearly every
// number takes, in line, for text_to_u64, text_to_u32, text_to_time and the
// handlers' conversions that fail with their element's message.
#ifndef BASIL_PARSER_CONVERSIONS_H
#define BASIL_PARSER_CONVERSIONS_H

#include <cstdint>
#include <ctime>

namespace basil {

// What strtoull in base 0 gives for a text of 1 to 19 decimal digits
// without a leading 0 (or the text "0"), which cannot overflow; false for
// every other text, which takes the general road.  Nearly every number of
// a response is such a text.
inline bool plain_decimal(const char *text, uint64_t *out) noexcept
{
	uint64_t value = static_cast<unsigned char>(text[0]) - '0';
	if (value == 0 && text[1] == '\0') {
		*out = 0;
		return true;
	}
	if (value - 1 >= 9)
		return false;
	int i = 1;
	for (; i < 19; i++) {
		const unsigned digit = static_cast<unsigned char>(text[i]) - '0';
		if (digit > 9)
			break;
		value = value * 10 + digit;
	}
	if (text[i] != '\0')
		return false;
	*out = value;
	return true;
}

// The number in text, converted strictly as text_to_u32 does and between lo
// and hi; fatal with message, a format quoting the text once ("illegal
// node_id = %s"), when it is none.  The plain decimal text is converted in
// line, any other in the out-of-line part.
uint32_t u32_or_fail_slow(const char *text, const char *message, uint32_t lo, uint32_t hi)
	__attribute__((format(printf, 2, 0)));

inline uint32_t u32_or_fail(const char *text, const char *message, uint32_t lo = 0,
                            uint32_t hi = UINT32_MAX)
{
	uint64_t value;
	if (plain_decimal(text, &value) && value >= lo && value <= hi)
		return static_cast<uint32_t>(value);
	return u32_or_fail_slow(text, message, lo, hi);
}

// The same as text_to_u64 and text_to_time convert.
uint64_t u64_or_fail_slow(const char *text, const char *message)
	__attribute__((format(printf, 2, 0)));

inline uint64_t u64_or_fail(const char *text, const char *message)
{
	uint64_t value;
	return plain_decimal(text, &value) ? value : u64_or_fail_slow(text, message);
}

time_t time_or_fail(const char *text, const char *message)
	__attribute__((format(printf, 2, 0)));

} // namespace basil

#endif
