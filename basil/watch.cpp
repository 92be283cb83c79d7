/*
 * Repeats a snapshot function at a fixed interval and shows what it printed. Each round points
 * descriptors 1 and 2 at temporary files, runs the function, puts them back and reads the files;
 * the text is then drawn on the terminal or written plainly. The loop next sleeps until a deadline
 * counted from the start of the round. A signal handler shares one flag with the loop, the sleep
 * and the fetch code, and destructors restore the descriptors, the screen and the signal actions
 * however the loop is left.
 */
#include "basil/watch.h"

#include "basil.h"
#include "basil/out.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace cli {

namespace {

int drawing_fd = STDOUT_FILENO;
volatile sig_atomic_t stop_signal = 0;

extern "C" void on_stop(int sig)
{
	// Recorded before the clients are ended, so that code woken by the end of its client already
	// finds the flag set.
	stop_signal = sig;
	basil_end_clients();
}

// old_actions holds the saved actions in this same order.
const int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction old_actions[3];

// A descriptor closed when its holder goes.
struct fd_holder {
	int fd = -1;
	explicit fd_holder(int f) noexcept : fd(f) {}
	fd_holder(const fd_holder &) = delete;
	fd_holder &operator=(const fd_holder &) = delete;
	~fd_holder()
	{
		if (fd >= 0)
			close(fd);
	}
};

using file_ptr = std::unique_ptr<FILE, int (*)(FILE *)>;

std::string read_all(FILE *fp)
{
	std::string text;
	char buf[65536];
	// The moved descriptor shares its file offset with fp, so after the writes it stands at the
	// end of the text.
	rewind(fp);
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
		text.append(buf, n);
	return text;
}

// Standard output and error back where they were, on every way out.
struct moved_output {
	fd_holder out{dup(STDOUT_FILENO)}, err{dup(STDERR_FILENO)};
	bool moved = false;
	bool move_to(FILE *to_out, FILE *to_err)
	{
		if (out.fd < 0 || err.fd < 0 || !to_out || !to_err)
			return false;
		// Text buffered before the move belongs to the old destination and must leave before the
		// descriptors change.
		fflush(stdout);
		fflush(stderr);
		moved = dup2(fileno(to_out), STDOUT_FILENO) >= 0 &&
		        dup2(fileno(to_err), STDERR_FILENO) >= 0;
		drawing_fd = out.fd;
		return moved;
	}
	~moved_output()
	{
		// What the snapshot left in the stdio buffers must reach the temporary files before the
		// descriptors go back, or it would land on the real output.
		fflush(stdout);
		fflush(stderr);
		if (out.fd >= 0)
			dup2(out.fd, STDOUT_FILENO);
		if (err.fd >= 0)
			dup2(err.fd, STDERR_FILENO);
		drawing_fd = STDOUT_FILENO;
	}
};

} // namespace

int output_fd() noexcept
{
	return drawing_fd;
}

caught catch_output(const std::function<int()> &fn)
{
	caught c;
	file_ptr out(tmpfile(), fclose), err(tmpfile(), fclose);
	{
		// The block ends before the files are read, because the destructor's flush completes them.
		moved_output moved;
		if (!moved.move_to(out.get(), err.get())) {
			c.status = exit_unreachable;
			c.err = std::string("basil: can not catch a snapshot: ") + strerror(errno) + "\n";
			return c;
		}
		c.status = fn();
	}
	c.out = read_all(out.get());
	c.err = read_all(err.get());
	return c;
}

watch_signals::watch_signals()
{
	stop_signal = 0;
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_stop;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0; // no SA_RESTART: a sleep ends at the signal
	for (size_t i = 0; i < 3; i++)
		sigaction(stop_signals[i], &sa, &old_actions[i]);
	set_stop_flag(&stop_signal);
}

watch_signals::~watch_signals()
{
	set_stop_flag(nullptr);
	for (size_t i = 0; i < 3; i++)
		sigaction(stop_signals[i], &old_actions[i], nullptr);
}

int watch_signals::stopped() const noexcept
{
	return stop_signal;
}

