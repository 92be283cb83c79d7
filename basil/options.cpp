#include "basil/options.h"

#include <string>

namespace cli {

namespace {

// "" for a value of digits alone from lo to hi, else what is wrong with it.
std::string check_whole_number(const std::string &text, uint64_t lo, uint64_t hi)
{
	const std::string range = " (a whole number from " + std::to_string(lo) + " to " +
	                          std::to_string(hi) + ")";
	if (text.empty())
		return "an empty value is not a number" + range;
	uint64_t v = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return "'" + text + "' is not a number" + range;
		const uint64_t digit = static_cast<uint64_t>(c - '0');
		if (v > (UINT64_MAX - digit) / 10)
			return "'" + text + "' is too large" + range;
		v = v * 10 + digit;
	}
	if (v < lo || v > hi)
		return "'" + text + "' is out of range" + range;
	return "";
}

} // namespace

CLI::Validator whole_number(uint64_t lo, uint64_t hi)
{
	return CLI::Validator(
		[lo, hi](std::string &text) { return check_whole_number(text, lo, hi); }, "",
		"whole number");
}

} // namespace cli
