// basil metrics: the machine in the Prometheus text exposition format
// (0.0.4), on standard output or replacing a file in one step, as a node
// exporter's textfile collector needs.
#include "basil/commands.h"
#include "basil/documents.h"
#include "basil/model.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

struct metrics_options {
	std::string output_file;
};

void metric_family(out_buffer &o, const char *name, const char *help, const char *type)
{
	o.printf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

namespace {

void family(out_buffer &o, const char *name, const char *help)
{
	metric_family(o, name, help);
}

void gauge(out_buffer &o, const char *name, const char *help, uint64_t value)
{
	family(o, name, help);
	o.printf("%s %llu\n", name, static_cast<unsigned long long>(value));
}

// A label value with the escapes of the format; other text as the table
// shows it.
void put_label_value(out_buffer &o, const char *text, size_t len)
{
	std::string clean;
	for (size_t i = 0; i < len; i++) {
		if (text[i] == '\\' || text[i] == '"')
			clean += '\\';
		clean += text[i];
	}
	o.put('"');
	put_table_text(o, clean.data(), clean.size());
	o.put('"');
}

template <size_t N>
void labelled(out_buffer &o, const char *name, const char *help, const char *label,
              const char *const (&names)[N], const uint64_t (&values)[N])
{
	family(o, name, help);
	for (size_t i = 0; i < N; i++)
		o.printf("%s{%s=\"%s\"} %llu\n", name, label, names[i],
		         static_cast<unsigned long long>(values[i]));
}

struct totals {
	uint64_t by_state[BNS_MAX] = {};
	uint64_t by_role[BNR_MAX] = {};
	uint64_t allocated = 0, cores = 0, cores_allocated = 0;
	uint64_t memory_bytes = 0, memory_allocated_bytes = 0;
	uint64_t reservations = 0, applications = 0;
};

// One walk over the records; nothing is kept but the sums.
totals add_up(const basil_inventory *inv)
{
	totals t;
	for (const basil_node *n = inv->f->node_head; n; n = n->next) {
		const node_view v = view_of(n);
		t.by_state[state_index(n->state)]++;
		t.by_role[role_index(n->role)]++;
		t.allocated += v.allocated();
		t.cores += v.cores;
		t.cores_allocated += v.cores_allocated;
		t.memory_bytes += v.memory_kb * 1024;
		t.memory_allocated_bytes += v.memory_allocated_kb * 1024;
	}
	for (const basil_rsvn *r = inv->f->rsvn_head; r; r = r->next) {
		t.reservations++;
		t.applications += static_cast<uint64_t>(rsvn_app_count(r));
	}
	return t;
}

} // namespace

void write_metrics_inventory(out_buffer &o, const fetched &f)
{
	const basil_inventory *inv = f.inv;
	const totals t = add_up(inv);
	family(o, "basil_info", "The protocol spoken and the host ALPS names (protocol 3.1).");
	o.printf("basil_info{protocol=\"%s\",mpp_host=", basil_version_name[f.version]);
	put_label_value(o, inv->mpp_host, field_len(inv->mpp_host, sizeof inv->mpp_host));
	o.put("} 1\n");
	if (inv->timestamp) {
		family(o, "basil_inventory_timestamp_seconds",
		       "Time of the inventory, seconds since the epoch.");
		o.printf("basil_inventory_timestamp_seconds %lld\n",
		         static_cast<long long>(inv->timestamp));
	}
	gauge(o, "basil_nodes_available", "Nodes that are XT, BATCH, UP and unallocated.",
	      inv->nodes_avail);
	gauge(o, "basil_nodes_batch", "Available nodes plus those with an allocation.",
	      inv->nodes_batch);
	gauge(o, "basil_nodes", "Nodes of the inventory.", inv->nodes_total);
	labelled(o, "basil_nodes_by_state", "Nodes by state.", "state", node_state_names,
	         t.by_state);
	labelled(o, "basil_nodes_by_role", "Nodes by role.", "role", node_role_names, t.by_role);
	gauge(o, "basil_nodes_allocated", "Nodes holding an allocation.", t.allocated);
	gauge(o, "basil_cores", "Processors of all nodes.", t.cores);
	gauge(o, "basil_cores_allocated", "Processors held by reservations.", t.cores_allocated);
	gauge(o, "basil_memory_bytes", "Memory of all nodes.", t.memory_bytes);
	gauge(o, "basil_memory_allocated_bytes", "Memory held by reservations.",
	      t.memory_allocated_bytes);
	gauge(o, "basil_reservations", "Reservations.", t.reservations);
	gauge(o, "basil_applications", "Launched applications.", t.applications);
}

void write_metrics_status(out_buffer &o, bool up, double seconds)
{
	gauge(o, "basil_up", "Whether the inventory was fetched (1) or not (0).", up);
	family(o, "basil_exchange_duration_seconds", "Seconds the INVENTORY exchange took.");
	o.printf("basil_exchange_duration_seconds %.6f\n", seconds);
}

namespace {

void write_document(out_buffer &o, const fetched &f, bool up)
{
	write_metrics_status(o, up, f.seconds);
	if (up)
		write_metrics_inventory(o, f);
}

// Writes the document to a temporary file beside path and renames it over
// path, so that a reader sees the old file or the new one, never a part.
int write_atomically(const std::string &path, const fetched &f, bool up)
{
	std::string tmp = path + ".tmp.XXXXXX";
	const int fd = mkstemp(&tmp[0]);
	if (fd < 0) {
		error("can not create a file beside '%s': %s", path.c_str(), strerror(errno));
		return exit_unreachable;
	}
	fchmod(fd, 0644);
	FILE *fp = fdopen(fd, "w");
	bool ok = fp != nullptr;
	if (ok) {
		out_buffer out(fp);
		write_document(out, f, up);
		ok = out.flush();
		ok = fclose(fp) == 0 && ok;
	} else {
		close(fd);
	}
	if (!ok || rename(tmp.c_str(), path.c_str()) < 0) {
		error("can not write '%s': %s", path.c_str(), strerror(errno));
		unlink(tmp.c_str());
		return exit_unreachable;
	}
	return exit_ok;
}

} // namespace

static int cmd_metrics(const common_options &o, const metrics_options &m)
{
	fetched f;
	const int rc = fetch_inventory(o, &f);
	const bool up = rc == exit_ok;
	if (!m.output_file.empty()) {
		const int wrc = write_atomically(m.output_file, f, up);
		return rc ? rc : wrc;
	}
	out_buffer out(stdout);
	write_document(out, f, up);
	const int wrc = finish_output(out);
	return rc ? rc : wrc;
}

namespace {

class metrics_command final : public command {
	metrics_options m_;

	void add_options(CLI::App &sub) override
	{
		sub.add_option("--output", m_.output_file,
		               "replace FILE in one step instead of writing standard output");
	}
	void finish(const CLI::App &, const common_options &o) override
	{
		if (o.output != format::table)
			throw usage_error{"metrics has one output form; -o does not apply"};
	}
	int run(const common_options &o) override { return cmd_metrics(o, m_); }
};

} // namespace

const command_entry metrics_entry{"metrics", "the Prometheus text format",
                                  make_command<metrics_command>};

} // namespace cli
