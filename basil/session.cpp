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
#include <string>
#include <unistd.h>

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

} // namespace

bool report_timeout(const common_options &o, double seconds, const char *what)
{
	if (o.timeout == 0 || seconds < o.timeout)
		return false;
	error("'%s' did not answer the %s in %u s", client_name(), what, o.timeout);
	return true;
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
	client_problem.clear();
	if (!o.client.empty()) {
		const std::string path = absolute(o.client);
		if (basil_set_client_path(path.c_str()) < 0) {
			client_problem = "can not use the client '" + o.client + "': " + strerror(errno);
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
	const double start = now_seconds();
	*version = basil_probe_version();
	return report_timeout(o, now_seconds() - start, "ENGINE query") ? exit_unreachable
	                                                                : exit_ok;
}

namespace {

// The version a saved response was written at: its BasilResponse protocol,
// and for "1.1" whether its Inventory carries the attributes that only
// protocol 3.1 has.  BV_MAX when the head of the document tells neither.
basil_version sniff_version(int fd)
{
	char head[65536];
	const ssize_t n = pread(fd, head, sizeof head - 1, 0);
	if (n <= 0)
		return BV_MAX;
	head[n] = '\0';
	const char *response = strstr(head, "<BasilResponse");
	const char *protocol = response ? strstr(response, "protocol=") : nullptr;
	if (!protocol || !protocol[9])
		return BV_MAX;
	const std::string value(protocol + 10, strcspn(protocol + 10, "\"'"));
	if (value == "1.0")
		return BV_1_0;
	if (value != "1.1")
		return BV_MAX;
	const char *inventory = strstr(head, "<Inventory");
	if (!inventory)
		return BV_1_1;
	const std::string tag(inventory, strcspn(inventory, ">"));
	return tag.find("mpp_host=") != std::string::npos ? BV_3_1 : BV_1_1;
}

// A descriptor on the saved response that can be read from the start
// twice: the file itself, or standard input copied to a temporary file.
int open_saved(const std::string &from)
{
	if (from != "-")
		return open(from.c_str(), O_RDONLY | O_CLOEXEC);
	if (lseek(STDIN_FILENO, 0, SEEK_CUR) >= 0)
		return fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
	FILE *copy = tmpfile();
	if (!copy)
		return -1;
	char buf[65536];
	ssize_t n;
	while ((n = read(STDIN_FILENO, buf, sizeof buf)) != 0) {
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 || fwrite(buf, 1, static_cast<size_t>(n), copy) != static_cast<size_t>(n)) {
			fclose(copy);
			return -1;
		}
	}
	const int fd = fflush(copy) == 0 ? fcntl(fileno(copy), F_DUPFD_CLOEXEC, 0) : -1;
	fclose(copy);
	return fd;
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
	const int fd = open_saved(o.from);
	if (fd < 0) {
		error("can not read '%s': %s", name, strerror(errno));
		return exit_unreachable;
	}
	f->version = o.protocol.empty() ? sniff_version(fd) : version_of_name(o.protocol);
	if (f->version == BV_MAX) {
		close(fd);
		error("can not tell the protocol of '%s'; name it with --protocol", name);
		return exit_unreachable;
	}
	const int rc = run_inventory_exchange(f, [fd](basil_exchange *ex) {
		return parse_basil(ex, fd); // closes fd
	});
	if (rc == no_memory) {
		close(fd);
		return exit_unreachable;
	}
	if (rc < 0) {
		error("'%s' holds no usable INVENTORY response", name);
		return exit_unreachable;
	}
	return exit_ok;
}

int ask_client(const common_options &o, fetched *f)
{
	const double start = now_seconds();
	if (int rc = settle_version(o, &f->version)) {
		f->seconds = now_seconds() - start;
		return rc;
	}
	const int rc = run_inventory_exchange(f, basil_request);
	if (rc >= 0)
		return exit_ok;
	f->seconds = now_seconds() - start;
	if (rc == no_memory)
		return exit_unreachable;
	if (!report_timeout(o, f->seconds, "INVENTORY query"))
		error("failed to get an INVENTORY from '%s'", client_name());
	return exit_unreachable;
}

} // namespace

int fetch_inventory(const common_options &o, fetched *f)
{
	return o.from.empty() ? ask_client(o, f) : parse_saved(o, f);
}

} // namespace cli
