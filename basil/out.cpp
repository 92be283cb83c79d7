/*
 * Buffers the program's output and renders the values that go into it. The put functions append to
 * text_, and flush moves that text to the FILE or the sink and remembers the first failure. The
 * table, JSON, CSV and label writers share decode_utf8 and unsafe_on_display, so they agree on
 * which characters must not pass and differ in what they write instead. The rest measures
 * terminals and turns times and node lists into text.
 */
#include "basil/out.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/ioctl.h>
#include <vector>

namespace cli {

// Failure is sticky: once failed_ is set, every later call returns false. The text is cleared even
// after a failed write, so it is not retried and the buffer can not grow without end.
bool out_buffer::flush() noexcept
{
	if (sink_) {
		// Appending can only fail by running out of memory, which the
		// writers' own appends would have met first.
		try {
			sink_->append(text_);
		} catch (const std::bad_alloc &) {
			failed_ = true;
			errno_ = ENOMEM;
		}
		text_.clear();
		return !failed_;
	}
	if (!text_.empty()) {
		// The write is still tried after an earlier failure; testing failed_ last only keeps the
		// first errno from being replaced.
		if (fwrite(text_.data(), 1, text_.size(), fp_) != text_.size() && !failed_) {
			failed_ = true;
			errno_ = errno;
		}
		text_.clear();
	}
	// stdio may hold the data back, so an error can first show here. ferror also reports an older
	// one, for which errno may be 0, hence EIO.
	if ((fflush(fp_) != 0 || ferror(fp_)) && !failed_) {
		failed_ = true;
		errno_ = errno ? errno : EIO;
	}
	// The first failure's reason, for the caller's message.
	if (failed_)
		errno = errno_;
	return !failed_;
}

size_t out_buffer::strlen_(const char *s) noexcept
{
	return strlen(s);
}

void out_buffer::put_u64(uint64_t v)
{
	// Enough for the largest value, 18446744073709551615, which has 20 digits. Digits come out
	// lowest first and are then put in reverse; do-while makes 0 print as "0".
	char digits[20];
	size_t n = 0;
	do {
		digits[n++] = static_cast<char>('0' + v % 10);
		v /= 10;
	} while (v);
	while (n)
		text_.push_back(digits[--n]);
}

void out_buffer::put_i64(int64_t v)
{
	if (v < 0) {
		put('-');
		// Negating INT64_MIN directly would overflow. Adding 1 first gives INT64_MAX after
		// negation, and the last 1 is added unsigned, for 2^63.
		put_u64(static_cast<uint64_t>(-(v + 1)) + 1);
	} else {
		put_u64(static_cast<uint64_t>(v));
	}
}

void out_buffer::printf(const char *fmt, ...)
{
	char text[512];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(text, sizeof text, fmt, ap);
	va_end(ap);
	// vsnprintf returns the full length even when it cut the text, so n is limited to the 511
	// characters the array can hold.
	if (n > 0)
		put(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n)
		                                               : sizeof text - 1);
}

void out_buffer::pad(size_t used, size_t width)
{
	if (used < width)
		text_.append(width - used, ' ');
}

size_t field_len(const char *field, size_t size) noexcept
{
	const void *nul = memchr(field, '\0', size);
	return nul ? static_cast<size_t>(static_cast<const char *>(nul) - field) : size;
}

