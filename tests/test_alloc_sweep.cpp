// Every allocation failing in turn, in the returning mode: for each call
// below, the allocations a successful call makes are counted, and then the
// call is made again once for each N from 1 to that count with the N-th
// allocation failing.  Each time the call must give its documented failure
// (or, where the library has a way around the failed allocation, its full
// result), the warning handler must hear what the call documents (one
// message for a fetch, an exchange or a parse), and nothing may be left
// behind: no descriptor, no child, no leak (LeakSanitizer, in the
// sanitizer builds, checks after each call's sweep).
//
// The calls: the brief and full fetches at every protocol version and
// basil_request RESERVE, CONFIRM and RELEASE against basil-sim; parse_basil
// of every response family from the fuzz seeds; the node-list operations
// and the record builders.
//
// What counts as an allocation: malloc, calloc, realloc, strdup and strndup
// called from the library's objects (this program is linked with --wrap for
// them), every operator new of the process (replaced below), and Expat's
// own allocations (XML_ParserCreate is wrapped to give the parser counting
// memory functions).  Only the thread that armed the count, in this
// process, counts: not basil-sim after fork or posix_spawn, nor another
// thread.  Allocations inside the C library's own calls (fdopen,
// open_memstream) are not counted.
//
// BASIL_SWEEP_FULL=1 in the environment sweeps every N of the fetches and
// exchanges too; without it they take a stride (the first and last ones
// and every seventh between), and the parses and list operations every N.
#include "basil.h"

#include "fatal_cases.h"
#include "parse_feed.h"
#include "support.h"

#include <gtest/gtest.h>

#include <expat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define SWEEP_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SWEEP_LSAN 1
#endif
#endif
#ifdef SWEEP_LSAN
#include <sanitizer/lsan_interface.h>
#endif

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *block, size_t size);
char *__real_strdup(const char *s);
char *__real_strndup(const char *s, size_t n);
XML_Parser __real_XML_ParserCreate(const XML_Char *encoding);
}

namespace {

// The one counting state of the process: the wrappers are C entry points
// without user data.  armed_here marks the thread that armed it.
struct sweep_plan {
	unsigned long calls = 0;
	unsigned long fail_at = 0; // 0: none fails
	pid_t pid = 0;
};
sweep_plan g_plan;
thread_local bool armed_here = false;

// Called for the allocation made to fail: a place for a debugger's
// breakpoint that shows who asked.
__attribute__((noinline)) bool failing_here()
{
	asm volatile("");
	return true;
}

// Whether this allocation is the one to fail; counts it when armed.
bool fails_now()
{
	if (!armed_here || getpid() != g_plan.pid)
		return false;
	return ++g_plan.calls == g_plan.fail_at && failing_here();
}

void *counted_malloc(size_t size)
{
	if (fails_now()) {
		errno = ENOMEM;
		return nullptr;
	}
	return __real_malloc(size);
}

void *counted_realloc(void *block, size_t size)
{
	if (fails_now()) {
		errno = ENOMEM;
		return nullptr;
	}
	return __real_realloc(block, size);
}

// Out of line, so that the compiler does not see operator delete hand a
// block of operator new to free.
__attribute__((noinline)) void plain_free(void *block)
{
	free(block);
}

const XML_Memory_Handling_Suite kExpatMemory = {counted_malloc, counted_realloc, plain_free};

void *new_block(size_t size)
{
	if (fails_now())
		return nullptr;
	return __real_malloc(size ? size : 1);
}

} // namespace

extern "C" void *__wrap_malloc(size_t size)
{
	return counted_malloc(size);
}

extern "C" void *__wrap_calloc(size_t count, size_t size)
{
	if (fails_now()) {
		errno = ENOMEM;
		return nullptr;
	}
	return __real_calloc(count, size);
}

extern "C" void *__wrap_realloc(void *block, size_t size)
{
	return counted_realloc(block, size);
}

extern "C" char *__wrap_strdup(const char *s)
{
	if (fails_now()) {
		errno = ENOMEM;
		return nullptr;
	}
	return __real_strdup(s);
}

extern "C" char *__wrap_strndup(const char *s, size_t n)
{
	if (fails_now()) {
		errno = ENOMEM;
		return nullptr;
	}
	return __real_strndup(s, n);
}

