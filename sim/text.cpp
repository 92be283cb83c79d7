/*
 * Gives the simulator its formatted errors, strict number and id list parsing, range arithmetic,
 * XML escaping and a buffered writer. The parsers build on each other, from parse_u64 up to
 * parse_id_list, and report bad text by their result without throwing. In Output, text collects in
 * a buffer that flush() passes to drain(), which applies the hooks and hands the rest to
 * write_all(). The first write error is kept in errno_ and stops all later writing. The buffer's
 * rest goes out only on a flush, so a user must end with finish().
 */
#include "text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace sim {

namespace {

// Formats twice: once without a buffer to learn the length, then into a string of that size. The
// first pass uses up its va_list, hence the copy. A formatting error gives an empty string.
std::string vformat(const char *fmt, va_list ap)
{
	va_list copy;
	va_copy(copy, ap);
	int n = vsnprintf(nullptr, 0, fmt, copy);
	va_end(copy);
	std::string s(n > 0 ? size_t(n) : 0, '\0');
	if (n > 0)
		vsnprintf(s.data(), s.size() + 1, fmt, ap);
	return s;
}

} // namespace

void fail(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::string s = vformat(fmt, ap);
	va_end(ap);
	throw Error(s);
}

std::string format(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::string s = vformat(fmt, ap);
	va_end(ap);
	return s;
}

// Leading zeros pass, so "007" is 7. On false `out` is not to be used: "12x" has already stored 12
// there.
bool parse_u64(std::string_view text, uint64_t &out)
{
	if (text.empty() || text[0] < '0' || text[0] > '9')
		return false;
	auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
	return ec == std::errc() && end == text.data() + text.size();
}

bool parse_i64(std::string_view text, int64_t &out)
{
	// Index of the first digit, so that "-" alone, "--5" and "+5" are all refused.
	size_t digits = text.substr(0, 1) == "-" ? 1 : 0;
	if (text.size() <= digits || text[digits] < '0' || text[digits] > '9')
		return false;
	auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
	return ec == std::errc() && end == text.data() + text.size();
}

namespace {

// Unlike parse_u64, leaves `out` alone on failure; 4294967296 is refused.
bool parse_u32(std::string_view text, uint32_t &out)
{
	uint64_t v;
	if (!parse_u64(text, v) || v > UINT32_MAX)
		return false;
	out = uint32_t(v);
	return true;
}

// "7" gives 7-7 and "12-15" gives 12-15. "5-3" is refused, as are "-5" and "1-2-3", whose parts
// around the first dash are not both numbers.
std::optional<Range> parse_range(std::string_view item)
{
	Range r;
	size_t dash = item.find('-');
	if (dash == std::string_view::npos) {
		if (!parse_u32(item, r.first))
			return std::nullopt;
		r.last = r.first;
		return r;
	}
	if (!parse_u32(item.substr(0, dash), r.first) ||
	    !parse_u32(item.substr(dash + 1), r.last) || r.last < r.first)
		return std::nullopt;
	return r;
}

} // namespace

std::optional<std::vector<Range>> parse_id_list(std::string_view text)
{
	std::vector<Range> out;
	for (;;) {
		size_t comma = text.find(',');
		// Without a comma, substr takes the whole rest. An empty item is malformed, so "", "1,"
		// and "1,,2" are all refused.
		auto r = parse_range(text.substr(0, comma));
		if (!r)
			return std::nullopt;
		out.push_back(*r);
		if (comma == std::string_view::npos)
			return out;
		text.remove_prefix(comma + 1);
	}
}

std::vector<Range> merge_ranges(std::vector<Range> ranges)
{
	std::sort(ranges.begin(), ranges.end(),
		  [](const Range &a, const Range &b) { return a.first < b.first; });
	std::vector<Range> out;
	for (const Range &r : ranges) {
		// Widened to 64 bits, as last + 1 would wrap to 0 at UINT32_MAX. The max keeps a range
		// that lies inside the previous one from shortening it: 1-9 and 2-3 stay 1-9.
		if (!out.empty() && uint64_t(out.back().last) + 1 >= r.first)
			out.back().last = std::max(out.back().last, r.last);
		else
			out.push_back(r);
	}
	return out;
}