namespace {

// The code point of the well-formed UTF-8 sequence at s (at most n bytes),
// with its length in *len; -1 with *len 1 for a byte that starts none.
long decode_utf8(const unsigned char *s, size_t n, size_t *len) noexcept
{
	*len = 1;
	const unsigned c = s[0];
	if (c < 0x80)
		return c;
	size_t need;
	unsigned long cp, min;
	if (c >= 0xC2 && c <= 0xDF)
		need = 1, cp = c & 0x1F, min = 0x80;
	else if (c >= 0xE0 && c <= 0xEF)
		need = 2, cp = c & 0x0F, min = 0x800;
	else if (c >= 0xF0 && c <= 0xF4)
		need = 3, cp = c & 0x07, min = 0x10000;
	else
		return -1;
	// The sequence needs need + 1 bytes; with fewer left it is malformed, and nothing past n is
	// read.
	if (need >= n)
		return -1;
	for (size_t i = 1; i <= need; i++) {
		if ((s[i] & 0xC0) != 0x80)
			return -1;
		// Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 << 6 | 0x29 =
		// 0xE9.
		cp = cp << 6 | (s[i] & 0x3F);
	}
	// Refuses code points written longer than needed, such as E0 80 AF, which yields 0x2F where
	// three bytes must give at least 0x800, and also surrogates and values past the Unicode range.
	if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
		return -1;
	*len = need + 1;
	return static_cast<long>(cp);
}

// What a terminal must not be handed: C0 and C1 controls, DEL, and the
// bidirectional embeddings, overrides and isolates that reorder a line.
bool unsafe_on_display(long cp) noexcept
{
	// The negative case covers decode_utf8's -1, so malformed bytes count as unsafe too.
	return cp < 0 || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) ||
	       (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

} // namespace

size_t put_table_text(out_buffer &o, const char *text, size_t len)
{
	const auto *s = reinterpret_cast<const unsigned char *>(text);
	size_t columns = 0, i = 0;
	while (i < len) {
		size_t n;
		const long cp = decode_utf8(s + i, len - i, &n);
		if (unsafe_on_display(cp))
			o.put('?');
		else
			o.put(text + i, n);
		i += n;
		columns++;
	}
	return columns;
}

size_t table_width(const char *text, size_t len) noexcept
{
	const auto *s = reinterpret_cast<const unsigned char *>(text);
	size_t columns = 0;
	// Steps exactly as put_table_text does; otherwise padding worked out from this width would not
	// line up.
	for (size_t i = 0, n; i < len; i += n, columns++)
		decode_utf8(s + i, len - i, &n);
	return columns;
}

size_t terminal_columns(int fd) noexcept
{
	if (const char *env = getenv("COLUMNS")) {
		char *end;
		const long v = strtol(env, &end, 10);
		// The whole value must be a number, so "80x" falls through to the terminal's own width.
		if (*env && !*end && v > 0 && v < 100000)
			return static_cast<size_t>(v);
	}
	winsize ws;
	if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
		return ws.ws_col;
	return 80;
}

size_t terminal_rows(int fd) noexcept
{
	winsize ws;
	if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 1)
		return ws.ws_row;
	return 24;
}

size_t screen_rows(std::string_view line, size_t columns) noexcept
{
	size_t chars = 0;
	for (size_t i = 0; i < line.size(); i++) {
		const unsigned char ch = static_cast<unsigned char>(line[i]);
		if (ch == 0x1b && i + 1 < line.size() && line[i + 1] == '[') {
			// Stops on the final byte, which the outer loop's i++ then passes, so a coloured "ab"
			// counts two characters.
			for (i += 2; i < line.size() && !(line[i] >= 0x40 && line[i] <= 0x7e); i++)
				;
			continue;
		}
		chars += (ch & 0xc0) != 0x80;
	}
	if (columns == 0 || chars <= columns)
		return 1;
	// Rounds up: 81 characters on 80 columns take two rows.
	return (chars + columns - 1) / columns;
}

void put_json_string(out_buffer &o, const char *text, size_t len)
{
	static const char hex[] = "0123456789abcdef";
	const auto *s = reinterpret_cast<const unsigned char *>(text);
	o.put('"');
	// Text from plain up to i is still unwritten. It goes out in one piece before each escape and
	// once more at the end.
	size_t plain = 0; // start of the run that needs no escape
	for (size_t i = 0; i < len;) {
		const unsigned char c = s[i];
		if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
			i++;
			continue;
		}
		size_t n = 1;
		const long cp = c < 0x80 ? c : decode_utf8(s + i, len - i, &n);
		// What a terminal would act on is escaped even where JSON would
		// allow it as it stands, so that the document is safe to show.
		if (!unsafe_on_display(cp) && c != '"' && c != '\\') {
			i += n;
			continue;
		}
		o.put(text + plain, i - plain);
		if (cp < 0) {
			o.put("\\ufffd");
		} else if (c == '"' || c == '\\') {
			o.put('\\');
			o.put(static_cast<char>(c));
		} else if (c == '\n') {
			o.put("\\n");
		} else if (c == '\t') {
			o.put("\\t");
		} else if (c == '\r') {
			o.put("\\r");
		} else {
			const char esc[] = {'\\', 'u', hex[(cp >> 12) & 15], hex[(cp >> 8) & 15],
			                    hex[(cp >> 4) & 15], hex[cp & 15]};
			o.put(esc, sizeof esc);
		}
		i += n;
		plain = i;
	}
	o.put(text + plain, len - plain);
	o.put('"');
}