bool watch_signals::sleep_until(double until) const noexcept
{
	// An absolute deadline, so a sleep taken up again after an unrelated signal does not grow
	// longer; 12.25 becomes 12 s and 250000000 ns.
	timespec ts;
	ts.tv_sec = static_cast<time_t>(until);
	ts.tv_nsec = static_cast<long>((until - static_cast<double>(ts.tv_sec)) * 1e9);
	while (!stop_signal) {
		const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
		if (rc == 0)
			return true;
		if (rc != EINTR)
			return !stop_signal;
	}
	return false;
}

std::string one_line_json(const std::string &doc)
{
	std::string out;
	out.reserve(doc.size());
	bool in_string = false, escaped = false, after_break = false;
	for (char c : doc) {
		if (in_string) {
			out += c;
			// Tests escaped as the previous character left it, so it must run before the update
			// below: in "a\"b" the backslash keeps the second quote from ending the string.
			in_string = escaped || c != '"';
			escaped = !escaped && c == '\\';
			continue;
		}
		if (c == '\n') {
			after_break = true;
			continue;
		}
		// Only blanks that follow a line feed go; the one after a colon stays, as in {"a": 1}.
		if (after_break && (c == ' ' || c == '\t'))
			continue;
		after_break = false;
		in_string = c == '"';
		out += c;
	}
	if (!out.empty())
		out += '\n';
	return out;
}

namespace {

std::string clock_text(time_t t)
{
	if (t == 0)
		return "unknown";
	char text[32];
	struct tm tm;
	localtime_r(&t, &tm);
	strftime(text, sizeof text, "%H:%M:%S", &tm);
	return text;
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	size_t at = 0;
	// A final line feed adds no empty line, but one in the middle does: "a\n\nb\n" gives a, an
	// empty line and b.
	while (at < text.size()) {
		size_t end = text.find('\n', at);
		if (end == std::string::npos)
			end = text.size();
		lines.push_back(text.substr(at, end - at));
		at = end + 1;
	}
	return lines;
}

// A message as one line: the program's prefix dropped, lines joined.
std::string message_line(const std::string &err)
{
	std::string line;
	for (std::string l : lines_of(err)) {
		if (l.compare(0, 7, "basil: ") == 0)
			l.erase(0, 7);
		line += (line.empty() ? "" : "; ") + l;
	}
	return line.empty() ? "the snapshot failed" : line;
}

bool write_all(const std::string &text)
{
	// The flush makes a frame appear at once and lets a failed write show here.
	return fwrite(text.data(), 1, text.size(), stdout) == text.size() && fflush(stdout) == 0;
}

// The terminal's alternate screen, left on every way out.
struct screen {
	bool on = false;
	void enter() { on = write_all("\033[?1049h\033[?25l"); }
	~screen()
	{
		if (on)
			write_all("\033[?25h\033[?1049l");
	}
};

struct terminal_view {
	const watch_options &w;
	const std::string &title;
	bool mark_lines;
	std::unordered_set<std::string> previous; // the lines of the last good draw
	bool have_previous = false;
	std::string last_good;                    // its text
	time_t last_time = 0;

