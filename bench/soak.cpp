// basil-soak: a long-running caller as a batch system would be, against
// basil-sim.  Several threads fetch brief and full inventories, reserve,
// confirm and release, in the returning mode with a time limit and a
// warning handler, while the simulator's fault hooks rotate through a
// faults file that basil-sim reads at every run.  At the end it prints the
// cycles done, the failures by kind, the resident memory and descriptors
// sampled over the run with their slope, the children left and the
// reservations left behind, and exits 1 when any of them is wrong.
#include "basil.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <getopt.h>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// AddressSanitizer keeps freed memory in quarantine, so that resident
// memory climbs for a long while without a leak; LeakSanitizer judges
// leaks there instead.
#if defined(__SANITIZE_ADDRESS__)
#define BASIL_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BASIL_SOAK_ASAN 1
#endif
#endif
#ifndef BASIL_SOAK_ASAN
#define BASIL_SOAK_ASAN 0
#endif

namespace {

const char usage_text[] =
	"usage: basil-soak --sim PATH [--cycles N] [--minutes M] [--threads T]\n"
	"                  [--timeout S] [--phase-ms MS] [--seed N] [--dir DIR]\n"
	"                  [--engine VERSION] [--verbose]\n"
	"\n"
	"Runs T threads (default 4) of fetch brief, fetch full, RESERVE, CONFIRM\n"
	"and RELEASE against basil-sim (PATH) until N cycles are done in all\n"
	"(default 1000) or M minutes have passed, whichever comes first, with a\n"
	"time limit of S seconds per exchange (default 2).  The fault hooks change\n"
	"every MS milliseconds (default 500), a quiet phase of three times that\n"
	"between two faults.  Memory and descriptors are sampled every 250 ms at a\n"
	"quiet point, with every thread between two cycles.\n"
	"DIR (default a new temporary directory, removed at the end) holds the\n"
	"machine, the state and the faults file.  Exit status 0 when no child,\n"
	"descriptor or unrecorded reservation is left, the memory and descriptor\n"
	"slopes are flat and every failed call told its kind; 1 otherwise; 2 for\n"
	"a usage error.  The machine's engine is VERSION (default 3.1.0); the\n"
	"threads speak the protocol that basil_probe_version finds, as a batch\n"
	"system does.  --verbose prints every warning the library gives.\n";

const char soak_user[] = "soak";

// The machine, of the engine version given.
const char machine_json[] =
	"{\"engine\": \"%s\", \"mpp_host\": \"soak\", \"timestamp\": \"today+00:00\",\n"
	" \"node_defaults\": {\"segments\": [{\"processors\": [{\"ordinal\": \"0-7\"}],\n"
	"   \"memory\": [{\"page_count\": 1048576}]}]},\n"
	" \"nodes\": [{\"id\": \"0-1\", \"role\": \"INTERACTIVE\"}, {\"id\": \"2-65\"}]}\n";

struct options {
	std::string sim, dir, engine = "3.1.0";
	long cycles = 1000;
	double minutes = 0;
	int threads = 4;
	unsigned timeout = 2;
	long phase_ms = 500;
	unsigned seed = 1;
};

struct fault {
	const char *name;
	std::string lines;
};

// Each fault of basil-sim that a client must survive.  A cut length is
// drawn per phase, so that the responses break off at many places.
std::vector<fault> faults(std::mt19937 &rng)
{
	std::uniform_int_distribution<int> cut(0, 600);
	return {
		{"alps error", "BASIL_SIM_FAIL=BACKEND:PERMANENT:soak failure\n"},
		{"transient error", "BASIL_SIM_FAIL=BACKEND:TRANSIENT:soak busy\n"},
		{"reserve refused", "BASIL_SIM_FAIL=SYNTAX:PERMANENT:soak refusal\n"
		                    "BASIL_SIM_FAIL_METHOD=RESERVE\n"},
		{"exit", "BASIL_SIM_EXIT=3\n"},
		{"signal", "BASIL_SIM_SIGNAL=9\n"},
		{"closed input", "BASIL_SIM_CLOSE_STDIN=1\n"},
		{"silence", "BASIL_SIM_SILENT=1\n"},
		{"cut response", "BASIL_SIM_TRUNCATE=" + std::to_string(cut(rng)) + "\n"},
		{"cut and killed", "BASIL_SIM_TRUNCATE=" + std::to_string(cut(rng)) +
		                   "\nBASIL_SIM_SIGNAL=15\n"},
		{"trickle", "BASIL_SIM_TRICKLE=300\n"},
		{"hang", "BASIL_SIM_HANG=1\n"},
		{"hang, then exit", "BASIL_SIM_HANG=30\nBASIL_SIM_EXIT=1\n"},
	};
}

// --- what the threads share ---------------------------------------------

std::atomic<bool> stop_now{false};
std::atomic<long> cycles_done{0};
std::atomic<long> warnings{0};

// A quiet point: the sampler asks, each thread parks between two cycles,
// and the sampler reads the figures with no exchange under way.
class quiet_point {
public:
	explicit quiet_point(int threads) : running_(threads) {}
	// Called by a worker between cycles, and once when it ends.
	void between_cycles()
	{
		std::unique_lock<std::mutex> lock(m_);
		if (!asked_)
			return;
		parked_++;
		changed_.notify_all();
		changed_.wait(lock, [this] { return !asked_; });
		parked_--;
	}
	void done()
	{
		std::lock_guard<std::mutex> lock(m_);
		running_--;
		changed_.notify_all();
	}
	bool running()
	{
		std::lock_guard<std::mutex> lock(m_);
		return running_ > 0;
	}
	// Runs fn with every running thread parked.
	template <class Fn> void at_rest(Fn fn)
	{
		std::unique_lock<std::mutex> lock(m_);
		asked_ = true;
		changed_.wait(lock, [this] { return parked_ == running_; });
		fn();
		asked_ = false;
		changed_.notify_all();
	}

private:
	std::mutex m_;
	std::condition_variable changed_;
	int running_, parked_ = 0;
	bool asked_ = false;
};

struct tally {
	std::mutex m;
	std::map<std::string, long> calls, failures; // "METHOD" -> count
	long by_kind[BF_MAX] = {};
	long unclassified = 0; // a failed call whose last failure says none
	std::set<std::string> lost;      // batch ids of RESERVEs without response
	std::set<uint32_t> unreleased;   // ids whose RELEASE did not go through
	long lost_found = 0, lost_absent = 0;
};

bool verbose = false;

void on_warning(void *, const char *text)
{
	warnings.fetch_add(1, std::memory_order_relaxed);
	if (verbose)
		fprintf(stderr, "basil-soak: warning: %s\n", text);
}

void on_signal(int)
{
	stop_now.store(true);
	basil_end_clients();
}

// --- one thread's loop -----------------------------------------------------

class worker {
public:
	worker(int index, unsigned seed, basil_version version, tally &t)
	    : index_(index), rng_(seed + unsigned(index)), t_(t), version_(version)
	{
	}
	void run(long cycle_limit, quiet_point *q);
	void reconcile(const basil_inventory *inv);
	// Whether the loop knows of this reservation: unreleased, or the
	// reservation of a RESERVE whose response was lost.
	bool recorded(uint32_t id, const std::string &batch) const
	{
		return unreleased_.count(id) || lost_.count(batch);
	}

private:
	bool note(const char *what, bool ok);
	void fetch_brief();
	void fetch_full_and_reconcile();
	bool reserve(uint32_t *id, std::string *batch);
	void confirm(uint32_t id);
	void release(uint32_t id);
	int exchange(basil_method method, basil_reservation *r);

