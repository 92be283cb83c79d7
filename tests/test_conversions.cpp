// Strict number conversions and the error texts.
#include "basil.h"
#include "parser/parser.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// One text and what text_to_u64, text_to_u32 and text_to_time must each make of it. An absent
// value stands for a return of -1, a present one for a return of 1 with that value stored.
struct conversion_case {
	const char *text;
	std::optional<uint64_t> u64; // absent: the conversion must fail
	// Also absent for a valid number above UINT32_MAX: 4294967295 converts, 4294967296 does not.
	std::optional<uint32_t> u32;
	// Holds the same 64 bits as u64, read as signed, so 18446744073709551615 is expected as -1.
	std::optional<time_t> time;
};

const uint64_t kMax64 = UINT64_MAX;

// Base 0 lets the prefix choose the base: "052" is octal 5 * 8 + 2 = 42, and "08" fails because 8
// is no octal digit. Leading white space is accepted, trailing is not. A minus sign negates modulo
// 2^64, so "-1" gives kMax64, which is too large for 32 bits.
const conversion_case kConversions[] = {
	{"42", 42, 42, 42},
	{"0x2A", 42, 42, 42},
	{"0X2a", 42, 42, 42},
	{"052", 42, 42, 42},
	{" 42", 42, 42, 42},
	{"\t\n42", 42, 42, 42},
	{"+42", 42, 42, 42},
	{"0", 0, 0, 0},
	{"00", 0, 0, 0},
	{"-0", 0, 0, 0},
	{"999999999", 999999999, 999999999, 999999999},
	{"1000000000", 1000000000, 1000000000, 1000000000},
	{"4294967295", 4294967295u, 4294967295u, 4294967295},
	{"4294967296", 4294967296u, std::nullopt, 4294967296},
	{"0xFFFFFFFF", 4294967295u, 4294967295u, 4294967295},
	{"1234567890123456789", 1234567890123456789u, std::nullopt, 1234567890123456789},
	{"12345678901234567890", 12345678901234567890u, std::nullopt,
	 static_cast<time_t>(12345678901234567890u)},
	{"18446744073709551615", kMax64, std::nullopt, -1},
	{"-1", kMax64, std::nullopt, -1},
	{"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
	{"99999999999999999999", std::nullopt, std::nullopt, std::nullopt},
	{"0x10000000000000000", std::nullopt, std::nullopt, std::nullopt},
	{"42 ", std::nullopt, std::nullopt, std::nullopt},
	{"", std::nullopt, std::nullopt, std::nullopt},
	{" ", std::nullopt, std::nullopt, std::nullopt},
	{"12abc", std::nullopt, std::nullopt, std::nullopt},
	{"abc", std::nullopt, std::nullopt, std::nullopt},
	{"08", std::nullopt, std::nullopt, std::nullopt},
	{"0x", std::nullopt, std::nullopt, std::nullopt},
	{"1e3", std::nullopt, std::nullopt, std::nullopt},
	{"--1", std::nullopt, std::nullopt, std::nullopt},
	// The characters beside the digits are no digits.
	{":", std::nullopt, std::nullopt, std::nullopt},
	{":5", std::nullopt, std::nullopt, std::nullopt},
	{"/5", std::nullopt, std::nullopt, std::nullopt},
	{"1:", std::nullopt, std::nullopt, std::nullopt},
};

TEST(Conversions, StrictBaseZeroTable)
{
	for (const conversion_case &c : kConversions) {
		SCOPED_TRACE(std::string("text '") + c.text + "'");
		// Neither sentinel is an expected value in the table, so a failing conversion that wrote
		// to its output would show.
		const uint32_t sentinel32 = 0xdeadbeef;
		const time_t sentinel_time = 777;
		uint64_t u64 = 0;
		uint32_t u32 = sentinel32;
		time_t t = sentinel_time;

		EXPECT_EQ(text_to_u64(c.text, &u64), c.u64 ? 1 : -1);
		// The value is compared on success only, since text_to_u64 may store something even when
		// it fails.
		if (c.u64) {
			EXPECT_EQ(u64, *c.u64);
		}
		EXPECT_EQ(text_to_u32(c.text, &u32), c.u32 ? 1 : -1);
		EXPECT_EQ(u32, c.u32.value_or(sentinel32)); // untouched on failure
		EXPECT_EQ(text_to_time(c.text, &t), c.time ? 1 : -1);
		EXPECT_EQ(t, c.time.value_or(sentinel_time));
	}
}

TEST(Conversions, U64StoresWhatItConvertedOnFailure)
{
	const struct {
		const char *text;
		uint64_t stored;
	} rows[] = {{"12abc", 12}, {"42 ", 42}, {"18446744073709551616", kMax64}};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.text);
		// Differs from every stored value below, so a match proves that the failing call wrote its
		// output.
		uint64_t out = 1;
		EXPECT_EQ(text_to_u64(r.text, &out), -1);
		EXPECT_EQ(out, r.stored);
	}
}

