// basil serve: the machine's status as a service for monitoring, scripts
// and people.  One thread fetches the inventory at each interval and
// replaces the snapshot; the HTTP threads answer from the snapshot alone.
#include "basil/commands.h"
#include "basil/documents.h"
#include "basil/serve/http.h"
#include "basil/serve/page.h"
#include "basil/serve/snapshot.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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

// The response of a fetch kept in a file, replaced in one step once the
// fetch succeeded, so that a restart serves it at once.
class saved_response {
public:
	explicit saved_response(const std::string &path) : path_(path) {}
	saved_response(const saved_response &) = delete;
	saved_response &operator=(const saved_response &) = delete;
	~saved_response() { discard(); }

	// Starts the copy of the next response; true also without a file.
	bool begin()
	{
		if (path_.empty())
			return true;
		tmp_ = path_ + ".tmp.XXXXXX";
		fd_ = mkostemp(&tmp_[0], O_CLOEXEC);
		if (fd_ < 0) {
			error("can not create a file beside '%s': %s", path_.c_str(), strerror(errno));
			return true; // the fetch goes on without its copy
		}
		fchmod(fd_, 0644);
		basil_set_response_copy(fd_);
		return true;
	}
	void commit()
	{
		if (fd_ < 0)
			return;
		if (fsync(fd_) < 0 || close(fd_) < 0 || rename(tmp_.c_str(), path_.c_str()) < 0)
			error("can not write '%s': %s", path_.c_str(), strerror(errno));
		fd_ = -1;
		discard();
	}

private:
	void discard()
	{
		if (fd_ >= 0)
			close(fd_);
		fd_ = -1;
		if (!tmp_.empty())
			unlink(tmp_.c_str());
		tmp_.clear();
	}
	std::string path_, tmp_;
	int fd_ = -1;
};

// The fetch loop: one fetch at a time, at each interval or at once when
// woken (SIGHUP), until stopped.
class fetcher {
public:
	fetcher(const common_options &o, const serve_options &s, serve::service_state &state)
		: options_(o), serve_(s), state_(state)
	{
	}
	// Serves the response saved by an earlier run, if there is one.
	void restore();
	void run();
	void wake();
	void stop();
	// Ends the client of a fetch under way (or about to start) until the
	// loop has ended.
	void end_clients();

private:
	bool fetch_once();
	bool settle(common_options *o);
	std::string failure_text() const;

	const common_options &options_;
	const serve_options &serve_;
	serve::service_state &state_;
	std::string known_protocol_; // the engine's, once a fetch succeeded
	std::mutex mutex_;
	std::condition_variable cv_;
	bool stop_ = false, wake_ = false;
	std::atomic<bool> running_{true};
	serve::retired_snapshots retired_;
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

const char *const failure_kind_names[BF_MAX] = {"none",   "alps",   "transient",
                                                "timeout", "client", "parser",
                                                "memory", "system"};

// The class and text of the library's failure record, else the last
// warning heard.
std::string fetcher::failure_text() const
{
	basil_failure failure;
	if (basil_last_failure(&failure) != BF_none && failure.kind < BF_MAX && failure.text[0])
		return std::string(failure_kind_names[failure.kind]) + ": " + failure.text;
	if (!last_warning_.empty())
		return last_warning_;
	return std::string("failed to get an INVENTORY from '") + client_name() + "'";
}

// The protocol to speak, asked of the engine until a fetch succeeded, so
// that the response copy holds the INVENTORY response alone.
bool fetcher::settle(common_options *o)
{
	if (o->protocol.empty())
		o->protocol = known_protocol_;
	basil_version v;
	if (!o->protocol.empty() || settle_version(*o, &v) != exit_ok)
		return !o->protocol.empty();
	o->protocol = basil_version_name[v];
	return true;
}

bool fetcher::fetch_once()
{
	common_options o = options_;
	last_warning_.clear();
	basil_set_warning_handler(capture_warning, this);
	state_.begin_fetch();
	const double start = now_seconds();
	fetched f;
	saved_response saved(serve_.snapshot_file);
	const bool ok = settle(&o) && saved.begin() && fetch_inventory(o, &f) == exit_ok;
	basil_set_response_copy(-1);
	const double seconds = now_seconds() - start;
	std::shared_ptr<const serve::snapshot> snap;
	if (ok && !(snap = serve::make_snapshot(&f, time(nullptr), now_seconds())))
		last_warning_ = "out of memory";
	const std::string why = snap ? "" : failure_text();
	known_protocol_ = snap ? basil_version_name[snap->f.version] : "";
	retired_.add(state_.end_fetch(snap, seconds, now_seconds(), time(nullptr), why));
	retired_.release_unread();
	if (snap)
		error("fetched %zu nodes and %zu reservations in %.2f s", snap->node_count,
		      snap->mv.rsvns.size(), seconds);
	else
		error("fetch failed after %.2f s: %s", seconds, why.c_str());
	if (snap)
		saved.commit();
	return snap != nullptr;
}

void fetcher::restore()
{
	struct stat st;
	if (serve_.snapshot_file.empty() || stat(serve_.snapshot_file.c_str(), &st) < 0)
		return;
	common_options o = options_;
	o.from = serve_.snapshot_file;
	fetched f;
	if (fetch_inventory(o, &f) != exit_ok)
		return;
	const double age = std::max(0.0, static_cast<double>(time(nullptr) - st.st_mtime));
	auto snap = serve::make_snapshot(&f, st.st_mtime, now_seconds() - age);
	if (!snap)
		return;
	error("serving the snapshot saved in '%s' until a fetch succeeds",
	      serve_.snapshot_file.c_str());
	state_.restore(std::move(snap), "serving the snapshot saved at " +
	                                    serve::utc_text(st.st_mtime));
}

void fetcher::run()
{
	std::unique_lock<std::mutex> lock(mutex_);
	while (!stop_) {
		lock.unlock();
		fetch_once();
		lock.lock();
		// Woken every half second meanwhile to release what requests no
		// longer read.
		const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(serve_.interval);
		while (!stop_ && !wake_ && std::chrono::steady_clock::now() < next) {
			cv_.wait_until(lock, std::min(next, std::chrono::steady_clock::now() +
			                                        std::chrono::milliseconds(500)));
			retired_.release_unread();
		}
		wake_ = false;
	}
	running_ = false;
}

void fetcher::end_clients()
{
	while (running_) {
		basil_end_clients();
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
	f.restore();
	std::thread fetching([&f] { f.run(); });
	wait_for_end(f);
	error("ending");
	http.stop();
	f.stop();
	f.end_clients();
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
