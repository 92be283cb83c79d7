#include "basil/session.h"
#include "basil/commands.h"
#include "basil/out.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace cli {

void error(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fputs("basil: ", stderr);
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	va_end(ap);
}

int finish_output(out_buffer &out)
{
	if (out.flush())
		return exit_ok;
	// A reader that went away (`basil nodes -l | head`) chose to stop; the
	// status still says that not everything was written.
	if (errno != EPIPE)
		error("can not write to standard output: %s", strerror(errno));
	return exit_unreachable;
}

void command::finish(const CLI::App &, const common_options &) {}

void refuse_from(const common_options &o, const char *why)
{
	if (!o.from.empty())
		throw usage_error{why};
}

double now_seconds() noexcept
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

basil_version version_of_name(const std::string &name) noexcept
{
	for (int v = 0; v < BV_MAX; v++)
		if (name == basil_version_name[v])
			return static_cast<basil_version>(v);
	return BV_MAX;
}

const char *client_name() noexcept
{
	return basil_client_path();
}

namespace {

// The library's warnings under our own name, whatever argv[0] was.
void print_warning(void *, const char *text)
{
	fprintf(stderr, "basil: %s\n", text);
}

std::string absolute(const std::string &path)
{
	if (path.empty() || path[0] == '/')
		return path;
	char cwd[PATH_MAX];
	if (!getcwd(cwd, sizeof cwd))
		return path;
	return std::string(cwd) + "/" + path;
}

// --client, else BASIL_CLIENT, else "" for the built-in client.
std::string chosen_client(const common_options &o)
{
	if (!o.client.empty())
		return o.client;
	const char *env = getenv("BASIL_CLIENT");
	return env ? env : "";
}

// A name without a slash is looked up in PATH as a shell does (an empty
// entry is the current directory); "" when no entry holds an executable
// file of that name.  A path with a slash is made absolute.
std::string client_path(const std::string &name)
{
	if (name.find('/') != std::string::npos)
		return absolute(name);
	const char *env = getenv("PATH");
	const std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
	for (size_t start = 0; start <= path.size();) {
		size_t end = path.find(':', start);
		if (end == std::string::npos)
			end = path.size();
		const std::string dir = end == start ? "." : path.substr(start, end - start);
		const std::string candidate = absolute(dir + "/" + name);
		struct stat st;
		if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
		    access(candidate.c_str(), X_OK) == 0)
			return candidate;
		start = end + 1;
	}
	return "";
}

} // namespace

bool report_timeout(const common_options &o, const char *what)
{
	if (basil_last_failure(nullptr) != BF_timeout)
		return false;
	error("'%s' did not answer the %s in %u s", client_name(), what, o.timeout);
	return true;
}

void report_client_stderr(const basil_failure &f)
{
	const char *text = f.client_stderr;
	if (!*text)
		return;
	error("the client's standard error ended with:");
	while (*text) {
		const char *end = strchr(text, '\n');
		const size_t len = end ? static_cast<size_t>(end - text) : strlen(text);
		out_buffer line(stderr);
		line.put("basil:   ");
		put_table_text(line, text, len);
		line.put('\n');
		text += len + (end ? 1 : 0);
	}
}

namespace {

// Why the client can not be run, "" when it can: found once by
// apply_settings, said by the first exchange (so that metrics still writes
// its document).
std::string client_problem;

} // namespace

int apply_settings(const common_options &o)
{
	basil_set_fatal_mode(BASIL_FATAL_RETURN);
	basil_set_warning_handler(print_warning, nullptr);
	basil_set_timeout(o.timeout);
	// A client that says why it failed is heard, not sent to /dev/null.
	basil_set_keep_client_stderr(true);
	client_problem.clear();
	const std::string client = chosen_client(o);
	if (!client.empty()) {
		const std::string path = client_path(client);
		if (path.empty()) {
			client_problem = "can not find the client '" + client + "' in PATH";
			return exit_ok;
		}
		if (basil_set_client_path(path.c_str()) < 0) {
			client_problem = "can not use the client '" + client + "': " + strerror(errno);
			return exit_ok;
		}
	}
	// Only an exchange would find out otherwise, and then once per query.
	if (o.from.empty() && access(client_name(), X_OK) < 0)
		client_problem =
			std::string("can not run the client '") + client_name() + "': " + strerror(errno);
	return exit_ok;
}

int check_client()
{
	if (client_problem.empty())
		return exit_ok;
	error("%s", client_problem.c_str());
	return exit_unreachable;
}

int settle_version(const common_options &o, basil_version *version)
{
	if (int rc = check_client())
		return rc;
	if (!o.protocol.empty()) {
		*version = version_of_name(o.protocol);
		return exit_ok;
	}
	*version = basil_probe_version();
	// A failed ENGINE query ends the run: asking again at 1.0 would only
	// fail once more, or speak a protocol the engine never named.
	basil_failure failure;
	if (basil_last_failure(&failure) == BF_none)
		return exit_ok;
	if (!report_timeout(o, "ENGINE query"))
		error("can not determine Engine.version from '%s'", client_name());
	report_client_stderr(failure);
	return exit_unreachable;
}

