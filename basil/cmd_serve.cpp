// basil serve: the machine's status as a service for monitoring, scripts
// and people.  One thread fetches the inventory at each interval and
// replaces the snapshot; the HTTP threads answer from the snapshot alone.
#include "basil/commands.h"
#include "basil/documents.h"
#include "basil/serve/http.h"
#include "basil/serve/snapshot.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace cli {

struct serve_options {
	unsigned interval = 30; // seconds between fetches
	std::string listen = "127.0.0.1:9451";
	std::string snapshot_file;
	bool access_log = false;
	unsigned max_connections = 512;
	unsigned max_per_client = 128;
	unsigned request_timeout = 10; // seconds a connection may stay idle
};

namespace {

// The fetch loop: one fetch at a time, at each interval or at once when
// woken (SIGHUP), until stopped.
class fetcher {
public:
	fetcher(const common_options &o, const serve_options &s, serve::service_state &state)
		: options_(o), serve_(s), state_(state)
	{
	}
	void run();
	void wake();
	void stop();

private:
	bool fetch_once();
	std::string failure_text(double seconds) const;

	const common_options &options_;
	const serve_options &serve_;
	serve::service_state &state_;
	std::string known_protocol_; // the engine's, once a fetch succeeded
	std::mutex mutex_;
	std::condition_variable cv_;
	bool stop_ = false, wake_ = false;
	std::string last_warning_;
	friend void capture_warning(void *, const char *);
};

// The library's warnings, on standard error as always, the last kept for
// the failure's text.
void capture_warning(void *cls, const char *text)
{
	fprintf(stderr, "basil: %s\n", text);
	static_cast<fetcher *>(cls)->last_warning_ = text;
}

std::string fetcher::failure_text(double seconds) const
{
	if (options_.timeout && seconds >= options_.timeout)
		return "the client did not answer within " + std::to_string(options_.timeout) + " s";
	if (!last_warning_.empty())
		return last_warning_;
	return std::string("failed to get an INVENTORY from '") + client_name() + "'";
}

bool fetcher::fetch_once()
{
	common_options o = options_;
	if (o.protocol.empty())
		o.protocol = known_protocol_;
	last_warning_.clear();
	basil_set_warning_handler(capture_warning, this);
	state_.begin_fetch();
	const double start = now_seconds();
	fetched f;
	const bool ok = fetch_inventory(o, &f) == exit_ok;
	const double seconds = now_seconds() - start;
	std::shared_ptr<const serve::snapshot> snap;
	if (ok && !(snap = serve::make_snapshot(&f, time(nullptr), now_seconds())))
		last_warning_ = "out of memory";
	const std::string why = snap ? "" : failure_text(seconds);
	known_protocol_ = snap ? basil_version_name[snap->f.version] : "";
	state_.end_fetch(snap, seconds, now_seconds(), time(nullptr), why);
	if (snap)
		error("fetched %zu nodes and %zu reservations in %.2f s", snap->mv.nodes.size(),
		      snap->mv.rsvns.size(), seconds);
	else
		error("fetch failed after %.2f s: %s", seconds, why.c_str());
	return snap != nullptr;
}

void fetcher::run()
{
	std::unique_lock<std::mutex> lock(mutex_);
	while (!stop_) {
		lock.unlock();
		fetch_once();
		lock.lock();
		cv_.wait_for(lock, std::chrono::seconds(serve_.interval),
		             [this] { return stop_ || wake_; });
		wake_ = false;
	}
}

void fetcher::wake()
{
	std::lock_guard<std::mutex> lock(mutex_);
	wake_ = true;
	cv_.notify_all();
}

void fetcher::stop()
{
	std::lock_guard<std::mutex> lock(mutex_);
	stop_ = true;
	cv_.notify_all();
}

// Signals become bytes on a pipe that the main thread reads: the handler
// does nothing else.
int signal_pipe[2] = {-1, -1};

void on_signal(int sig)
{
	const int saved = errno;
	const char c = static_cast<char>(sig);
	if (write(signal_pipe[1], &c, 1) < 0) {
		// a full pipe already holds a signal to act on
	}
	errno = saved;
}

bool catch_signals()
{
	if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) < 0)
		return false;
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_signal;
	sa.sa_flags = SA_RESTART;
	sigemptyset(&sa.sa_mask);
	for (int sig : {SIGTERM, SIGINT, SIGHUP})
		sigaction(sig, &sa, nullptr);
	return true;
}

