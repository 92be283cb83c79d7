/*
 * Runs the simulator's modes: answering a request from standard input, printing an order, and
 * rendering an inventory. Each mode reads its hooks from the settings, may hang instead of
 * answering, and ends through finish, which applies the signal and exit code hooks. For a request,
 * a canned file comes first, then a forced failure, then the request's own error, and only then
 * the real method. The helpers that check a form, cookie or reservation id write the failure
 * themselves when they return nothing, so callers must just return. Errors thrown while answering
 * become a SYSTEM failure; the other two modes pass them to the caller.
 */
#include "serve.h"

#include "machine.h"
#include "render.h"
#include "request.h"
#include "reserve.h"
#include "settings.h"
#include "state.h"
#include "text.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <pwd.h>
#include <unistd.h>

namespace sim {

namespace {

struct FailSpec {
	std::string source, cls, message;
};

// Everything the environment asks of one run.
struct Hooks {
	std::map<Method, std::string> response_file;
	std::optional<FailSpec> fail;
	std::optional<Method> fail_method;
	std::optional<int> exit_code;
	std::optional<int> signal;
	// 0: never answer and never end; N: never answer, end after N seconds.
	std::optional<uint64_t> hang;
	bool close_stdin = false;
	OutputHooks out;
	size_t read_chunk = 65536;
	std::string state_path;
	bool strict = false;
};

// An empty value counts as unset here; order_query calls setting directly to tell the two apart.
const char *env(const char *name)
{
	const char *v = setting(name);
	return v && *v ? v : nullptr;
}

uint64_t env_number(const char *name, uint64_t lo, uint64_t hi)
{
	uint64_t v;
	const char *t = env(name);
	if (!parse_u64(t, v) || v < lo || v > hi)
		fail("%s must be a number from %llu to %llu, not '%s'", name,
		     (unsigned long long)lo, (unsigned long long)hi, t);
	return v;
}

bool env_flag(const char *name)
{
	const char *t = env(name);
	if (!t || strcmp(t, "0") == 0)
		return false;
	if (strcmp(t, "1") != 0)
		fail("%s must be 0 or 1, not '%s'", name, t);
	return true;
}

FailSpec parse_fail(const std::string &t)
{
	// Only the first two colons split, so BACKEND:TRANSIENT:a:b has the message 'a:b'.
	size_t a = t.find(':');
	size_t b = a == t.npos ? t.npos : t.find(':', a + 1);
	if (b == t.npos)
		fail("BASIL_SIM_FAIL must read SOURCE:CLASS:message, not '%s'", t.c_str());
	return {t.substr(0, a), t.substr(a + 1, b - a - 1), t.substr(b + 1)};
}

Hooks output_hooks(bool strict)
{
	Hooks h;
	h.strict = strict || env_flag("BASIL_SIM_STRICT");
	h.out.silent = env_flag("BASIL_SIM_SILENT");
	if (env("BASIL_SIM_TRUNCATE"))
		h.out.truncate = env_number("BASIL_SIM_TRUNCATE", 0, UINT64_MAX - 1);
	if (env("BASIL_SIM_TRICKLE"))
		h.out.trickle_usec = env_number("BASIL_SIM_TRICKLE", 0, 10000000);
	if (env("BASIL_SIM_EXIT"))
		h.exit_code = int(env_number("BASIL_SIM_EXIT", 0, 255));
	if (env("BASIL_SIM_SIGNAL"))
		h.signal = int(env_number("BASIL_SIM_SIGNAL", 1, 64));
	if (env("BASIL_SIM_HANG")) {
		uint64_t v = env_number("BASIL_SIM_HANG", 0, 31536000);
		// 0 means no hang, 1 hangs for ever (stored as 0), and a larger value is the number of
		// seconds: 30 ends after 30.
		if (v == 1)
			h.hang = 0;
		else if (v > 1)
			h.hang = v;
	}
	return h;
}

Hooks read_hooks(bool strict)
{
	Hooks h = output_hooks(strict);
	// Runs over the enum by value, so release must stay the last Method and the values without
	// gaps.
	for (int i = 0; i <= int(Method::release); i++) {
		std::string name = std::string("BASIL_SIM_RESPONSE_") + method_key(Method(i));
		if (const char *v = env(name.c_str()))
			h.response_file[Method(i)] = v;
	}
	if (const char *v = env("BASIL_SIM_FAIL"))
		h.fail = parse_fail(v);
	if (const char *v = env("BASIL_SIM_FAIL_METHOD")) {
		h.fail_method = method_from_key(v);
		if (!h.fail_method)
			fail("BASIL_SIM_FAIL_METHOD must be ENGINE, INVENTORY, RESERVE, CONFIRM"
			     " or RELEASE, not '%s'", v);
		if (!h.fail)
			fail("BASIL_SIM_FAIL_METHOD '%s' is set without BASIL_SIM_FAIL", v);
	}
	h.close_stdin = env_flag("BASIL_SIM_CLOSE_STDIN");
	if (env("BASIL_SIM_READ_CHUNK"))
		h.read_chunk = env_number("BASIL_SIM_READ_CHUNK", 1, 1 << 20);
	if (const char *v = env("BASIL_SIM_STATE"))
		h.state_path = v;
	return h;
}

// A client that never answers: nothing is written, standard output stays
// open, and only a signal (or, with a count, the end of that many seconds)
// ends the run.  The signals a killer sends get their default disposition,
// whatever the parent left them.
void hang(uint64_t seconds)
{
	sigset_t set;
	sigemptyset(&set);
	for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
		signal(sig, SIG_DFL);
		sigaddset(&set, sig);
	}
	// A blocked mask is inherited too, so resetting the disposition alone could leave SIGTERM
	// pending.
	sigprocmask(SIG_UNBLOCK, &set, nullptr);
	if (seconds == 0)
		for (;;)
			pause();
	// nanosleep writes the unslept time back into left, so a handled signal does not restart the
	// full count.
	struct timespec left = {time_t(seconds), 0};
	while (nanosleep(&left, &left) == -1 && errno == EINTR) {
	}
}

// The run's end: the signal or exit code the hooks ask for.
int finish(Output &out, const std::optional<int> &sig, const std::optional<int> &code,
	   int status)
{
	// Output ends before the signal is raised, as a fatal signal leaves no later chance to write.
	// A write error sets status 1, yet an exit code hook still wins.
	if (!out.finish()) {
		fprintf(stderr, "basil-sim: write error: %s\n", strerror(out.errno_value()));
		status = 1;
	}
	if (sig) {
		signal(*sig, SIG_DFL);
		sigset_t set;
		sigemptyset(&set);
		sigaddset(&set, *sig);
		sigprocmask(SIG_UNBLOCK, &set, nullptr);
		raise(*sig);
	}
	return code ? *code : status;
}

// When the hooks ask for a hang: hangs, and gives the run's exit status.
std::optional<int> hang_if_asked(const Hooks &h, Output &out)
{
	if (!h.hang)
		return std::nullopt;
	hang(*h.hang);
	return finish(out, h.signal, h.exit_code, 0);
}

// A descriptor closed with its holder; move-only.
class Fd {
public:
	explicit Fd(int fd) : fd_(fd) {}
	Fd(Fd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	~Fd()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	int get() const { return fd_; }

private:
	int fd_;
};

void copy_file(Output &out, const std::string &path, const char *hook)
{
	Fd fd(open(path.c_str(), O_RDONLY));
	if (fd.get() < 0)
		fail("can not open %s file '%s': %s", hook, path.c_str(), strerror(errno));
	char buf[65536];
	for (;;) {
		ssize_t n = read(fd.get(), buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			fail("can not read %s file '%s': %s", hook, path.c_str(), strerror(errno));
		if (n == 0)
			return;
		out.put(std::string_view(buf, size_t(n)));
		out.maybe_flush();
	}
}

// The reservations of the state beside those of the description.
struct Kept {
	std::unique_ptr<State> state;
	Snapshot snap;
	std::vector<ReservationRec> extra;

	// Reads the state at `path` (none: no state), or locks it for writing
	// until commit, and returns the scene it shows.
	Scene scene(const Machine &m, const std::string &path, bool write)
	{
		// Meant for one call per run: another would append the same reservations to extra again.
		// With no path the snapshot stays as constructed and the scene shows just the description.
		if (!path.empty()) {
			state = std::make_unique<State>(path);
			state->begin(write);
			snap = state->load();
			for (const StateRsvn &r : snap.rsvns)
				extra.push_back(to_record(r));
		}
		return make_scene(m, extra, snap.hidden);
	}
	void commit()
	{
		if (state)
			state->commit();
	}
};

// One request being answered.
struct Exchange {
	const Request &req;
	const Hooks &hooks;
	Output &out;
	time_t now;
	std::string protocol; // of the response
	std::optional<Machine> machine;
	Kept kept;

	// Loads on first use, so canned answers and forced failures work without a machine
	// description.
	const Machine &load()
	{
		if (!machine)
			machine = load_configured_machine(now, hooks.strict);
		return *machine;
	}
	void failure(const char *source, const char *cls, const std::string &msg)
	{
		// A method the request named but this side does not know is echoed
		// in printable ASCII, which every client's reader accepts.
		std::string method = req.method ? method_attr(*req.method)
				     : req.method_text.empty() ? "UNKNOWN" : printable(req.method_text);
		render_failure(out, protocol, method, source, cls, msg);
	}
	Scene scene(bool write) { return kept.scene(load(), hooks.state_path, write); }
	void commit() { kept.commit(); }
};

// Protocol 1.0 settles the form without loading the machine; 1.1 takes the newest form for its
// engine.
std::optional<Form> response_form(Exchange &x)
{
	if (x.req.protocol == "1.0")
		return Form::v10;
	const Machine &m = x.load();
	auto f = newest_form(m.engine);
	if (!f)
		x.failure("SYNTAX", "PERMANENT",
			  format("protocol 1.1 is not spoken by engine %s", printable(m.engine).c_str()));
	return f;
}

// The range is checked here: with max UINT32_MAX, 4294967296 is refused as invalid. Absent and
// malformed attributes get different messages.
std::optional<uint64_t> root_number(Exchange &x, const char *name, uint64_t max)
{
	uint64_t v;
	auto it = x.req.root.find(name);
	if (it != x.req.root.end() && parse_u64(it->second, v) && v <= max)
		return v;
	x.failure("SYNTAX", "PERMANENT",
		  it == x.req.root.end()
			  ? format("%s request without '%s' attribute", x.req.method_text.c_str(), name)
			  : format("invalid %s '%s'", name, printable(it->second).c_str()));
	return std::nullopt;
}

const ReservationRec *find_rsvn(const Scene &s, uint32_t id)
{
	for (const ReservationRec *r : s.rsvns)
		if (r->id == id)
			return r;
	return nullptr;
}

// Needs at least one parameter. Architecture, depth, nppn and memory come from the first, while
// width adds up all: widths 4 and 8 are kept as 12.
StateRsvn new_reservation(const Request &req, const Placement &pl, time_t now)
{
	StateRsvn r;
	r.user_name = req.user_name;
	r.account_name = req.account_name.empty() ? "DEFAULT" : req.account_name;
	r.batch_id = req.batch_id;
	r.created = now;
	const ReserveParam &first = req.params.front();
	r.arch = first.arch;
	r.depth = first.depth;
	r.nppn = first.nppn;
	r.memory = first.memory.empty() ? 0 : int64_t(first.memory.front().size_mb);
	for (const ReserveParam &p : req.params)
		r.width += p.width;
	if (const struct passwd *pw = getpwnam(req.user_name.c_str())) {
		r.uid = pw->pw_uid;
		r.gid = pw->pw_gid;
	} else {
		r.uid = getuid();
		r.gid = getgid();
	}
	r.nodes = pl.nodes;
	r.mems = pl.mems;
	return r;
}

void do_reserve(Exchange &x, Form form)
{
	// x.scene loads the machine, so it must come before *x.machine is read. It also locks the
	// state, so no other run can take the nodes between placement and commit.
	Scene s = x.scene(true);
	const Machine &m = *x.machine;
	Placement pl = place_request(m, s, x.req);
	if (!pl.source.empty())
		return x.failure(pl.source.c_str(), pl.cls.c_str(), pl.message);
	StateRsvn r = new_reservation(x.req, pl, x.now);
	// The new id is one above the kept counter, the description's highest and every kept
	// reservation: 7, 5 and 6 give 8. Because the counter is saved, a released highest id is not
	// handed out again.
	uint32_t last = std::max(x.kept.snap.last_rsvn, m.max_rsvn_id);
	uint64_t last_apid = std::max(x.kept.snap.last_apid, m.max_apid);
	for (const StateRsvn &old : x.kept.snap.rsvns) {
		last = std::max(last, old.id);
		last_apid = std::max(last_apid, old.apid);
	}
	if (last == UINT32_MAX)
		return x.failure("BACKEND", "PERMANENT", "no reservation id is left");
	r.id = last + 1;
	r.apid = last_apid + 1;
	if (x.kept.state) {
		x.kept.state->add(r);
		x.kept.state->set_counters(r.id, r.apid);
		// Commits before rendering, so that a failed commit is not answered as a reservation.
		x.commit();
	}
	render_reserved(x.out, form, x.protocol, r.id, r.nodes);
}

// The cookie attribute a CONFIRM carries in this form, checked.
std::optional<uint64_t> confirm_cookie(Exchange &x, Form form)
{
	// Form 3.1 names the cookie pagg_id and the others admin_cookie. Finding the wrong one is an
	// error even when the right one is there too. Any 64-bit value passes, zero included.
	const auto &root = x.req.root;
	const char *want = form == Form::v31 ? "pagg_id" : "admin_cookie";
	const char *other = form == Form::v31 ? "admin_cookie" : "pagg_id";
	if (root.count(other)) {
		x.failure("SYNTAX", "PERMANENT",
			  format("unexpected attribute '%s' in a BASIL %s CONFIRM request", other,
				 form_name(form)));
		return std::nullopt;
	}
	if (root.count("job_name") && x.req.protocol != "1.0") {
		x.failure("SYNTAX", "PERMANENT",
			  "unexpected attribute 'job_name' in a protocol 1.1 CONFIRM request");
		return std::nullopt;
	}
	return root_number(x, want, UINT64_MAX);
}

// The reservation_id of a CONFIRM or RELEASE, with the state locked for
// writing; none (the failure answered) when it is faulty or unknown.
std::optional<uint32_t> named_rsvn(Exchange &x)
{
	auto id = root_number(x, "reservation_id", UINT32_MAX);
	if (!id)
		return std::nullopt;
	// The scene lives only for this test, so the pointer from find_rsvn must not be kept; the
	// snapshot and lock stay in x.kept.
	if (!find_rsvn(x.scene(true), uint32_t(*id))) {
		x.failure("BACKEND", "PERMANENT",
			  format("no reservation %llu", (unsigned long long)*id));
		return std::nullopt;
	}
	return uint32_t(*id);
}

void do_confirm(Exchange &x, Form form)
{
	auto cookie = confirm_cookie(x, form);
	if (!cookie)
		return;
	auto id = named_rsvn(x);
	if (!id)
		return;
	// Only kept reservations can be marked. One from the description matches nothing here, writes
	// nothing and is still answered as confirmed, each time it is asked.
	for (const StateRsvn &sr : x.kept.snap.rsvns) {
		if (sr.id != *id)
			continue;
		if (sr.confirmed)
			return x.failure("BACKEND", "PERMANENT",
					 format("reservation %u is already confirmed", sr.id));
		auto job = x.req.root.find("job_name");
		x.kept.state->confirm(sr.id, std::to_string(*cookie),
				 job == x.req.root.end() ? "" : job->second);
	}
	x.commit();
	render_confirmed(x.out, form, x.protocol, *id, *cookie);
}

void do_release(Exchange &x, Form form)
{
	auto id = named_rsvn(x);
	if (!id)
		return;
	if (x.kept.state) {
		// A kept reservation is removed from the state. One from the description has no entry to
		// remove, so its id is hidden, and make_scene is given the hidden ids.
		bool kept = false;
		for (const StateRsvn &sr : x.kept.snap.rsvns)
			kept |= sr.id == *id;
		if (kept)
			x.kept.state->remove(*id);
		else
			x.kept.state->hide(*id);
		x.commit();
	}
	render_released(x.out, form, x.protocol, *id);
}

void answer_method(Exchange &x, Method method)
{
	// ENGINE is answered before a form is chosen, so it works even for an engine that
	// response_form would refuse.
	if (method == Method::engine)
		return render_engine(x.out, x.load(), x.protocol);
	auto form = response_form(x);
	if (!form)
		return;
	switch (method) {
	case Method::inventory: {
		Scene s = x.scene(false);
		// Ends the transaction before rendering, so slow output does not prolong it.
		x.commit();
		return render_inventory(x.out, s, *form, x.protocol);
	}
	case Method::reserve:
		return do_reserve(x, *form);
	case Method::confirm:
		return do_confirm(x, *form);
	case Method::release:
		return do_release(x, *form);
	case Method::engine:
		break;
	}
}

std::optional<Method> hooked_method(const Request &req, const Hooks &h)
{
	if (req.method || !h.close_stdin)
		return req.method;
	// With standard input closed there is no method to read, so the first canned file decides. The
	// map is ordered by enum value: files for CONFIRM and RESERVE give reserve.
	if (!h.response_file.empty())
		return h.response_file.begin()->first;
	return Method::engine;
}

void answer(Exchange &x)
{
	auto method = hooked_method(x.req, x.hooks);
	if (method) {
		auto file = x.hooks.response_file.find(*method);
		if (file != x.hooks.response_file.end()) {
			std::string hook = std::string("BASIL_SIM_RESPONSE_") + method_key(*method);
			return copy_file(x.out, file->second, hook.c_str());
		}
	}
	const auto &f = x.hooks.fail;
	// Without a method hook the failure hits any request, even one whose method is unknown; with
	// one, an unknown method does not match.
	if (f && (!x.hooks.fail_method || x.hooks.fail_method == method))
		return x.failure(f->source.c_str(), f->cls.c_str(), f->message);
	if (!x.req.error_source.empty())
		return x.failure(x.req.error_source.c_str(), "PERMANENT", x.req.error);
	// Relies on read_request setting error_source whenever it leaves method empty, as *method is
	// not tested.
	answer_method(x, *method);
}

Request unread_request()
{
	Request r;
	r.protocol = "1.0";
	return r;
}

} // namespace

int serve_request(bool strict)
{
	// With SIGPIPE ignored, a reader that goes away shows up as a write error, which finish
	// reports.
	signal(SIGPIPE, SIG_IGN);
	time_t now = time(nullptr);
	Hooks hooks;
	std::string config_error;
	try {
		hooks = read_hooks(strict);
	} catch (const Error &e) {
		// The error is kept until the request is read, so that the failure can name its method and
		// protocol. hooks keeps its defaults meanwhile, so standard input is read and no output
		// hook applies.
		config_error = e.what();
	}
	Request req;
	if (hooks.close_stdin) {
		close(0);
		req = unread_request();
	} else {
		req = read_request(0, hooks.read_chunk);
	}
	Output out(1, hooks.out);
	if (auto status = hang_if_asked(hooks, out))
		return *status;
	Exchange x{req, hooks, out, now, req.protocol, {}, {}};
	int status = 0;
	try {
		if (!config_error.empty())
			throw Error(config_error);
		answer(x);
	} catch (const Error &e) {
		bool busy = dynamic_cast<const StateError *>(&e) && static_cast<const StateError &>(e).busy;
		// Undoes state changes and drops the unfinished answer, so the failure is the only
		// document in the buffer.
		if (x.kept.state)
			x.kept.state->rollback();
		out.buf().clear();
		x.failure("SYSTEM", busy ? "TRANSIENT" : "PERMANENT",
			  std::string("basil-sim: ") + e.what());
		fprintf(stderr, "basil-sim: %s\n", e.what());
		status = 1;
	}
	return finish(out, hooks.signal, hooks.exit_code, status);
}

int order_query(bool strict)
{
	Hooks hooks = output_hooks(strict);
	Output out(1, hooks.out);
	if (auto status = hang_if_asked(hooks, out))
		return *status;
	std::string order;
	// An order that is set but empty is printed as a bare newline; only an unset one loads the
	// machine.
	if (const char *v = setting("BASIL_SIM_ORDER"))
		order = v;
	else
		order = load_configured_machine(time(nullptr), hooks.strict).order;
	if (order.empty() || order.back() != '\n')
		order += '\n';
	signal(SIGPIPE, SIG_IGN);
	out.put(order);
	return finish(out, hooks.signal, hooks.exit_code, 0);
}

int render_inventory_mode(const char *version, bool strict)
{
	static const std::pair<const char *, Form> forms[] = {
		{"1.0", Form::v10}, {"1.1", Form::v11}, {"1.2", Form::v12}, {"3.1", Form::v31}};
	std::optional<Form> form;
	for (const auto &[name, f] : forms)
		if (strcmp(version, name) == 0)
			form = f;
	if (!form)
		fail("unknown BASIL version '%s' (expected 1.0, 1.1, 1.2 or 3.1)", version);
	Hooks hooks = output_hooks(strict);
	Output out(1, hooks.out);
	if (auto status = hang_if_asked(hooks, out))
		return *status;
	Machine m = load_configured_machine(time(nullptr), hooks.strict);
	Kept kept;
	const char *path = env("BASIL_SIM_STATE");
	// Opens the state for reading only, so it takes no write lock.
	Scene s = kept.scene(m, path ? path : "", false);
	kept.commit();
	signal(SIGPIPE, SIG_IGN);
	render_inventory(out, s, *form, form_protocol(*form));
	return finish(out, hooks.signal, hooks.exit_code, 0);
}

} // namespace sim
