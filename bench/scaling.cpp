// The scaling section: what each path that takes many ids, nodes or
// reservations costs per item at 1,000, 10,000 and 100,000 of them, in
// ascending, descending and random order; the report's cost per line; and
// the long-token case of the parser.
#include "bench/bench.h"

#include "common/diag.h"
#include "parser/parser.h"
#include "tool/report.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expat.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace basil {
namespace bench {

namespace {

const size_t kSizes[] = {1000, 10000, 100000};
enum class order { ascending, descending, random };
const order kOrders[] = {order::ascending, order::descending, order::random};
const char *const kOrderNames[] = {"ascending", "descending", "random"};

// 0 .. n-1 in the order; a fixed seed, so that every run shuffles alike.
std::vector<uint32_t> positions(size_t n, order o)
{
	std::vector<uint32_t> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = static_cast<uint32_t>(i);
	if (o == order::descending)
		std::reverse(v.begin(), v.end());
	if (o == order::random) {
		uint64_t seed = 0x9e3779b97f4a7c15ull;
		for (size_t i = n - 1; i > 0; i--) {
			seed = seed * 6364136223846793005ull + 1442695040888963407ull;
			std::swap(v[i], v[(seed >> 33) % (i + 1)]);
		}
	}
	return v;
}

// One measurement: prepare builds the input (not timed), run is timed and
// gives back what cleanup (not timed) releases.  Repeated until about
// 300,000 items have passed, at least once; the median of the rounds' CPU
// time per item, in nanoseconds.
struct trial {
	std::function<void()> prepare;
	std::function<void()> run;
	std::function<void()> cleanup;
};

double per_item_ns(size_t n, int rounds, const trial &t)
{
	const size_t reps = std::max<size_t>(1, 300000 / n);
	std::vector<double> per_round;
	for (int r = 0; r < rounds; r++) {
		double spent = 0;
		for (size_t i = 0; i < reps; i++) {
			t.prepare();
			const double start = cpu_seconds();
			t.run();
			spent += cpu_seconds() - start;
			t.cleanup();
		}
		per_round.push_back(spent * 1e9 / static_cast<double>(n * reps));
	}
	return median(per_round);
}

// A path measured at every size and order.
struct path {
	const char *key; // for --scaling-case
	const char *name;
	const char *unit;
	std::function<trial(size_t n, order o)> make;
};

// --- node range lists ----------------------------------------------------

struct list_free {
	void operator()(nodespec *head) const noexcept { free_nodespec(head); }
};

std::string singles_text(size_t n, order o)
{
	std::string text;
	for (uint32_t p : positions(n, o))
		text += std::to_string(2 * p) + ",";
	return text;
}

trial parse_trial(size_t n, order o)
{
	auto text = std::make_shared<std::string>(singles_text(n, o));
	auto out = std::make_shared<nodespec *>(nullptr);
	return {[] {}, [=] { *out = ns_parse(text->c_str()); },
	        [=] {
		        if (ns_count(*out) != static_cast<int>(n))
			        fatal("ns_parse lost ids");
		        free_nodespec(*out);
	        }};
}

trial parse_argv_trial(size_t n, order o)
{
	auto texts = std::make_shared<std::vector<std::string>>();
	for (uint32_t p : positions(n, o))
		texts->push_back(std::to_string(2 * p));
	auto argv = std::make_shared<std::vector<char *>>();
	for (std::string &t : *texts)
		argv->push_back(&t[0]);
	auto out = std::make_shared<nodespec *>(nullptr);
	return {[] {},
	        [=] {
		        (void)texts; // argv points into them
		        *out = ns_parse_argv(static_cast<int>(n), argv->data());
	        },
	        [=] {
		        if (ns_count(*out) != static_cast<int>(n))
			        fatal("ns_parse_argv lost ids: %d of %zu", ns_count(*out), n);
		        free_nodespec(*out);
	        }};
}

// Ranges 4k and 4k + 2 as two lists; the second linked in the order.
trial mergelists_trial(size_t n, order o)
{
	auto first = std::make_shared<nodespec *>(nullptr);
	auto second = std::make_shared<nodespec *>(nullptr);
	auto ids = std::make_shared<std::vector<uint32_t>>(positions(n / 2, o));
	return {[=] {
		        nodespec **link = first.get();
		        for (size_t i = 0; i < n / 2; i++) {
			        *link = ns_alloc_range(4 * i, 4 * i);
			        link = &(*link)->next;
		        }
		        link = second.get();
		        for (uint32_t p : *ids) {
			        *link = ns_alloc_range(4 * p + 2, 4 * p + 2);
			        link = &(*link)->next;
		        }
	        },
	        [=] { ns_mergelists(first.get(), *second); },
	        [=] {
		        if (ns_count(*first) != static_cast<int>(n / 2 * 2))
			        fatal("ns_mergelists lost ids");
		        free_nodespec(*first);
		        *first = *second = nullptr;
	        }};
}

// --- inventories built by hand --------------------------------------------

template <typename T> T *record()
{
	auto *r = static_cast<T *>(calloc(1, sizeof(T)));
	if (!r)
		fatal("can not allocate a record");
	return r;
}

struct inventory_free {
	void operator()(basil_inventory *inv) const noexcept { free_inventory(inv); }
};
using inventory_ptr = std::shared_ptr<basil_inventory>;

inventory_ptr full_inventory()
{
	basil_inventory *inv = new_inventory(true);
	if (!inv)
		fatal("can not allocate an inventory");
	return inventory_ptr(inv, inventory_free());
}

// An UP batch node of this id, linked at *link, which moves on to its next.
basil_node *add_batch_node(basil_node **&link, uint32_t id)
{
	basil_node *node = *link = record<basil_node>();
	link = &node->next;
	node->node_id = id;
	node->state = BNS_up;
	node->role = BNR_batch;
	node->arch = BNA_xt;
	return node;
}

// The free batch nodes of the inventory, which must be `expected` in all.
trial free_nodes_of(inventory_ptr inv, int expected, const char *lost)
{
	auto out = std::make_shared<nodespec *>(nullptr);
	return {[] {}, [=] { basil_inventory_free_nodes(inv.get(), out.get()); },
	        [=] {
		        if (ns_count(*out) != expected)
			        fatal("%s", lost);
		        free_nodespec(*out);
	        }};
}

// Nodes 0 .. n-1 listed in the order; every other one holds a processor
// of a reservation.
trial free_nodes_trial(size_t n, order o)
{
	inventory_ptr inv = full_inventory();
	basil_node **link = &inv->f->node_head;
	for (uint32_t p : positions(n, o)) {
		basil_node *node = add_batch_node(link, p);
		node->seg_head = record<basil_segment>();
		node->seg_head->proc_head = record<basil_processor>();
		if (p % 2) {
			node->seg_head->proc_head->allocation = record<basil_proc_alloc>();
			node->seg_head->proc_head->allocation->rsvn_id = 1;
		}
	}
	return free_nodes_of(inv, static_cast<int>((n + 1) / 2), "the free node list lost nodes");
}

// basil free's path: nodes with the sparse ids 0, 3, 6 ... listed in the
// order (descending, the list of a response whose ids ascend; ascending,
// one whose ids descend), all free, so that every id is a range of its own.
trial free_sparse_trial(size_t n, order o)
{
	inventory_ptr inv = full_inventory();
	basil_node **link = &inv->f->node_head;
	for (uint32_t p : positions(n, o))
		add_batch_node(link, 3 * p);
	return free_nodes_of(inv, static_cast<int>(n), "the sparse free node list lost nodes");
}

// basil nodes -l's figures of one node whose one memory record holds n
// allocations, of reservations 1 .. n in the order (each id once: the
// most there is to sort).
trial node_figures_trial(size_t n, order o)
{
	inventory_ptr inv = full_inventory();
	basil_node *node = inv->f->node_head = record<basil_node>();
	node->seg_head = record<basil_segment>();
	basil_memory *mem = node->seg_head->mem_head = record<basil_memory>();
	mem->page_size_kb = 4;
	mem->page_count = static_cast<uint32_t>(n);
	basil_mem_alloc **link = &mem->alloc_head;
	for (uint32_t p : positions(n, o)) {
		basil_mem_alloc *a = *link = record<basil_mem_alloc>();
		link = &a->next;
		a->rsvn_id = p + 1;
		a->page_count = 1;
	}
	auto out = std::make_shared<basil_node_figures>();
	return {[] {},
	        [=] {
		        (void)inv; // owns the node
		        if (basil_get_node_figures(node, out.get()) < 0)
			        fatal("can not allocate the node's figures");
	        },
	        [=] {
		        if (out->rsvn_count != n)
			        fatal("the node's figures lost reservations");
		        basil_release_node_figures(out.get());
	        }};
}

// Reservations 1 .. n, pushed in the order, each with its placeholder and
// `launched` applications of one command.
inventory_ptr rsvn_inventory(size_t n, order o, int launched, uint32_t id_base)
{
	inventory_ptr inv = full_inventory();
	for (uint32_t p : positions(n, o)) {
		auto *r = record<basil_rsvn>();
		r->rsvn_id = p + 1;
		r->next = inv->f->rsvn_head;
		inv->f->rsvn_head = r;
		strcpy(r->user_name, "user");
		strcpy(r->batch_id, "1234");
		for (int a = 0; a <= launched; a++) {
			auto *app = record<basil_application>();
			app->apid = 100000ull * (p + 1) + static_cast<unsigned>(a);
			app->user_id = id_base + (p * 11 + static_cast<unsigned>(a)) % 1000;
			app->group_id = app->user_id;
			app->timestamp = a == launched ? 0 : 1700000000 + a;
			app->cmd_head = record<basil_command>();
			strcpy(app->cmd_head->cmd, a == launched ? "BASIL" : "a.out");
			app->cmd_head->width = 16;
			app->next = r->app_head;
			r->app_head = app;
		}
	}
	return inv;
}

// Looks every reservation up, in the order of the ids; the index is
// dropped first, so that its building is paid for every time.
trial apids_trial(size_t n, order o)
{
	inventory_ptr inv = rsvn_inventory(n, order::ascending, 2, 0);
	auto ids = std::make_shared<std::vector<uint32_t>>(positions(n, o));
	auto sum = std::make_shared<uint64_t>(0);
	return {[] {},
	        [=] {
		        basil_inventory_changed(inv.get());
		        for (uint32_t p : *ids) {
			        uint64_t *apids = basil_rsvn_apids(inv.get(), p + 1);
			        *sum += apids ? apids[0] : 0;
			        free(apids);
		        }
	        },
	        [] {}};
}

trial app_count_trial(size_t n, order o)
{
	inventory_ptr inv = rsvn_inventory(n, order::ascending, 2, 0);
	auto ids = std::make_shared<std::vector<uint32_t>>(positions(n, o));
	auto sum = std::make_shared<uint64_t>(0);
	return {[] {},
	        [=] {
		        basil_inventory_changed(inv.get());
		        for (uint32_t p : *ids)
			        *sum += static_cast<uint64_t>(basil_rsvn_app_count(inv.get(), p + 1)) +
			                basil_get_rsvn_apid(inv.get(), p + 1);
	        },
	        [] {}};
}

// One node whose n processors belong to n reservations, in the order.
trial node_rsvn_trial(size_t n, order o)
{
	inventory_ptr inv = full_inventory();
	basil_node *node = inv->f->node_head = record<basil_node>();
	node->seg_head = record<basil_segment>();
	basil_processor **link = &node->seg_head->proc_head;
	for (uint32_t p : positions(n, o)) {
		basil_processor *proc = *link = record<basil_processor>();
		link = &proc->next;
		proc->allocation = record<basil_proc_alloc>();
		proc->allocation->rsvn_id = p + 1;
	}
	auto out = std::make_shared<basil_rsvn_list *>(nullptr);
	return {[] {},
	        [=] {
		        (void)inv; // owns the node
		        *out = node_rsvn_list(node);
	        },
	        [=] {
		        size_t count = 0;
		        for (const basil_rsvn_list *r = *out; r; r = r->next)
			        count++;
		        if (count != n)
			        fatal("node_rsvn_list lost reservations");
		        free_rsvns(*out);
	        }};
}

// --- the RESERVE response ---------------------------------------------------

// A descriptor holding the text, read from its start by each parse.
struct memory_file {
	explicit memory_file(const std::string &text)
	{
		fd = memfd_create("basil-bench", MFD_CLOEXEC);
		if (fd < 0 || write(fd, text.data(), text.size()) !=
		                      static_cast<ssize_t>(text.size()))
			fatal("can not write a memory file: %s", strerror(errno));
	}
	~memory_file() { close(fd); }
	// A new descriptor at the start, for parse_basil to read and close.
	int reopen() const
	{
		if (lseek(fd, 0, SEEK_SET) < 0)
			fatal("lseek: %s", strerror(errno));
		const int copy = dup(fd);
		if (copy < 0)
			fatal("dup: %s", strerror(errno));
		return copy;
	}
	int fd;
};

// Nodes 2k, so that no two touch, named in the order.
std::string reserve_response(size_t n, order o)
{
	std::string doc = "<?xml version=\"1.0\"?>\n<BasilResponse protocol=\"1.1\">\n"
	                  " <ResponseData status=\"SUCCESS\" method=\"RESERVE\">\n"
	                  "  <Reserved reservation_id=\"7\">\n   <ReservedNodeArray>\n";
	for (uint32_t p : positions(n, o))
		doc += "    <ReservedNode node_id=\"" + std::to_string(2 * p) + "\"/>\n";
	return doc + "   </ReservedNodeArray>\n  </Reserved>\n </ResponseData>\n"
	             "</BasilResponse>\n";
}

trial reserve_trial(size_t n, order o)
{
	auto file = std::make_shared<memory_file>(reserve_response(n, o));
	auto rsvn = std::make_shared<basil_reservation *>(nullptr);
	return {[=] { *rsvn = new_reservation(7); },
	        [=] {
		        basil_exchange x;
		        memset(&x, 0, sizeof x);
		        x.version = BV_3_1;
		        x.method = BM_reserve;
		        x.mdata.rsvn = *rsvn;
		        if (parse_basil(&x, file->reopen()) < 0)
			        fatal("the RESERVE response does not parse: %s", x.reply_text);
	        },
	        [=] {
		        if (ns_count((*rsvn)->rsvd_nodes) != static_cast<int>(n))
			        fatal("the RESERVE response lost nodes");
		        free_reservation(*rsvn);
	        }};
}

const path kPaths[] = {
	{"parse", "ns_parse, singles", "id", parse_trial},
	{"parse_argv", "ns_parse_argv, one id per text", "text", parse_argv_trial},
	{"mergelists", "ns_mergelists, interleaved", "range", mergelists_trial},
	{"free_nodes", "free batch nodes, every other busy", "node", free_nodes_trial},
	{"reserve", "RESERVE response, alternating nodes", "node", reserve_trial},
	{"apids", "basil_rsvn_apids, every reservation", "rsvn", apids_trial},
	{"app_count", "app_count + get_rsvn_apid, every rsvn", "rsvn", app_count_trial},
	{"node_rsvn", "node_rsvn_list, one node", "alloc", node_rsvn_trial},
	{"free_sparse", "basil free: sparse free ids", "node", free_sparse_trial},
	{"node_figures", "nodes -l: figures of one node", "alloc", node_figures_trial},
};

void print_paths(int rounds)
{
	printf("\nscaling: CPU ns per item (median of %d rounds), and the ratio of the "
	       "100,000 figure to the 1,000 one\n", rounds);
	printf("  %-40s %-10s %10s %10s %10s %8s\n", "path", "order", "1,000", "10,000",
	       "100,000", "ratio");
	for (const path &p : kPaths) {
		for (order o : kOrders) {
			double ns[3];
			for (int s = 0; s < 3; s++)
				ns[s] = per_item_ns(kSizes[s], rounds, p.make(kSizes[s], o));
			printf("  %-40s %-10s %10.1f %10.1f %10.1f %8.2f\n",
			       (std::string(p.name) + " /" + p.unit).c_str(),
			       kOrderNames[static_cast<int>(o)], ns[0], ns[1], ns[2], ns[2] / ns[0]);
			fflush(stdout);
		}
	}
}

// --- the report -------------------------------------------------------------

// Ids from here up are in no user or group database.
constexpr uint32_t kAbsentIds = 3000000000u;

// Seconds of the report of n reservations with 10 applications each, whose
// ids come from 1,000 distinct ones: absent from the databases (new ones
// every call, as a fresh run would meet them) or all root's.
double report_seconds(size_t n, bool absent, int rounds)
{
	static uint32_t fresh = kAbsentIds;
	std::vector<double> times;
	FILE *null = fopen("/dev/null", "w");
	if (!null)
		fatal("can not open /dev/null: %s", strerror(errno));
	for (int r = 0; r < rounds; r++) {
		inventory_ptr inv = rsvn_inventory(n, order::ascending, 10, 0);
		if (absent) {
			for (basil_rsvn *rv = inv->f->rsvn_head; rv; rv = rv->next)
				for (basil_application *a = rv->app_head; a; a = a->next)
					a->user_id = a->group_id = fresh + a->user_id;
			fresh += 1000;
		} else {
			for (basil_rsvn *rv = inv->f->rsvn_head; rv; rv = rv->next)
				for (basil_application *a = rv->app_head; a; a = a->next)
					a->user_id = a->group_id = 0;
		}
		const double start = now_seconds();
		print_report(null, BV_3_1, inv.get());
		fflush(null);
		times.push_back(now_seconds() - start);
	}
	fclose(null);
	return median(times);
}

void print_report_costs(int rounds)
{
	printf("\nscaling: the report, 10 applications per reservation, ids from 1,000 "
	       "absent from the user database (median of %d rounds)\n", rounds);
	printf("  %-12s %12s %14s %14s %8s\n", "lines", "absent ms", "absent us/line",
	       "root us/line", "x root");
	double first = 0;
	for (size_t rsvns : {size_t{100}, size_t{1000}, size_t{10000}}) {
		const size_t lines = rsvns * 11;
		const double absent = report_seconds(rsvns, true, rounds);
		const double root = report_seconds(rsvns, false, rounds);
		const double per_line = absent * 1e6 / static_cast<double>(lines);
		if (first == 0)
			first = per_line;
		printf("  %-12zu %12.2f %14.3f %14.3f %8.3f\n", lines, absent * 1e3, per_line,
		       root * 1e6 / static_cast<double>(lines), absent / root);
	}
}

// --- the long token ---------------------------------------------------------

// A 1.0 inventory of `nodes` ordinary nodes, the first with a name of
// name_len characters (ordinary when 0).
std::string inventory_text(size_t nodes, size_t name_len)
{
	std::string doc = "<?xml version=\"1.0\"?>\n<BasilResponse protocol=\"1.0\">\n"
	                  " <ResponseData status=\"SUCCESS\" method=\"QUERY\">\n"
	                  "  <Inventory>\n   <NodeArray>\n";
	for (size_t i = 0; i < nodes; i++) {
		const std::string name =
			i == 0 && name_len ? std::string(name_len, 'x') : "nid" + std::to_string(i);
		doc += "    <Node node_id=\"" + std::to_string(i) + "\" name=\"" + name +
		       "\" architecture=\"XT\" role=\"BATCH\" state=\"UP\"/>\n";
	}
	return doc + "   </NodeArray>\n  </Inventory>\n </ResponseData>\n"
	             "</BasilResponse>\n";
}

// CPU ns per byte of feeding the text to the library's callbacks one byte
// per XML_Parse call, as reads of one byte each would.
double one_byte_reads_ns(const std::string &doc, int rounds)
{
	std::vector<double> times;
	for (int r = 0; r < rounds; r++) {
		basil_inventory *inv = new_inventory(true);
		basil_exchange x;
		memset(&x, 0, sizeof x);
		x.version = BV_1_0;
		x.method = BM_inventory;
		x.mdata.inv = inv;
		basil_parse_context ud{};
		ud.bp = &x;
		XML_Parser parser = XML_ParserCreate(nullptr);
		if (!parser || !inv)
			fatal("can not allocate memory for parser");
		basil_register_callbacks(parser, &ud);
		const double start = cpu_seconds();
		for (size_t i = 0; i < doc.size(); i++)
			if (XML_Parse(parser, &doc[i], 1, 0) != XML_STATUS_OK)
				fatal("the long-token document does not parse");
		if (XML_Parse(parser, nullptr, 0, 1) != XML_STATUS_OK || ud.error)
			fatal("the long-token document does not parse");
		times.push_back((cpu_seconds() - start) * 1e9 / static_cast<double>(doc.size()));
		XML_ParserFree(parser);
		free_inventory(inv);
	}
	return median(times);
}

void print_long_token(int rounds)
{
	printf("\nlong token: CPU ns per byte, the document fed in 1-byte reads "
	       "(Expat %s)\n", XML_ExpatVersion());
	const std::string normal = inventory_text(600, 0);
	const double base = one_byte_reads_ns(normal, rounds);
	printf("  %-44s %9zu bytes %8.2f ns/byte\n", "normal inventory (600 nodes)",
	       normal.size(), base);
	for (size_t len : {size_t{16384}, size_t{65536}}) {
		const std::string doc = inventory_text(1, len);
		const double ns = one_byte_reads_ns(doc, rounds);
		printf("  %-44s %9zu bytes %8.2f ns/byte  x normal %.2f\n",
		       ("one attribute value of " + std::to_string(len / 1024) + " KiB").c_str(),
		       doc.size(), ns, ns / base);
	}
}

// The report of n reservations (11 lines each) whose ids are absent from
// the databases, or root's.
trial report_trial(size_t n, bool absent)
{
	inventory_ptr inv = rsvn_inventory(n, order::ascending, 10, absent ? kAbsentIds : 0);
	if (!absent)
		for (basil_rsvn *rv = inv->f->rsvn_head; rv; rv = rv->next)
			for (basil_application *a = rv->app_head; a; a = a->next)
				a->user_id = a->group_id = 0;
	return {[] {},
	        [=] {
		        FILE *null = fopen("/dev/null", "w");
		        if (!null)
			        fatal("can not open /dev/null: %s", strerror(errno));
		        print_report(null, BV_3_1, inv.get());
		        fclose(null);
	        },
	        [] {}};
}

// Kept out of line so that callgrind's --toggle-collect can name it.
__attribute__((noinline)) void measured_scaling(const trial &t)
{
	t.run();
}

} // namespace

int run_scaling_case(const std::string &key, const std::string &order_name, size_t n)
{
	int o = 0;
	while (o < 3 && order_name != kOrderNames[o])
		o++;
	if (o == 3)
		fatal("unknown order '%s' (ascending, descending or random)", order_name.c_str());
	trial t;
	if (key == "report_absent" || key == "report_root") {
		t = report_trial(n, key == "report_absent");
	} else if (key == "long_token" || key == "normal_document") {
		const std::string doc =
			key == "long_token" ? inventory_text(1, n) : inventory_text(600, 0);
		printf("bytes=%zu\n", doc.size());
		t = {[] {}, [doc] { one_byte_reads_ns(doc, 1); }, [] {}};
	} else {
		const path *p = nullptr;
		for (const path &each : kPaths)
			if (key == each.key)
				p = &each;
		if (!p)
			fatal("unknown scaling case '%s'", key.c_str());
		t = p->make(n, static_cast<order>(o));
	}
	t.prepare();
	const double start = cpu_seconds();
	measured_scaling(t);
	const double spent = cpu_seconds() - start;
	t.cleanup();
	printf("cpu_seconds=%.6f\n", spent);
	return 0;
}

void run_scaling(int rounds)
{
	print_paths(rounds);
	print_report_costs(rounds);
	print_long_token(rounds);
	fflush(stdout);
}

} // namespace bench
} // namespace basil