	bool draw(const caught &c, time_t next)
	{
		const bool ok = c.status == exit_ok;
		if (ok) {
			last_good = c.out;
			last_time = last_inventory_time();
		}
		// A long header (a stale one carries the failure's text) wraps, and
		// the body gets the rows that are left.
		const size_t columns = terminal_columns(drawing_fd);
		const std::string head = header(ok, c, next);
		// No newline after the last row: on the screen's last row it would
		// scroll the header away.
		std::string frame = "\033[H\033[2J" + head;
		const size_t rows = terminal_rows(drawing_fd), head_rows = screen_rows(head, columns);
		body(frame, ok, rows > head_rows + 1 ? rows - head_rows : 1, columns);
		return write_all(frame);
	}
	std::string header(bool ok, const caught &c, time_t next) const
	{
		char every[32];
		snprintf(every, sizeof every, "%g", w.seconds);
		std::string h = title + ", every " + every + " s: ";
		if (!ok)
			h += "STALE (" + message_line(c.err) + "), last good ";
		return h + "inventory at " + clock_text(last_time) + ", next refresh at " +
		       clock_text(next);
	}
	// The last good picture in `room` rows; a line too wide for the
	// terminal takes the rows it wraps to, and what does not fit is counted
	// on a last row of its own.
	void body(std::string &frame, bool ok, size_t room, size_t columns)
	{
		const std::vector<std::string> lines = lines_of(last_good);
		size_t shown = 0, used = 0;
		for (; shown < lines.size(); shown++) {
			// Nothing is marked on the first draw, which has nothing to compare with, nor on a
			// stale one, which repeats old lines.
			const char *mark = !mark_lines ? ""
			                   : have_previous && ok && !previous.count(lines[shown]) ? "* "
			                                                                          : "  ";
			const std::string line = mark + lines[shown];
			const size_t need = screen_rows(line, columns);
			const bool last = shown + 1 == lines.size();
			// Every line but the last must leave a row for the count. With 3 rows and five short
			// lines, two are shown and then "(3 more lines)"; three short lines fit whole.
			if (used + need + (last ? 0 : 1) > room)
				break;
			frame += "\n" + line;
			used += need;
		}
		if (shown < lines.size())
			frame += "\n(" + std::to_string(lines.size() - shown) + " more lines)";
		if (ok) {
			// Keeps the lines that did not fit as well, and compares by text alone, so a line that
			// only moved is not marked.
			previous = std::unordered_set<std::string>(lines.begin(), lines.end());
			have_previous = true;
		}
	}
};

// Not on a terminal: each snapshot whole, form feed lines between.
bool write_plain(const common_options &o, const caught &c, bool first)
{
	if (!c.err.empty())
		fputs(c.err.c_str(), stderr);
	// A failed snapshot is no failed write: its output is dropped and the watch goes on.
	if (c.status != exit_ok)
		return true;
	if (o.output == format::json)
		return write_all(one_line_json(c.out));
	return write_all((first ? "" : "\f\n") + c.out);
}

} // namespace

int run_watch(common_options &o, const watch_options &w, const std::string &title,
              bool mark_lines, const std::function<int()> &snapshot)
{
	// Declared before the screen, so destroyed after it: the handlers still stand while the
	// terminal is restored.
	const watch_signals signals;
	const bool tty = isatty(STDOUT_FILENO) && o.output != format::json;
	screen scr;
	if (tty)
		scr.enter();
	terminal_view view{w, title, mark_lines, {}, false, {}, 0};
	int status = exit_ok;
	bool first_written = true;
	for (unsigned n = 0; w.count == 0 || n < w.count; n++) {
		const double start = now_seconds();
		const caught c = catch_output(snapshot);
		// A snapshot cut short by a signal is not shown, and its status is not kept.
		if (signals.stopped())
			break;
		status = c.status;
		// One fetch a refresh: the protocol, once known, is not asked again.
		if (c.status == exit_ok && o.protocol.empty() && last_inventory_version() != BV_MAX)
			o.protocol = basil_version_name[last_inventory_version()];
		// The sleep runs on the monotonic clock but the header needs wall time, so the seconds
		// left are added to the present: a 10 s interval after a 2.4 s snapshot leaves 7.6, cut to
		// 7.
		const time_t next = time(nullptr) + static_cast<time_t>(start + w.seconds - now_seconds());
		const bool written = tty ? view.draw(c, next) : write_plain(o, c, first_written);
		if (!written)
			return exit_unreachable;
		// Stays true until a snapshot succeeds, so that no form feed comes before the first
		// picture.
		first_written = first_written && c.status != exit_ok;
		// No sleep follows the last counted snapshot. One that outlasts the interval finds its
		// deadline past, and the next starts at once.
		if ((w.count && n + 1 == w.count) || !signals.sleep_until(start + w.seconds))
			break;
	}
	// SIGINT, which is 2, gives 130.
	return signals.stopped() ? 128 + signals.stopped() : status;
}

} // namespace cli