namespace {

// The version a saved response was written at, from its head: its
// BasilResponse protocol, and for "1.1" whether its Inventory carries the
// attributes that only protocol 3.1 has.  BV_MAX when the head tells
// neither.
basil_version sniff_version(const std::string &head)
{
	const char *response = strstr(head.c_str(), "<BasilResponse");
	const char *protocol = response ? strstr(response, "protocol=") : nullptr;
	if (!protocol || !protocol[9])
		return BV_MAX;
	const std::string value(protocol + 10, strcspn(protocol + 10, "\"'"));
	if (value == "1.0")
		return BV_1_0;
	if (value != "1.1")
		return BV_MAX;
	const char *inventory = strstr(head.c_str(), "<Inventory");
	if (!inventory)
		return BV_1_1;
	const std::string tag(inventory, strcspn(inventory, ">"));
	return tag.find("mpp_host=") != std::string::npos ? BV_3_1 : BV_1_1;
}

constexpr size_t head_size = 65536;

// A saved response to parse: a descriptor that reads it from its start and
// its first bytes, for telling its protocol.  Input that can not seek (a
// pipe, a FIFO) is read once: its head here, then head and rest are fed
// through a pipe by a thread, so that nothing is copied to a file and
// nothing bounds the response but the parser.
struct saved_input {
	int fd = -1;
	std::string head;
	int source = -1; // what the feeder reads
	std::thread feeder;
	saved_input() = default;
	saved_input(const saved_input &) = delete;
	saved_input &operator=(const saved_input &) = delete;
	~saved_input()
	{
		// Closed first, so that a feeder still writing stops at EPIPE.
		if (fd >= 0)
			close(fd);
		if (feeder.joinable())
			feeder.join();
		if (source >= 0)
			close(source);
	}
};

// Reads up to n bytes, fewer only at the end of the input or an error.
ssize_t read_fully(int fd, char *buf, size_t n)
{
	size_t got = 0;
	while (got < n) {
		const ssize_t r = read(fd, buf + got, n - got);
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0)
			return -1;
		if (r == 0)
			break;
		got += static_cast<size_t>(r);
	}
	return static_cast<ssize_t>(got);
}

bool write_fully(int fd, const char *buf, size_t n)
{
	while (n > 0) {
		const ssize_t w = write(fd, buf, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w < 0)
			return false;
		buf += w;
		n -= static_cast<size_t>(w);
	}
	return true;
}

// The head, then the rest of standard input, into the pipe; ends when
// either side does.
void feed(int source, int out, std::string head)
{
	bool ok = write_fully(out, head.data(), head.size());
	std::vector<char> buf(head_size);
	while (ok) {
		const ssize_t n = read(source, buf.data(), buf.size());
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		ok = write_fully(out, buf.data(), static_cast<size_t>(n));
	}
	close(out);
}

bool read_head(saved_input *in, int fd, bool seekable)
{
	in->head.resize(head_size);
	const ssize_t n = seekable ? pread(fd, &in->head[0], head_size, 0)
	                           : read_fully(fd, &in->head[0], head_size);
	if (n < 0)
		return false;
	in->head.resize(static_cast<size_t>(n));
	return true;
}

bool open_once(saved_input *in)
{
	int ends[2];
	if (!read_head(in, in->source, false) || pipe2(ends, O_CLOEXEC) < 0)
		return false;
	in->fd = ends[0];
	in->feeder = std::thread(feed, in->source, ends[1], in->head);
	return true;
}

// False with errno set when the response can not be read.
bool open_saved(const std::string &from, saved_input *in)
{
	const int fd = from == "-" ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
	                           : open(from.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	if (lseek(fd, 0, SEEK_CUR) < 0) {
		in->source = fd;
		return open_once(in);
	}
	in->fd = fd;
	return read_head(in, fd, true);
}

constexpr int no_memory = -1000;

// An INVENTORY exchange at f->version into a new full inventory in f, run
// by `run` (the client, or the parse of a saved response), timed.  Its
// result, or no_memory after a message.
template <class Run>
int run_inventory_exchange(fetched *f, Run run)
{
	basil_exchange ex;
	memset(&ex, 0, sizeof ex);
	ex.version = f->version;
	ex.method = BM_inventory;
	ex.mdata.inv = f->inv = new_inventory(true);
	if (!f->inv) {
		error("out of memory");
		return no_memory;
	}
	const double start = now_seconds();
	const int rc = run(&ex);
	f->seconds = now_seconds() - start;
	return rc;
}

int parse_saved(const common_options &o, fetched *f)
{
	const char *name = o.from == "-" ? "standard input" : o.from.c_str();
	saved_input in;
	if (!open_saved(o.from, &in)) {
		error("can not read '%s': %s", name, strerror(errno));
		return exit_unreachable;
	}
	f->version = o.protocol.empty() ? sniff_version(in.head) : version_of_name(o.protocol);
	if (f->version == BV_MAX) {
		error("can not tell the protocol of '%s'; name it with --protocol", name);
		return exit_unreachable;
	}
	const int rc = run_inventory_exchange(f, [&in](basil_exchange *ex) {
		const int fd = in.fd;
		in.fd = -1;
		return parse_basil(ex, fd); // closes fd
	});
	if (rc == no_memory)
		return exit_unreachable;
	if (rc < 0) {
		error("'%s' holds no usable INVENTORY response", name);
		return exit_unreachable;
	}
	return exit_ok;
}

} // namespace