// Ids in overlapping ranges count once per range; merge first to count distinct ids.
uint64_t count_ids(const std::vector<Range> &ranges)
{
	uint64_t n = 0;
	for (const Range &r : ranges)
		n += uint64_t(r.last) - r.first + 1;
	return n;
}

bool contains_id(const std::vector<Range> &merged, uint32_t id)
{
	// Finds the first range that starts after `id`; only the one before it can hold the id. With
	// 1-6 and 9-9, id 7 leads back to 1-6, which ends too early. This needs the order merge_ranges
	// gives.
	auto it = std::upper_bound(merged.begin(), merged.end(), id,
				   [](uint32_t v, const Range &r) { return v < r.first; });
	return it != merged.begin() && std::prev(it)->last >= id;
}

void append_escaped(std::string &out, std::string_view text)
{
	// Start of the run of plain bytes not yet copied; the run goes out whole when a byte needs
	// replacing.
	size_t start = 0;
	for (size_t i = 0; i < text.size(); i++) {
		const char *rep = nullptr;
		switch (text[i]) {
		case '&': rep = "&amp;"; break;
		case '<': rep = "&lt;"; break;
		case '>': rep = "&gt;"; break;
		case '"': rep = "&quot;"; break;
		case '\t': rep = "&#9;"; break;
		case '\n': rep = "&#10;"; break;
		case '\r': rep = "&#13;"; break;
		default: continue;
		}
		out.append(text.substr(start, i - start));
		out.append(rep);
		start = i + 1;
	}
	out.append(text.substr(start));
}

std::string escaped(std::string_view text)
{
	std::string s;
	append_escaped(s, text);
	return s;
}

std::string printable(std::string_view text, size_t limit)
{
	std::string s;
	// Bytes from 0x80 up fail one of the two tests whether char is signed or not.
	for (char c : text.substr(0, limit))
		s += (c >= 0x20 && c < 0x7f) ? c : '?';
	if (text.size() > limit)
		s += "...";
	return s;
}

void append_u64(std::string &out, uint64_t value)
{
	// The largest value has 20 digits, so the conversion can not run out of room.
	char tmp[24];
	auto [end, ec] = std::to_chars(tmp, tmp + sizeof tmp, value);
	(void)ec;
	out.append(tmp, end);
}

Output::Output(int fd, OutputHooks hooks) : fd_(fd), hooks_(hooks)
{
	// A quarter more than the flush threshold, since text is appended past it before maybe_flush()
	// is called.
	buf_.reserve(flush_size + (flush_size >> 2));
}

void Output::flush()
{
	drain(buf_.data(), buf_.size());
	buf_.clear();
}

// Output held back by the hooks is no failure.
bool Output::finish()
{
	flush();
	return errno_ == 0;
}

void Output::drain(const char *p, size_t n)
{
	// Counted before any hook or error is looked at, so bytes_offered() includes bytes that were
	// never written.
	uint64_t before = offered_;
	offered_ += n;
	if (hooks_.silent || errno_ != 0)
		return;
	if (hooks_.truncate) {
		if (before >= *hooks_.truncate)
			return;
		// The limit holds for the whole stream: with a limit of 10 and 8 bytes before, a drain of
		// 5 writes 2.
		n = size_t(std::min<uint64_t>(n, *hooks_.truncate - before));
	}
	if (!hooks_.trickle_usec) {
		write_all(p, n);
		return;
	}
	// Splits microseconds into seconds and nanoseconds: 1500000 becomes 1 s and 500000000 ns.
	struct timespec pause = {time_t(*hooks_.trickle_usec / 1000000),
				 long(*hooks_.trickle_usec % 1000000) * 1000};
	for (size_t i = 0; i < n && errno_ == 0; i++) {
		// No pause before the very first byte of the stream; later drains do pause before theirs.
		if (before + i > 0) {
			struct timespec left = pause;
			// A signal cuts the sleep short and leaves the remaining time in `left`, which is then
			// slept out.
			while (nanosleep(&left, &left) == -1 && errno == EINTR) {
			}
		}
		write_all(p + i, 1);
	}
}

void Output::write_all(const char *p, size_t n)
{
	while (n > 0) {
		ssize_t w = ::write(fd_, p, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0) {
			// A write that takes nothing is recorded as EIO, as trying again could loop for ever.
			errno_ = w < 0 ? errno : EIO;
			return;
		}
		p += w;
		n -= size_t(w);
	}
}

} // namespace sim