// The result strtoull in base 0 and the strict rules give; what every
// conversion, whatever road it takes inside, must agree with.
std::optional<uint64_t> reference_u64(const std::string &text)
{
	char *end;
	// strtoull leaves errno alone on success, so a stale ERANGE would make a genuine
	// 18446744073709551615 look like an overflow.
	errno = 0;
	const unsigned long long v = strtoull(text.c_str(), &end, 0);
	if ((errno == ERANGE && v == ULLONG_MAX) || (errno && v == 0) ||
	    end == text.c_str() || *end)
		return std::nullopt;
	return v;
}

TEST(Conversions, AgreeWithStrtoullAroundEveryDigitCount)
{
	std::vector<std::string> texts;
	std::string nines, ones = "1";
	// In each pass both strings have `digits` digits, as nines grows before its use and ones
	// after. Twenty digits straddle the limit: 10000000000000000000 fits in 64 bits, twenty nines
	// do not. The "0" prefix turns ones into octal: "0100" is 64.
	for (int digits = 1; digits <= 21; digits++) {
		nines += '9';
		texts.push_back(nines);
		texts.push_back(ones);
		texts.push_back("0" + ones);
		texts.push_back(ones + "0");
		texts.push_back(nines + "x");
		ones += '0';
	}
	// Whether "0b1" is a number depends on the C library, so the expected result is computed at
	// run time.
	for (const char *edge : {"4294967295", "4294967296", "18446744073709551615",
	                         "18446744073709551616", "9999999999999999999",
	                         "10000000000000000000", "0009", "007", "0x0", "0b1"})
		texts.push_back(edge);

	for (const std::string &text : texts) {
		SCOPED_TRACE("text '" + text + "'");
		const std::optional<uint64_t> want = reference_u64(text);
		uint64_t got = 0;
		// Ends the test on a mismatch, because the value compared next means nothing if the return
		// code is wrong.
		ASSERT_EQ(text_to_u64(text.c_str(), &got), want ? 1 : -1);
		if (want) {
			EXPECT_EQ(got, *want);
		}
		uint32_t got32 = 0;
		const bool fits = want && *want <= UINT32_MAX;
		EXPECT_EQ(text_to_u32(text.c_str(), &got32), fits ? 1 : -1);
		if (fits) {
			EXPECT_EQ(got32, *want);
		}
	}
}

TEST(ErrorText, LowByteOfTheMagnitudeCappedAtUnknown)
{
	// Zero and positive codes are no error. For negative ones the low byte of the magnitude picks
	// the text: -261 gives 261 - 256 = 5, the backend error, and INT_MIN gives 0, as 2^31 has an
	// empty low byte.
	const struct {
		int rc;
		const char *text;
	} rows[] = {
		{0, "no ALPS error"},
		{17, "no ALPS error"},
		{-1, "internal error: unexpected condition encountered"},
		{-2, "system call failed"},
		{-3, "XML parser error"},
		{-4, "improper XML content or structure"},
		{-5, "ALPS backend error"},
		{-6, "UNKNOWN ALPS ERROR"},
		{-7, "UNKNOWN ALPS ERROR"},
		{-255, "UNKNOWN ALPS ERROR"},
		{-261, "ALPS backend error"},
		{-(256 + 3), "XML parser error"},
		{INT_MIN, "no ALPS error"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.rc);
		EXPECT_STREQ(basil_error_text(r.rc), r.text);
	}
}

} // namespace