extern "C" XML_Parser __wrap_XML_ParserCreate(const XML_Char *encoding)
{
	return XML_ParserCreate_MM(encoding, &kExpatMemory, nullptr);
}

void *operator new(size_t size)
{
	if (void *p = new_block(size))
		return p;
	throw std::bad_alloc();
}
void *operator new[](size_t size)
{
	return operator new(size);
}
void *operator new(size_t size, const std::nothrow_t &) noexcept
{
	return new_block(size);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
	return new_block(size);
}
void operator delete(void *p) noexcept
{
	plain_free(p);
}
void operator delete[](void *p) noexcept
{
	plain_free(p);
}
void operator delete(void *p, size_t) noexcept
{
	plain_free(p);
}
void operator delete[](void *p, size_t) noexcept
{
	plain_free(p);
}

namespace {

using namespace basil_test;

// Runs call with the fail_at-th allocation failing (0: none); returns the
// number of allocations it made.
unsigned long armed(unsigned long fail_at, const std::function<void()> &call)
{
	g_plan = sweep_plan{0, fail_at, getpid()};
	armed_here = true;
	call();
	armed_here = false;
	return g_plan.calls;
}

bool full_sweep()
{
	const char *v = getenv("BASIL_SWEEP_FULL");
	return v && !strcmp(v, "1");
}

// The N to sweep of a call that makes total allocations.
std::vector<unsigned long> sweep_points(unsigned long total, bool every)
{
	std::vector<unsigned long> out;
	for (unsigned long n = 1; n <= total; ++n)
		if (every || n <= 12 || n + 12 > total || n % 7 == 0)
			out.push_back(n);
	return out;
}

bool no_child_left()
{
	int status;
	return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// The warnings heard while it lives; what it keeps of them is not counted.
class warning_log {
public:
	warning_log() { basil_set_warning_handler(&warning_log::take, this); }
	~warning_log() { basil_set_warning_handler(nullptr, nullptr); }
	warning_log(const warning_log &) = delete;
	warning_log &operator=(const warning_log &) = delete;
	const std::vector<std::string> &texts() const { return texts_; }
	void clear() { texts_.clear(); }

private:
	static void take(void *arg, const char *text)
	{
		const bool was = armed_here;
		armed_here = false;
		static_cast<warning_log *>(arg)->texts_.push_back(text);
		armed_here = was;
	}
	std::vector<std::string> texts_;
};

constexpr int kJudged = -2;

// What basil_last_failure tells of a call that ran out of memory: its
// class, and the message warned first.  (Ended early by Expat's failure,
// the client may end with a non-zero status, which makes it the client's.)
std::string last_failure_of_memory(const std::vector<std::string> &heard)
{
	basil_failure f;
	const uint32_t kind = basil_last_failure(&f);
	const bool expat = strstr(f.text, "parse error: out of memory at line");
	if (kind != BF_memory && !(expat && kind == BF_client))
		return " basil_last_failure gives class " + std::to_string(kind) + ": " + f.text;
	if (f.code != -BE_internal && !expat)
		return " basil_last_failure gives code " + std::to_string(f.code);
	if (heard.empty() || heard[0].compare(0, strlen(f.text), f.text) != 0)
		return std::string(" basil_last_failure's text is not the warning: ") + f.text;
	return "";
}

// One call of a sweep: set up unarmed, run armed, then judge.
struct sweep_call {
	std::function<void()> setup = [] {};
	std::function<void()> call;
	// Judges the call after a failed allocation (and after none, with
	// failed false): an empty text when it is right, else what is wrong.
	std::function<std::string(bool failed)> judge;
	std::function<void()> teardown = [] {};
	// The warnings a failed call must give; -1 for 0 or 1 (a call with a
	// way around the failed allocation gives none); kJudged when judge
	// looks at them itself.
	int warnings_on_failure = 1;
};

class AllocationSweep : public ::testing::Test {
protected:
	void SetUp() override
	{
		basil_set_fatal_mode(BASIL_FATAL_RETURN);
		fds_ = open_fds();
	}
	void TearDown() override { basil_set_fatal_mode(BASIL_FATAL_EXIT); }

	// Sweeps every N (or the stride) of c; returns the count of a
	// successful call.  The sweep of a call stops at its first fault.
	unsigned long sweep(const sweep_call &c, bool every)
	{
		warnings_.clear();
		c.setup();
		const unsigned long total = armed(0, c.call);
		EXPECT_EQ(c.judge(false), "") << "without a failing allocation";
		c.teardown();
		EXPECT_TRUE(warnings_.texts().empty()) << warnings_.texts()[0];
		warnings_.clear();
		for (unsigned long n : sweep_points(total, every)) {
			c.setup();
			warnings_.clear();
			// How the response arrives (in what reads) changes Expat's
			// allocations a little: a run may end before the n-th.
			const bool failed = armed(n, c.call) >= n;
			std::string wrong = c.judge(failed);
			const size_t heard = warnings_.texts().size();
			if (!failed)
				wrong += heard ? " warnings without a failure" : "";
			else if (c.warnings_on_failure == kJudged)
				;
			else if (c.warnings_on_failure < 0 ? heard > 1 : heard != size_t(c.warnings_on_failure))
				wrong += " " + std::to_string(heard) + " warnings";
			c.teardown();
			if (open_fds() != fds_)
				wrong += " descriptors left open";
			if (!no_child_left())
				wrong += " a child left";
			if (!wrong.empty()) {
				for (const std::string &w : warnings_.texts())
					wrong += "\n  warned: " + w;
				ADD_FAILURE() << "allocation " << n << " of " << total << ":" << wrong;
				break;
			}
			warnings_.clear();
		}
#ifdef SWEEP_LSAN
		EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
		return total;
	}

	warning_log warnings_;
	std::set<int> fds_;
};

// --- parse_basil of every response family ----------------------------------

// A descriptor that reads doc from its start.
int document_fd(const std::string &doc)
{
	const int fd = memfd_create("response", 0);
	if (fd < 0 || write(fd, doc.data(), doc.size()) != ssize_t(doc.size()) ||
	    lseek(fd, 0, SEEK_SET) != 0)
		abort();
	return fd;
}

struct family {
	const char *dir;
	uint32_t method;
	bool full;
};

const family kFamilies[] = {
	{"engine", BM_engine, false},       {"inventory_brief", BM_inventory, false},
	{"inventory_full", BM_inventory, true}, {"reserve", BM_reserve, false},
	{"confirm", BM_confirm, false},     {"release", BM_release, false},
};

uint32_t version_of(const std::string &name)
{
	static const char *const prefixes[] = {"v10_", "v11_", "v12_", "v31_"};
	for (uint32_t v = BV_1_0; v < BV_MAX; ++v)
		if (name.rfind(prefixes[v], 0) == 0)
			return v;
	return BV_MAX;
}

TEST_F(AllocationSweep, ParseOfEveryResponseFamily)
{
	namespace fs = std::filesystem;
	for (const family &f : kFamilies) {
		// Listed first: the listing holds a descriptor while it runs.
		std::vector<fs::path> files;
		for (const auto &e : fs::directory_iterator(fs::path(BASIL_FUZZ_CORPUS) / f.dir))
			files.push_back(e.path());
		std::sort(files.begin(), files.end());
		for (const fs::path &path : files) {
			const std::string name = path.filename().string();
			const uint32_t version = version_of(name);
			if (version == BV_MAX || name.find("failure") != std::string::npos)
				continue;
			SCOPED_TRACE(name + " as " + f.dir);
			const std::string doc = read_file(path.string());
			basil_exchange x{};
			inventory_ptr inv;
			basil_reservation *rsvn = nullptr;
			int fd = -1, rc = 0;
			sweep_call c;
			c.setup = [&] {
				x = basil_exchange{};
				x.version = version;
				x.method = f.method;
				if (f.method == BM_inventory) {
					inv.reset(new_inventory(f.full));
					x.mdata.inv = inv.get();
				} else if (f.method != BM_engine) {
					rsvn = new_reservation(42);
					rsvn->pagg_id = 4242;
					x.mdata.rsvn = rsvn;
				}
				fd = document_fd(doc);
			};
			c.call = [&] { rc = parse_basil(&x, fd); };
			c.judge = [&](bool failed) -> std::string {
				if (!failed)
					return rc == 0 ? "" : "result " + std::to_string(rc);
				// Memory that Expat runs out of too is the library's
				// failure, as the header says, not a rejected document.
				if (rc != -BE_internal)
					return "result " + std::to_string(rc) + ": " + x.reply_text;
				if (warnings_.texts().size() != 1 || warnings_.texts()[0] != x.reply_text)
					return std::string("the warning is not the reply text ") + x.reply_text;
				return last_failure_of_memory(warnings_.texts());
			};
			c.teardown = [&] {
				inv.reset();
				free_reservation(rsvn);
				rsvn = nullptr;
			};
			EXPECT_GT(sweep(c, true), 0u);
		}
	}
}

// --- node lists and record builders ------------------------------------------

struct list_free {
	void operator()(nodespec *head) const { free_nodespec(head); }
};
using list = std::unique_ptr<nodespec, list_free>;

std::string text_of(const nodespec *head)
{
	std::string out;
	for (const nodespec *r = head; r; r = r->next)
		out += (out.empty() ? "" : ",") + std::to_string(r->start) + "-" +
		       std::to_string(r->end);
	return out;
}

// Enough ranges out of order that the set-aside ones are sorted in an
// array: that allocation failing sorts them where they are linked.
std::string many_ranges_out_of_order()
{
	std::string text;
	for (int i = 0; i < 200; ++i)
		text += std::to_string((i * 7919) % 1000 * 3) + ",";
	return text + "5000-5001,1-2";
}

// A call that returns a list: NULL on a failed allocation, or (with a way
// around it) the list it gives without a failure.
sweep_call list_call(std::function<nodespec *()> make, list *out, std::string *want)
{
	sweep_call c;
	c.call = [=] { out->reset(make()); };
	c.judge = [=](bool failed) -> std::string {
		const std::string got = text_of(out->get());
		if (!failed)
			*want = got;
		if (got == *want || (failed && !*out))
			return "";
		return "gave " + got;
	};
	c.teardown = [=] { out->reset(); };
	c.warnings_on_failure = 0;
	return c;
}

TEST_F(AllocationSweep, NodeListOperations)
{
	const std::string many = many_ranges_out_of_order();
	char a[] = "1-3,9", b[] = "nid00004", c_text[] = "20-10";
	char *argv[] = {a, b, c_text};
	const struct {
		const char *what;
		std::function<nodespec *()> make;
	} rows[] = {
		{"ns_parse in order", [] { return ns_parse("1-3,5,7-9,12"); }},
		{"ns_parse out of order", [&] { return ns_parse(many.c_str()); }},
		{"ns_parse_nids", [] { return ns_parse_nids("nid000[01-05,17,09]"); }},
		{"ns_parse_argv", [&] { return ns_parse_argv(3, argv); }},
		{"ns_mergelists of an unsorted list",
		 [&] {
			 nodespec *to = ns_parse("1-3,100");
			 nodespec *other = nullptr;
			 for (int i = 0; i < 100 && to; ++i) {
				 nodespec *r = ns_alloc_range(uint32_t(99 - i) * 2, uint32_t(99 - i) * 2);
				 if (!r) {
					 free_nodespec(to);
					 free_nodespec(other);
					 return static_cast<nodespec *>(nullptr);
				 }
				 r->next = other;
				 other = r;
			 }
			 if (!to) {
				 free_nodespec(other);
				 return static_cast<nodespec *>(nullptr);
			 }
			 ns_mergelists(&to, other);
			 return to;
		 }},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		list out;
		std::string want;
		sweep(list_call(r.make, &out, &want), true);
	}
}

// ns_add_range leaves the list as it was; ns_to_text and ns_argv_to_text
// give NULL, ns_to_text with its message.
TEST_F(AllocationSweep, NodeListChangesAndTexts)
{
	list held;
	int rc = 0;
	sweep_call add;
	add.setup = [&] { held.reset(ns_parse("1-3,10-12")); };
	add.call = [&] {
		nodespec *head = held.release();
		rc = ns_add_range(&head, 20, 22);
		held.reset(head);
	};
	add.judge = [&](bool failed) -> std::string {
		const std::string got = text_of(held.get());
		if (failed ? rc == -1 && got == "1-3,10-12" : rc == 0 && got == "1-3,10-12,20-22")
			return "";
		return "result " + std::to_string(rc) + ", list " + got;
	};
	add.warnings_on_failure = 0;
	sweep(add, true);

	char *text = nullptr;
	sweep_call to_text;
	to_text.setup = [&] { held.reset(ns_parse("1-3,100000-100001")); };
	to_text.call = [&] { text = ns_to_text(held.get()); };
	to_text.judge = [&](bool failed) -> std::string {
		const std::string got = text ? text : "(null)";
		free(text);
		text = nullptr;
		return got == (failed ? "(null)" : "1-3,100000-100001") ? "" : "gave " + got;
	};
	sweep(to_text, true);

	char a[] = "5,1-2";
	char *argv[] = {a};
	sweep_call argv_text;
	argv_text.call = [&] { text = ns_argv_to_text(1, argv); };
	argv_text.judge = [&](bool failed) -> std::string {
		const std::string got = text ? text : "(null)";
		free(text);
		text = nullptr;
		return got == (failed ? "(null)" : "1-2,5") ? "" : "gave " + got;
	};
	argv_text.warnings_on_failure = -1;
	sweep(argv_text, true);
}

// Each builder gives NULL, and nothing it made is left.
TEST_F(AllocationSweep, RecordBuilders)
{
	const struct {
		const char *what;
		std::function<void *()> make;
		std::function<void(void *)> release;
	} rows[] = {
		{"new_inventory(full)", [] { return static_cast<void *>(new_inventory(true)); },
		 [](void *p) { free_inventory(static_cast<basil_inventory *>(p)); }},
		{"new_inventory(brief)", [] { return static_cast<void *>(new_inventory(false)); },
		 [](void *p) { free_inventory(static_cast<basil_inventory *>(p)); }},
		{"new_reservation", [] { return static_cast<void *>(new_reservation(7)); },
		 [](void *p) { free_reservation(static_cast<basil_reservation *>(p)); }},
		{"new_rsvn_param",
		 [] { return static_cast<void *>(new_rsvn_param(BNA_xt, 4, 1, 0, "1-4")); },
		 [](void *p) { free_rsvn_params(static_cast<basil_rsvn_param *>(p)); }},
		{"new_label", [] { return static_cast<void *>(new_label("gpu", BLT_hard, BLD_attract)); },
		 [](void *p) { free_labels(static_cast<basil_label *>(p)); }},
		{"new_memory_param", [] { return static_cast<void *>(new_memory_param(BMT_os, 64)); },
		 [](void *p) { free_mem_params(static_cast<basil_memory_param *>(p)); }},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		void *made = nullptr;
		sweep_call c;
		c.call = [&] { made = r.make(); };
		c.judge = [&](bool failed) -> std::string {
			const bool ok = failed ? made == nullptr : made != nullptr;
			r.release(made);
			made = nullptr;
			return ok ? "" : failed ? "made a record" : "made none";
		};
		c.warnings_on_failure = 0;
		sweep(c, true);
	}
}

// --- against basil-sim --------------------------------------------------------

// basil-sim serving one of the machines of basil's tests (those at the
// older engines are made by the build), with a state of its own.
class simulated_machine {
public:
	explicit simulated_machine(const char *machine)
	{
		char templ[] = "/tmp/basil-sweep-XXXXXX";
		if (!mkdtemp(templ))
			abort();
		dir_ = templ;
		std::string path = std::string(BASIL_MADE_MACHINES) + "/" + machine;
		if (!std::filesystem::exists(path))
			path = std::string(BASIL_MACHINES) + "/" + machine;
		setenv("BASIL_SIM_MACHINE", path.c_str(), 1);
		setenv("BASIL_SIM_STATE", (dir_ + "/state.db").c_str(), 1);
	}
	~simulated_machine()
	{
		unsetenv("BASIL_SIM_MACHINE");
		unsetenv("BASIL_SIM_STATE");
		std::filesystem::remove_all(dir_);
	}
	// Forgets every reservation made.
	void reset()
	{
		for (const auto &e : std::filesystem::directory_iterator(dir_))
			std::filesystem::remove(e.path());
	}

private:
	std::string dir_;
};

const struct {
	uint32_t version;
	const char *machine;
} kMachines[] = {
	{BV_1_0, "v10.json"}, {BV_1_1, "v11.json"}, {BV_1_2, "v12.json"}, {BV_3_1, "v31.json"},
};

TEST_F(AllocationSweep, FetchesAgainstTheSimulator)
{
	for (const auto &m : kMachines)
		for (bool full : {false, true}) {
			SCOPED_TRACE(std::string(m.machine) + (full ? ", full" : ", brief"));
			simulated_machine sim(m.machine);
			basil_inventory *inv = nullptr;
			sweep_call c;
			c.call = [&] { inv = basil_fetch_inventory(basil_version(m.version), full); };
			c.judge = [&](bool failed) -> std::string {
				const bool ok = failed ? inv == nullptr : inv && inv->nodes_total > 0;
				free_inventory(inv);
				inv = nullptr;
				if (!ok)
					return failed ? "an inventory" : "no inventory";
				return failed ? last_failure_of_memory(warnings_.texts()) : "";
			};
			EXPECT_GT(sweep(c, full_sweep()), 10u);
		}
	simulated_machine sim("v31.json");
	nodespec *free_nodes = nullptr;
	sweep_call c;
	c.call = [&] { free_nodes = basil_free_batch_nodes(BV_3_1); };
	c.judge = [&](bool failed) -> std::string {
		const bool ok = failed ? free_nodes == nullptr : free_nodes != nullptr;
		free_nodespec(free_nodes);
		free_nodes = nullptr;
		return ok ? "" : "basil_free_batch_nodes";
	};
	EXPECT_GT(sweep(c, full_sweep()), 10u);
}

// The fetch's own inventory record is its first allocation: without it
// the fetch gave NULL and said nothing.
TEST_F(AllocationSweep, FetchWithoutMemoryForItsInventoryWarns)
{
	simulated_machine sim("v31.json");
	basil_inventory *inv = reinterpret_cast<basil_inventory *>(1);
	EXPECT_EQ(armed(1, [&] { inv = basil_fetch_full_inventory(BV_3_1); }), 1u);
	EXPECT_EQ(inv, nullptr);
	EXPECT_EQ(warnings_.texts(), std::vector<std::string>{"can not allocate an inventory"});
	EXPECT_TRUE(no_child_left());
}

basil_reservation *reservation_request()
{
	basil_reservation *r = new_reservation(0);
	if (!r || basil_rsvn_set_owner(r, "alice", "sweep.1", "acct") != 0 ||
	    basil_rsvn_add_param(r, new_rsvn_param(BNA_xt, 2, 1, 1, nullptr)) != 0)
		abort();
	return r;
}

int exchange(uint32_t version, uint32_t method, basil_reservation *r,
             basil_exchange *x)
{
	*x = basil_exchange{};
	x->version = version;
	x->method = method;
	x->mdata.rsvn = r;
	return basil_request(x);
}

// The failure's message, once, in reply_text; and maybe after it the
// warning that the client, whose response was no longer read, did not end
// well, which basil_request documents and which does not change the
// result.
std::string judge_warnings(const std::vector<std::string> &heard, const char *reply)
{
	if (heard.empty() || heard[0] != reply)
		return "the first warning is not the reply text";
	if (heard.size() > 2 || (heard.size() == 2 && heard[1].find(" method exited with ") ==
	                                                     std::string::npos))
		return std::to_string(heard.size()) + " warnings";
	return "";
}

// RESERVE from an empty state; CONFIRM and RELEASE of a reservation made
// unarmed before.
TEST_F(AllocationSweep, ReservationExchangesAgainstTheSimulator)
{
	for (const auto &m : kMachines)
		for (uint32_t method : {BM_reserve, BM_confirm, BM_release}) {
			SCOPED_TRACE(std::string(m.machine) + " " + basil_method_attr[method]);
			simulated_machine sim(m.machine);
			basil_reservation *r = nullptr;
			basil_exchange x{};
			int rc = 0;
			sweep_call c;
			c.setup = [&] {
				sim.reset();
				r = reservation_request();
				if (method != BM_reserve && exchange(m.version, BM_reserve, r, &x) != 0)
					abort();
				r->pagg_id = 777;
			};
			c.call = [&] { rc = exchange(m.version, method, r, &x); };
			c.judge = [&](bool failed) -> std::string {
				if (!failed)
					return rc == 0 && (method != BM_reserve || r->rsvn_id)
					       ? "" : "result " + std::to_string(rc);
				if (rc != -BE_internal)
					return "result " + std::to_string(rc) + ": " + x.reply_text;
				return judge_warnings(warnings_.texts(), x.reply_text) +
				       last_failure_of_memory(warnings_.texts());
			};
			c.teardown = [&] {
				free_reservation(r);
				r = nullptr;
			};
			c.warnings_on_failure = kJudged;
			EXPECT_GT(sweep(c, full_sweep()), 3u);
		}
}

} // namespace