namespace {

bool formula_start(const char *text, size_t len) noexcept
{
	// strchr also finds the terminating NUL of its string, so a NUL byte must be ruled out
	// separately.
	return len > 0 && strchr("=+-@", text[0]) != nullptr && text[0] != '\0';
}

} // namespace

void put_csv_field(out_buffer &o, const char *text, size_t len)
{
	const bool formula = formula_start(text, len);
	bool quote = formula;
	for (size_t i = 0; i < len && !quote; i++)
		quote = text[i] == ',' || text[i] == '"' || text[i] == '\n' || text[i] == '\r';
	if (!quote) {
		put_table_text(o, text, len);
		return;
	}
	o.put('"');
	if (formula)
		o.put('\'');
	size_t start = 0;
	for (size_t i = 0; i < len; i++) {
		if (text[i] != '"')
			continue;
		// The run includes the quote and a second one follows, so a"b is written as "a""b".
		put_table_text(o, text + start, i + 1 - start);
		o.put('"');
		start = i + 1;
	}
	put_table_text(o, text + start, len - start);
	o.put('"');
}

void put_label_value(out_buffer &o, const char *text, size_t len)
{
	const auto *s = reinterpret_cast<const unsigned char *>(text);
	o.put('"');
	for (size_t i = 0, n; i < len; i += n) {
		const long cp = decode_utf8(s + i, len - i, &n);
		// These cases come before the unsafe test, which would turn a line feed or a malformed
		// byte into "?".
		if (cp == '\\' || cp == '"')
			o.put('\\'), o.put(static_cast<char>(cp));
		else if (cp == '\n')
			o.put("\\n", 2);
		else if (cp < 0)
			o.put("\xef\xbf\xbd", 3);
		else if (unsafe_on_display(cp))
			o.put('?');
		else
			o.put(text + i, n);
	}
	o.put('"');
}

namespace {

// 9999-12-31T23:59:59Z, the last time of four digits.
constexpr time_t last_iso_time = 253402300799;

} // namespace

bool iso_utc(time_t t, std::string *out)
{
	struct tm tm;
	char text[64];
	// The range is checked first because a later year would need five digits. On failure *out is
	// left as it was.
	if (t < 0 || t > last_iso_time || !gmtime_r(&t, &tm) ||
	    !strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm))
		return false;
	*out = text;
	return true;
}

std::string local_minutes(time_t t)
{
	struct tm tm;
	char text[64];
	if (t < 0 || t > last_iso_time || !localtime_r(&t, &tm) ||
	    !strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm))
		return std::to_string(epoch_of(t));
	return text;
}

std::string range_text(const nodespec *list)
{
	// One byte for the NUL and 22 for each range: two ten-digit ids, a dash and a comma.
	size_t size = 1;
	for (const nodespec *r = list; r; r = r->next)
		size += 22;
	if (!list)
		return "";
	std::vector<char> buf(size);
	const int64_t len = ns_write_text(list, buf.data(), buf.size());
	return len > 0 ? std::string(buf.data(), static_cast<size_t>(len)) : std::string();
}

std::string nid_text(const nodespec *list)
{
	if (!list)
		return "";
	char *text = nullptr;
	size_t size = 0;
	FILE *fp = open_memstream(&text, &size);
	if (!fp)
		return "";
	ns_print_nids(list, fp);
	// Closing must come before text and size are read, as it brings both up to date. The buffer is
	// then ours to free.
	fclose(fp);
	std::string result(text, size);
	free(text);
	return result;
}

} // namespace cli