// Waits for SIGTERM or SIGINT; a SIGHUP fetches at once.
void wait_for_end(fetcher &f)
{
	const int fd = signal_pipe[0];
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
	for (;;) {
		char c;
		const ssize_t n = read(fd, &c, 1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0 || c == SIGTERM || c == SIGINT)
			return;
		error("SIGHUP: fetching now");
		f.wake();
	}
}

unsigned worker_threads()
{
	const unsigned cores = std::thread::hardware_concurrency();
	return cores == 0 ? 2 : cores > 8 ? 8 : cores;
}

} // namespace

static int cmd_serve(const common_options &o, const serve_options &s)
{
	serve::http_settings hs;
	std::string why;
	if (!serve::parse_listen(s.listen, &hs, &why)) {
		error("--listen: %s; see 'basil serve --help'", why.c_str());
		return exit_usage;
	}
	hs.max_connections = s.max_connections;
	hs.max_per_client = std::min(s.max_connections, s.max_per_client);
	hs.request_timeout = s.request_timeout;
	hs.access_log = s.access_log;
	hs.threads = worker_threads();
	if (!catch_signals()) {
		error("can not make a pipe: %s", strerror(errno));
		return exit_unreachable;
	}
	serve::service_state state;
	serve::service_settings service;
	service.interval = s.interval;
	serve::http_server http(state, service);
	if (!http.start(hs, &why)) {
		error("%s", why.c_str());
		return exit_unreachable;
	}
	if (hs.addr.ss_family == AF_INET6)
		reinterpret_cast<sockaddr_in6 *>(&hs.addr)->sin6_port = htons(http.port());
	else
		reinterpret_cast<sockaddr_in *>(&hs.addr)->sin_port = htons(http.port());
	error("serving on http://%s/", serve::address_text(reinterpret_cast<sockaddr *>(&hs.addr)).c_str());
	fetcher f(o, s, state);
	std::thread fetching([&f] { f.run(); });
	wait_for_end(f);
	error("ending");
	http.stop();
	f.stop();
	fetching.join();
	return exit_ok;
}

namespace {

class serve_command final : public command {
	serve_options s_;

	void add_options(CLI::App &sub) override
	{
		sub.add_option("--interval", s_.interval, "fetch the inventory every SECONDS")
			->capture_default_str()->check(CLI::Range(1u, 86400u));
		sub.add_option("--listen", s_.listen, "listen on ADDR:PORT ([ADDR]:PORT for IPv6)")
			->capture_default_str();
		sub.add_option("--snapshot-file", s_.snapshot_file,
		               "keep the last good response in FILE and serve it at start");
		sub.add_flag("--access-log", s_.access_log, "log one line per request");
		sub.add_option("--max-connections", s_.max_connections, "connections at once")
			->capture_default_str()->check(CLI::Range(1u, 65536u));
		sub.add_option("--max-per-client", s_.max_per_client,
		               "connections at once from one address")
			->capture_default_str()->check(CLI::Range(1u, 65536u));
		sub.add_option("--request-timeout", s_.request_timeout,
		               "close a connection idle for SECONDS")
			->capture_default_str()->check(CLI::Range(1u, 3600u));
	}
	void finish(const CLI::App &, const common_options &o) override
	{
		if (o.output != format::table)
			throw usage_error{"serve answers in every form; -o does not apply"};
		refuse_from(o, "serve fetches from the client; --from does not apply");
	}
	int run(const common_options &o) override { return cmd_serve(o, s_); }
};

} // namespace

const command_entry serve_entry{"serve",
                                "the machine's status over HTTP: metrics, JSON and a page",
                                make_command<serve_command>};

} // namespace cli
