// The public strict number conversions.
#include "parser/conversions.h"

#include "basil.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace basil {
namespace {

// strtoull in base 0 with the strict checks, for the texts plain_decimal
// leaves; out of line, so that the common road stays short.
[[gnu::noinline]] int general_u64(const char *text, uint64_t *out) noexcept
{
	char *end;
	errno = 0;
	const unsigned long long value = strtoull(text, &end, 0);
	*out = value;
	if ((errno == ERANGE && value == ULLONG_MAX) || (errno != 0 && value == 0) ||
	    end == text || *end != '\0')
		return -1;
	return 1;
}

// The strict conversion to 64 bits, in line in each of the three public
// ones.
inline int convert_u64(const char *text, uint64_t *out) noexcept
{
	return plain_decimal(text, out) ? 1 : general_u64(text, out);
}

} // namespace
} // namespace basil

extern "C" int text_to_u64(const char *text, uint64_t *out)
{
	return basil::convert_u64(text, out);
}

extern "C" int text_to_u32(const char *text, uint32_t *out)
{
	uint64_t value;
	if (basil::convert_u64(text, &value) < 0 || value > UINT32_MAX)
		return -1;
	*out = static_cast<uint32_t>(value);
	return 1;
}

extern "C" int text_to_time(const char *text, time_t *out)
{
	uint64_t value;
	if (basil::convert_u64(text, &value) < 0)
		return -1;
	*out = static_cast<time_t>(value);
	return 1;
}