void explain_protocol(const common_options &o)
{
	if (o.protocol.empty())
		return;
	// The engine is asked quietly: what it says matters only when it differs.
	basil_set_warning_handler([](void *, const char *) {}, nullptr);
	char engine[64];
	const bool answered = basil_query_engine_version(engine, sizeof engine) != nullptr;
	const basil_version spoken = answered ? basil_probe_version() : BV_MAX;
	basil_set_warning_handler(print_warning, nullptr);
	if (spoken != BV_MAX && basil_version_name[spoken] != o.protocol)
		error("the engine speaks BASIL %s, not the %s asked with --protocol",
		      basil_version_name[spoken], o.protocol.c_str());
}

namespace {

// --save: the INVENTORY response copied as it is read to FILE.tmp, which
// becomes FILE when the exchange succeeded, so that FILE always holds a
// whole response.  The ENGINE query's response is not copied.
class saved_copy {
public:
	explicit saved_copy(const std::string &path) : path_(path)
	{
		if (path.empty())
			return;
		tmp_ = path + ".tmp";
		fd_ = open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		if (fd_ < 0 || basil_set_response_copy(fd_) < 0) {
			error("can not write '%s': %s", tmp_.c_str(), strerror(errno));
			failed_ = true;
		}
	}
	saved_copy(const saved_copy &) = delete;
	saved_copy &operator=(const saved_copy &) = delete;
	bool failed() const noexcept { return failed_; }
	// Keeps the copy (true when it was written whole) or drops it.
	bool finish(bool keep)
	{
		if (fd_ < 0)
			return !failed_;
		basil_set_response_copy(-1);
		const bool closed = close(fd_) == 0;
		fd_ = -1;
		if (keep && closed && rename(tmp_.c_str(), path_.c_str()) == 0)
			return true;
		if (keep)
			error("can not write '%s': %s", path_.c_str(), strerror(errno));
		unlink(tmp_.c_str());
		return false;
	}
	~saved_copy() { finish(false); }

private:
	std::string path_, tmp_;
	int fd_ = -1;
	bool failed_ = false;
};

const volatile sig_atomic_t *stop_flag = nullptr;

bool stopping() noexcept
{
	return stop_flag && *stop_flag;
}

int ask_client(const common_options &o, fetched *f)
{
	if (stopping())
		return exit_unreachable;
	const double start = now_seconds();
	if (int rc = settle_version(o, &f->version)) {
		f->seconds = now_seconds() - start;
		return rc;
	}
	// A stop that ended the ENGINE query's client must not start another.
	if (stopping())
		return exit_unreachable;
	saved_copy save(o.save);
	if (save.failed())
		return exit_unreachable;
	const int rc = run_inventory_exchange(f, basil_request);
	if (!save.finish(rc >= 0) && rc >= 0)
		return exit_unreachable;
	if (rc >= 0)
		return exit_ok;
	f->seconds = now_seconds() - start;
	basil_failure failure;
	basil_last_failure(&failure);
	if (rc == no_memory)
		return exit_unreachable;
	if (report_timeout(o, "INVENTORY query")) {
		report_client_stderr(failure);
		return exit_unreachable;
	}
	// A stop ended the client: no ENGINE query to explain it.
	if (stopping())
		return exit_unreachable;
	explain_protocol(o);
	error("failed to get an INVENTORY from '%s'", client_name());
	report_client_stderr(failure);
	return exit_unreachable;
}

} // namespace

void set_stop_flag(const volatile sig_atomic_t *flag) noexcept
{
	stop_flag = flag;
}

namespace {
time_t last_time = 0;
basil_version last_version = BV_MAX;
}

int fetch_inventory(const common_options &o, fetched *f)
{
	const int rc = o.from.empty() ? ask_client(o, f) : parse_saved(o, f);
	if (rc == exit_ok) {
		last_time = f->inv->timestamp ? f->inv->timestamp : time(nullptr);
		last_version = f->version;
	}
	return rc;
}

basil_version last_inventory_version() noexcept
{
	return last_version;
}

time_t last_inventory_time() noexcept
{
	return last_time;
}

} // namespace cli
