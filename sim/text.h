// Small text services of the simulator: errors, strict numbers, node id
// lists, XML escaping, and the buffered response writer with its hooks.
#ifndef BASIL_SIM_TEXT_H
#define BASIL_SIM_TEXT_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// A configuration or usage fault; main reports it and ends with status 1.
class Error : public std::runtime_error {
	using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const char *fmt, ...)
	__attribute__((format(printf, 1, 2)));

std::string format(const char *fmt, ...)
	__attribute__((format(printf, 1, 2)));

// Strict decimal numbers: digits only (a leading '-' for the signed form),
// no blanks, no overflow.
bool parse_u64(std::string_view text, uint64_t &out);
bool parse_i64(std::string_view text, int64_t &out);

// Inclusive range of node ids.
struct Range {
	uint32_t first;
	uint32_t last;
};

// "12-15,20" as written, ranges in the order given; none when malformed.
std::optional<std::vector<Range>> parse_id_list(std::string_view text);
// Sorted, with overlapping and adjacent ranges joined.
std::vector<Range> merge_ranges(std::vector<Range> ranges);
uint64_t count_ids(const std::vector<Range> &ranges);
bool contains_id(const std::vector<Range> &merged, uint32_t id);

// Escapes & < > " (and tab, line feed, carriage return as character
// references, which attribute normalisation would otherwise turn into
// blanks); every other byte is kept, so that a description can hand the
// client's reader whatever it must reject.
void append_escaped(std::string &out, std::string_view text);
std::string escaped(std::string_view text);
// Text taken from a request for a message: anything but printable ASCII
// becomes '?'.
std::string printable(std::string_view text, size_t limit = 64);

void append_u64(std::string &out, uint64_t value);
inline void indent(std::string &out, unsigned depth) { out.append(depth, ' '); }

struct OutputHooks {
	bool silent = false;
	std::optional<uint64_t> truncate;
	std::optional<unsigned long> trickle_usec;
};

// The response stream.  Renderers append to buf() and call maybe_flush()
// at element boundaries; the hooks decide what reaches the descriptor.
class Output {
public:
	Output(int fd, OutputHooks hooks);
	Output(const Output &) = delete;
	Output &operator=(const Output &) = delete;

	std::string &buf() { return buf_; }
	void put(std::string_view s) { buf_.append(s); }
	void maybe_flush()
	{
		if (buf_.size() >= flush_size)
			flush();
	}
	void flush();
	// Flushes; false when a write failed (errno_value() tells why).
	bool finish();
	int errno_value() const { return errno_; }
	uint64_t bytes_offered() const { return offered_; }

private:
	static constexpr size_t flush_size = 1 << 20;
	void drain(const char *p, size_t n);
	void write_all(const char *p, size_t n);

	int fd_;
	OutputHooks hooks_;
	std::string buf_;
	uint64_t offered_ = 0;
	int errno_ = 0;
};

} // namespace sim

#endif
