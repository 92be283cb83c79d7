// Runs one library operation against the client and checks that the
// exchange left nothing behind: the same descriptors open as before it, and
// no child process (waitpid(-1, WNOHANG) fails with ECHILD).
//
//   exchange_check OPERATION
//
// OPERATION: engine, probe, full, brief, free_nodes, order, reserve,
// reserve_large (a request of more than the pipe's 64 KiB), confirm,
// release.  Prints what the operation gave, then "nothing left behind" and
// ends with status 0; a leftover descriptor or child ends it with status 3.
#include "basil.h"
#include "support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::set<int> open_descriptors()
{
	try {
		return basil_test::open_fds();
	} catch (const std::exception &e) {
		fprintf(stderr, "%s\n", e.what());
		exit(2);
	}
}

void report_inventory(basil_inventory *inv)
{
	if (!inv) {
		printf("no inventory\n");
		return;
	}
	printf("inventory: %u/%u/%u nodes, %u node records\n", inv->nodes_avail,
	       inv->nodes_batch, inv->nodes_total, basil_node_count(inv));
	free_inventory(inv);
}

// A reservation request for RESERVE with `params` parameters, each with a
// node list, so that many make a long request.
basil_reservation *request(uint32_t rsvn_id, unsigned params)
{
	basil_reservation *r = new_reservation(rsvn_id);
	if (!r)
		exit(2);
	snprintf(r->user_name, sizeof r->user_name, "tester");
	r->pagg_id = 4242;
	for (unsigned i = 0; i < params; i++) {
		auto *p = static_cast<basil_rsvn_param *>(calloc(1, sizeof(basil_rsvn_param)));
		if (!p)
			exit(2);
		p->arch = BNA_xt;
		p->width = 1;
		p->depth = 1;
		p->nppn = 1;
		p->nodes = strdup("1-4,7,9-12");
		p->next = r->params;
		r->params = p;
	}
	return r;
}

int exchange(uint32_t method, basil_reservation *r)
{
	basil_exchange x{};
	x.version = BV_3_1;
	x.method = method;
	x.mdata.rsvn = r;
	const int rc = basil_request(&x);
	printf("result %d, rsvn_id %u, reply '%.*s'\n", rc, r->rsvn_id,
	       static_cast<int>(sizeof x.reply_text), x.reply_text);
	free_reservation(r);
	return rc;
}

const std::map<std::string, std::function<void()>> operations = {
	{"engine", [] {
		 char buf[64];
		 const char *v = basil_query_engine_version(buf, sizeof buf);
		 printf("engine version %s\n", v ? v : "(none)");
	 }},
	{"probe", [] { printf("version %s\n", basil_version_name[basil_probe_version()]); }},
	{"full", [] { report_inventory(basil_fetch_full_inventory(basil_probe_version())); }},
	{"brief", [] { report_inventory(basil_fetch_brief_inventory(BV_3_1)); }},
	{"free_nodes", [] {
		 nodespec *ns = basil_free_batch_nodes(BV_3_1);
		 printf("%d free batch nodes\n", ns_count(ns));
		 free_nodespec(ns);
	 }},
	{"order", [] { printf("order '%s'\n", basil_order_clause()); }},
	{"reserve", [] { exchange(BM_reserve, request(0, 1)); }},
	{"reserve_large", [] { exchange(BM_reserve, request(0, 2000)); }},
	{"confirm", [] { exchange(BM_confirm, request(42, 0)); }},
	{"release", [] { exchange(BM_release, request(42, 0)); }},
};

} // namespace

int main(int argc, char **argv)
{
	const auto op = argc == 2 ? operations.find(argv[1]) : operations.end();
	if (op == operations.end()) {
		fprintf(stderr, "usage: exchange_check OPERATION\n");
		return 2;
	}
	const std::set<int> before = open_descriptors();
	op->second();
	fflush(stdout);
	const std::set<int> after = open_descriptors();

	int status = 0;
	for (int fd : after)
		if (!before.count(fd)) {
			printf("descriptor %d left open\n", fd);
			status = 3;
		}
	for (int fd : before)
		if (!after.count(fd)) {
			printf("descriptor %d closed\n", fd);
			status = 3;
		}
	int wstatus;
	const pid_t child = waitpid(-1, &wstatus, WNOHANG);
	if (child != -1 || errno != ECHILD) {
		printf("child process left: waitpid gives %d (%s)\n", static_cast<int>(child),
		       child < 0 ? strerror(errno) : "running or unreaped");
		status = 3;
	}
	if (status == 0)
		printf("nothing left behind\n");
	return status;
}