	int index_;
	std::mt19937 rng_;
	tally &t_;
	basil_version version_;
	long seq_ = 0;
	std::set<std::string> lost_;
	std::set<uint32_t> unreleased_;
};

// Counts the call and, when it failed, the kind of its failure.
bool worker::note(const char *what, bool ok)
{
	basil_failure f;
	const uint32_t kind = basil_last_failure(&f);
	std::lock_guard<std::mutex> lock(t_.m);
	t_.calls[what]++;
	if (ok)
		return true;
	t_.failures[what]++;
	if (kind == BF_none || kind >= BF_MAX)
		t_.unclassified++;
	else
		t_.by_kind[kind]++;
	return false;
}

void worker::fetch_brief()
{
	basil_inventory *inv = basil_fetch_brief_inventory(version_);
	note("INVENTORY brief", inv != nullptr);
	free_inventory(inv);
}

void worker::fetch_full_and_reconcile()
{
	basil_inventory *inv = basil_fetch_full_inventory(version_);
	if (note("INVENTORY full", inv != nullptr))
		reconcile(inv);
	free_inventory(inv);
}

// What a batch system does after a lost RESERVE response: look for the
// reservation by its batch id in an inventory fetched since, and release
// it if it was made.  The client of the lost exchange has been reaped by
// then, so an absent reservation will never appear.
void worker::reconcile(const basil_inventory *inv)
{
	for (auto it = lost_.begin(); it != lost_.end();) {
		basil_rsvn_list *found = nullptr;
		const int n = basil_rsvns_matching(inv, soak_user, it->c_str(), &found);
		if (n < 0)
			return;
		for (basil_rsvn_list *r = found; r; r = r->next)
			unreleased_.insert(r->rsvn_id);
		free_rsvns(found);
		{
			std::lock_guard<std::mutex> lock(t_.m);
			(n > 0 ? t_.lost_found : t_.lost_absent)++;
		}
		it = lost_.erase(it);
	}
	const std::set<uint32_t> again = unreleased_;
	for (uint32_t id : again)
		release(id);
}

int worker::exchange(basil_method method, basil_reservation *r)
{
	basil_exchange ex{};
	ex.version = version_;
	ex.method = method;
	ex.mdata.rsvn = r;
	return basil_request(&ex);
}

// A failure other than an answer of ALPS may have lost the response of a
// RESERVE that was made: the batch id is kept for reconciling.
bool worker::reserve(uint32_t *id, std::string *batch)
{
	*batch = "soak-" + std::to_string(index_) + "-" + std::to_string(++seq_);
	std::uniform_int_distribution<int> width(1, 8);
	basil_reservation *r = new_reservation(0);
	if (!r || basil_rsvn_set_owner(r, soak_user, batch->c_str(), nullptr) != 0 ||
	    basil_rsvn_add_param(r, new_rsvn_param(BNA_xt, width(rng_), 1, 0, nullptr)) != 0) {
		free_reservation(r);
		note("RESERVE", false);
		return false;
	}
	const int rc = exchange(BM_reserve, r);
	*id = r->rsvn_id;
	free_reservation(r);
	basil_failure f;
	basil_last_failure(&f);
	if (rc != 0 && f.kind != BF_alps && f.kind != BF_transient)
		lost_.insert(*batch);
	return note("RESERVE", rc == 0 && *id != 0);
}

void worker::confirm(uint32_t id)
{
	basil_reservation *r = new_reservation(id);
	if (!r)
		return (void)note("CONFIRM", false);
	r->pagg_id = std::uniform_int_distribution<uint64_t>(1, UINT32_MAX)(rng_);
	const int rc = exchange(BM_confirm, r);
	free_reservation(r);
	note("CONFIRM", rc == 0);
}

// A RELEASE that failed is tried again after the next full inventory; an
// ALPS answer that the reservation is not there (a release whose response
// was lost) ends the attempts as well.
void worker::release(uint32_t id)
{
	basil_reservation *r = new_reservation(id);
	if (!r)
		return (void)note("RELEASE", false);
	const int rc = exchange(BM_release, r);
	free_reservation(r);
	basil_failure f;
	basil_last_failure(&f);
	const bool gone = rc == 0 || (f.kind == BF_alps && strstr(f.text, "no reservation"));
	if (gone)
		unreleased_.erase(id);
	else
		unreleased_.insert(id);
	note("RELEASE", rc == 0);
}

void worker::run(long cycle_limit, quiet_point *q)
{
	for (; !stop_now.load(); q->between_cycles()) {
		if (cycles_done.fetch_add(1) >= cycle_limit) {
			cycles_done.fetch_sub(1);
			break;
		}
		fetch_brief();
		fetch_full_and_reconcile();
		uint32_t id = 0;
		std::string batch;
		if (!reserve(&id, &batch))
			continue;
		confirm(id);
		release(id);
	}
}

// --- samples and their slope -----------------------------------------------

struct sample {
	double cycles;
	double rss_kb;
	double fds;
};

long open_fds()
{
	DIR *d = opendir("/proc/self/fd");
	if (!d)
		return -1;
	long n = 0;
	while (const dirent *e = readdir(d))
		n += e->d_name[0] != '.';
	closedir(d);
	return n - 1; // the directory's own descriptor
}

long rss_kb()
{
	long pages = 0, resident = 0;
	FILE *fp = fopen("/proc/self/statm", "r");
	if (!fp)
		return -1;
	if (fscanf(fp, "%ld %ld", &pages, &resident) != 2)
		resident = -1;
	fclose(fp);
	return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The least-squares slope of y over x of the second half of the samples.
double slope(const std::vector<sample> &s, double sample::*y)
{
	const size_t from = s.size() / 2, n = s.size() - from;
	if (n < 2)
		return 0;
	double sx = 0, sy = 0, sxx = 0, sxy = 0;
	for (size_t i = from; i < s.size(); i++) {
		sx += s[i].cycles;
		sy += s[i].*y;
		sxx += s[i].cycles * s[i].cycles;
		sxy += s[i].cycles * (s[i].*y);
	}
	const double d = n * sxx - sx * sx;
	return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

double second_half_span(const std::vector<sample> &s)
{
	return s.size() < 2 ? 0 : s.back().cycles - s[s.size() / 2].cycles;
}

// --- the processes and reservations left -------------------------------------

// Processes whose parent is this one, zombies included.
int children_left()
{
	int n = 0;
	DIR *d = opendir("/proc");
	if (!d)
		return -1;
	const std::string self = std::to_string(getpid());
	while (const dirent *e = readdir(d)) {
		if (!isdigit(static_cast<unsigned char>(e->d_name[0])))
			continue;
		std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
		std::string line;
		std::getline(in, line);
		const size_t paren = line.rfind(')');
		if (paren == std::string::npos)
			continue;
		char state;
		long ppid = 0;
		if (sscanf(line.c_str() + paren + 1, " %c %ld", &state, &ppid) == 2 &&
		    std::to_string(ppid) == self)
			n++;
	}
	closedir(d);
	return n;
}

// The ids of the soak user's reservations in basil-sim's state, or -1.
int sim_reservations(std::set<uint32_t> *ids, std::map<uint32_t, std::string> *batch)
{
	basil_inventory *inv = basil_fetch_full_inventory(basil_probe_version());
	if (!inv)
		return -1;
	basil_rsvn_list *mine = nullptr;
	const int n = basil_rsvns_matching(inv, soak_user, nullptr, &mine);
	for (basil_rsvn_list *r = mine; r; r = r->next) {
		ids->insert(r->rsvn_id);
		const basil_rsvn *full = basil_rsvn_by_id(inv, r->rsvn_id);
		(*batch)[r->rsvn_id] = full ? std::string(full->batch_id, strnlen(full->batch_id, 64)) : "";
	}
	free_rsvns(mine);
	free_inventory(inv);
	return n;
}

struct leftovers {
	int left = -1;       // the soak user's reservations at the end of the loop
	int unrecorded = -1; // of those, the ones the loop has no record of
	int after = -1;      // left after the final reconciling
};

void final_reconcile(std::vector<worker> &workers, leftovers *out)
{
	std::set<uint32_t> ids;
	std::map<uint32_t, std::string> batch;
	out->left = sim_reservations(&ids, &batch);
	out->unrecorded = 0;
	for (uint32_t id : ids) {
		bool recorded = false;
		for (const worker &w : workers)
			recorded |= w.recorded(id, batch[id]);
		out->unrecorded += !recorded;
	}
	basil_inventory *inv = basil_fetch_full_inventory(basil_probe_version());
	for (worker &w : workers)
		if (inv)
			w.reconcile(inv);
	free_inventory(inv);
	ids.clear();
	batch.clear();
	out->after = sim_reservations(&ids, &batch);
}

// --- the run -----------------------------------------------------------------

bool write_file(const std::string &path, const std::string &text)
{
	const std::string tmp = path + ".new";
	std::ofstream(tmp, std::ios::binary) << text;
	return rename(tmp.c_str(), path.c_str()) == 0;
}

// The phases of the faults file: each fault of a round in a new order,
// with a quiet phase of three times the length after each.
class rotation {
public:
	rotation(unsigned seed, long phase_ms) : rng_(seed), phase_ms_(phase_ms) {}
	// The next phase's file text, and its length.
	std::string next(std::chrono::milliseconds *length)
	{
		fault_next_ = !fault_next_;
		*length = std::chrono::milliseconds(phase_ms_ * (fault_next_ ? 3 : 1));
		if (fault_next_)
			return "";
		if (next_ == list_.size()) {
			list_ = faults(rng_);
			std::shuffle(list_.begin(), list_.end(), rng_);
			next_ = 0;
		}
		return list_[next_++].lines;
	}

private:
	std::mt19937 rng_;
	long phase_ms_;
	std::vector<fault> list_;
	size_t next_ = 0;
	bool fault_next_ = true;
};

// Rotates the faults until the workers are done.
void rotate(const options &o, const std::string &faults_path, quiet_point *q)
{
	rotation phases(o.seed, o.phase_ms);
	while (q->running()) {
		std::chrono::milliseconds length;
		write_file(faults_path, phases.next(&length));
		const auto end = std::chrono::steady_clock::now() + length;
		while (q->running() && std::chrono::steady_clock::now() < end)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	unlink(faults_path.c_str());
}

// Samples memory and descriptors at quiet points until the workers are
// done, and ends the run when its minutes have passed.
void sample_run(const options &o, std::vector<sample> *samples, quiet_point *q)
{
	const auto start = std::chrono::steady_clock::now();
	while (q->running()) {
		q->at_rest([samples] {
			samples->push_back({double(cycles_done.load()), double(rss_kb()),
			                    double(open_fds())});
		});
		if (o.minutes > 0 &&
		    std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(o.minutes * 60))
			stop_now.store(true);
		std::this_thread::sleep_for(std::chrono::milliseconds(250));
	}
}

bool parse_options(int argc, char **argv, options *o)
{
	static const struct option longs[] = {
		{"sim", required_argument, nullptr, 's'},     {"cycles", required_argument, nullptr, 'c'},
		{"minutes", required_argument, nullptr, 'm'}, {"threads", required_argument, nullptr, 't'},
		{"timeout", required_argument, nullptr, 'T'}, {"phase-ms", required_argument, nullptr, 'p'},
		{"seed", required_argument, nullptr, 'S'},    {"dir", required_argument, nullptr, 'd'},
		{"engine", required_argument, nullptr, 'e'},
		{"verbose", no_argument, nullptr, 'v'},       {"help", no_argument, nullptr, 'h'},
		{nullptr, 0, nullptr, 0}};
	int c;
	while ((c = getopt_long(argc, argv, "", longs, nullptr)) != -1) {
		switch (c) {
		case 's': o->sim = optarg; break;
		case 'c': o->cycles = atol(optarg); break;
		case 'm': o->minutes = atof(optarg); break;
		case 't': o->threads = atoi(optarg); break;
		case 'T': o->timeout = unsigned(atoi(optarg)); break;
		case 'p': o->phase_ms = atol(optarg); break;
		case 'S': o->seed = unsigned(atol(optarg)); break;
		case 'd': o->dir = optarg; break;
		case 'e': o->engine = optarg; break;
		case 'v': verbose = true; break;
		case 'h': fputs(usage_text, stdout); exit(0);
		default: return false;
		}
	}
	return optind == argc && !o->sim.empty() && o->cycles > 0 && o->threads > 0 &&
	       o->threads <= 64 && o->timeout > 0 && o->phase_ms > 0;
}

void setup_library(const options &o)
{
	basil_set_fatal_mode(BASIL_FATAL_RETURN);
	basil_set_timeout(o.timeout);
	basil_set_warning_handler(on_warning, nullptr);
	struct sigaction sa{};
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	for (int sig : {SIGINT, SIGTERM, SIGHUP})
		sigaction(sig, &sa, nullptr);
}

struct verdict {
	bool ok = true;
	void check(bool good, const char *what)
	{
		if (!good) {
			ok = false;
			printf("FAILED: %s\n", what);
		}
	}
};

void print_tally(tally &t, double seconds)
{
	static const char *const kinds[BF_MAX] = {"none",   "alps",   "transient", "timeout",
	                                          "client", "parser", "memory",    "system"};
	printf("cycles done: %ld in %.1f s (%.1f per second)\n", cycles_done.load(), seconds,
	       seconds > 0 ? cycles_done.load() / seconds : 0.0);
	for (const auto &c : t.calls)
		printf("  %-16s %8ld calls %8ld failed\n", c.first.c_str(), c.second,
		       t.failures[c.first]);
	printf("failures by kind:");
	for (int k = 1; k < BF_MAX; k++)
		printf(" %s %ld", kinds[k], t.by_kind[k]);
	printf("; told no kind %ld\nwarnings heard: %ld\n", t.unclassified, warnings.load());
	printf("lost RESERVE responses: %ld made and found, %ld never made\n", t.lost_found,
	       t.lost_absent);
}

// Memory is judged flat when its fitted rise over the second half is under
// 1 MiB or 2% of its last sample; descriptors, sampled at quiet points,
// when theirs is under one and every sample equals the count before.
void print_slopes(const std::vector<sample> &s, long fds_before, long fds_after, verdict *v)
{
	const double span = second_half_span(s);
	const double mem = slope(s, &sample::rss_kb), fds = slope(s, &sample::fds);
	const double rss_last = s.empty() ? 0 : s.back().rss_kb;
	printf("samples: %zu; slopes fitted by least squares over the second half (%.0f cycles)\n",
	       s.size(), span);
	printf("resident memory: %.0f KiB at the end, slope %.3f KiB per 1000 cycles "
	       "(rise %.1f KiB over the half)\n", rss_last, mem * 1000, mem * span);
	printf("open descriptors: %ld before, %ld after, slope %.4f per 1000 cycles "
	       "(rise %.2f over the half)\n", fds_before, fds_after, fds * 1000, fds * span);
	if (BASIL_SOAK_ASAN)
		printf("resident memory not judged: AddressSanitizer holds freed memory\n");
	else
		v->check(mem * span < std::max(1024.0, rss_last * 0.02), "resident memory grows");
	v->check(fds * span < 1, "open descriptors grow");
	v->check(fds_after == fds_before, "descriptors left open");
	for (const sample &x : s)
		if (x.fds != fds_before)
			return v->check(false, "descriptors open at a quiet point");
}

int run(const options &o)
{
	const std::string machine = o.dir + "/machine.json", faults_path = o.dir + "/faults";
	char text[sizeof machine_json + 64];
	snprintf(text, sizeof text, machine_json, o.engine.c_str());
	if (!write_file(machine, text) || basil_set_client_path(o.sim.c_str()) != 0) {
		fprintf(stderr, "basil-soak: can not set up %s or run %s\n", o.dir.c_str(), o.sim.c_str());
		return 1;
	}
	setenv("BASIL_SIM_MACHINE", machine.c_str(), 1);
	setenv("BASIL_SIM_STATE", (o.dir + "/state.db").c_str(), 1);
	setenv("BASIL_SIM_FAULTS_FILE", faults_path.c_str(), 1);
	setup_library(o);
	const basil_version version = basil_probe_version();
	if (version >= BV_MAX) {
		fprintf(stderr, "basil-soak: the engine version of %s is unknown\n", o.sim.c_str());
		return 1;
	}
	const long fds_before = open_fds();
	tally t;
	std::vector<worker> workers;
	for (int i = 0; i < o.threads; i++)
		workers.emplace_back(i, o.seed, version, t);
	std::vector<sample> samples;
	quiet_point q(o.threads);
	const auto start = std::chrono::steady_clock::now();
	std::vector<std::thread> threads;
	for (worker &w : workers)
		threads.emplace_back([&w, &o, &q] {
			w.run(o.cycles, &q);
			q.done();
		});
	std::thread rotator(rotate, std::cref(o), std::cref(faults_path), &q);
	sample_run(o, &samples, &q);
	for (std::thread &th : threads)
		th.join();
	rotator.join();
	const double seconds =
		std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	leftovers left;
	final_reconcile(workers, &left);
	const long fds_after = open_fds();
	const int children = children_left();
	verdict v;
	print_tally(t, seconds);
	print_slopes(samples, fds_before, fds_after, &v);
	printf("children left: %d\n", children);
	printf("reservations left behind: %d (%d the loop had no record of); "
	       "%d after reconciling\n", left.left, left.unrecorded, left.after);
	v.check(children == 0, "children left");
	v.check(left.left >= 0 && left.unrecorded == 0, "reservations left that the loop did not record");
	v.check(left.after == 0, "reservations left after reconciling");
	v.check(t.unclassified == 0, "a failed call told no kind");
	v.check(cycles_done.load() > 0, "no cycle done");
	printf(v.ok ? "soak: passed\n" : "soak: FAILED\n");
	return v.ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
	options o;
	if (!parse_options(argc, argv, &o)) {
		fputs(usage_text, stderr);
		return 2;
	}
	bool temporary = o.dir.empty();
	if (temporary) {
		char templ[] = "/tmp/basil-soak-XXXXXX";
		if (!mkdtemp(templ)) {
			perror("basil-soak: mkdtemp");
			return 1;
		}
		o.dir = templ;
	}
	const int rc = run(o);
	if (temporary)
		for (const char *f : {"/machine.json", "/state.db", "/faults", "/faults.new"})
			unlink((o.dir + f).c_str());
	if (temporary)
		rmdir(o.dir.c_str());
	return rc;
}
