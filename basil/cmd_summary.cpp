// basil summary: the status line and the machine's counts.
#include "basil/commands.h"
#include "basil/documents.h"
#include "basil/json.h"
#include "basil/model.h"

#include <CLI/CLI.hpp>

#include <array>
#include <cctype>
#include <string>

namespace cli {

namespace {

// Reduces one inventory to totals and writes them as a table, JSON or CSV. Running the command
// fetches the inventory, then write_summary counts it once and hands the same totals to the writer
// for the chosen format, so the three forms agree. The two arrays are indexed by state and role,
// in step with node_state_names and node_role_names, and the writers pair a name with its total by
// index alone.
struct counts {
	std::array<uint32_t, BNS_MAX> by_state{};
	std::array<uint32_t, BNR_MAX> by_role{};
	uint32_t allocated = 0;
	uint32_t free = 0; // UP BATCH nodes without allocation, of any architecture
	uint32_t reservations = 0;
	uint32_t applications = 0;
};

// Walks the node list and the reservation list once each. A node adds at most 1 to `allocated`,
// however many reservations hold it.
counts count(const basil_inventory *inv)
{
	counts c;
	for (const basil_node *n = inv->f->node_head; n; n = n->next) {
		// operator[] does not check its index, so state_index and role_index must give values
		// below BNS_MAX and BNR_MAX.
		c.by_state[state_index(n->state)]++;
		c.by_role[role_index(n->role)]++;
		const bool allocated = node_has_allocation(n);
		c.allocated += allocated;
		// The condition adds 0 or 1. An UP BATCH node without an allocation adds 1 to `free`; one
		// with an allocation adds 1 to `allocated` instead; a node in another state or role never
		// counts as free.
		c.free += n->state == BNS_up && n->role == BNR_batch && !allocated;
	}
	for (const basil_rsvn *r = inv->f->rsvn_head; r; r = r->next) {
		c.reservations++;
		c.applications += static_cast<uint32_t>(rsvn_app_count(r));
	}
	return c;
}

std::string lower(const char *name)
{
	std::string s(name);
	// tolower is undefined for negative values other than EOF, and plain char may be signed, hence
	// the cast through unsigned char.
	for (char &ch : s)
		ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
	return s;
}

// "XE" or "XT" where the inventory names its host (protocol 3.1), else
// nullptr, as the status line shows it.
const char *system_type(const basil_inventory *inv) noexcept
{
	// Either sign is enough: with xe_system set and an empty host name the answer is still "XE".
	if (field_len(inv->mpp_host, sizeof inv->mpp_host) == 0 && !inv->xe_system)
		return nullptr;
	return inv->xe_system ? "XE" : "XT";
}

// The names from `first` to `last` are always shown, the others only when
// some node has them.
template <size_t N>
void put_counts(out_buffer &o, const char *title, const char *const (&names)[N],
                const std::array<uint32_t, N> &values, size_t first_shown,
                size_t last_shown)
{
	o.put(title);
	bool first = true;
	for (size_t i = 0; i < N; i++) {
		// With first_shown 1 and last_shown 3, a zero at index 2 is printed, while a zero at index
		// 0 or 4 is skipped.
		if ((i < first_shown || i > last_shown) && values[i] == 0)
			continue;
		o.put(first ? " " : ", ");
		first = false;
		o.put(names[i]);
		o.put(' ');
		o.put_u64(values[i]);
	}
	o.put('\n');
}

void write_table(out_buffer &o, const fetched &f, const counts &c)
{
	const basil_inventory *inv = f.inv;
	// With no system type the whole host part is left out, and the line starts at "BASIL".
	if (const char *type = system_type(inv)) {
		o.printf("%s host '", type);
		put_table_text(o, inv->mpp_host, field_len(inv->mpp_host, sizeof inv->mpp_host));
		o.put("', ");
	}
	o.printf("BASIL %s, ", basil_version_name[f.version]);
	// A zero timestamp means the inventory carries no time, so the field and its comma are dropped
	// together.
	if (inv->timestamp)
		o.printf("%s, ", local_minutes(inv->timestamp).c_str());
	o.printf("avail/batch/total: %u/%u/%u\n", inv->nodes_avail, inv->nodes_batch,
	         inv->nodes_total);
	// The enumeration values serve directly as positions in the name tables, so the order of the
	// enumerators decides which names are always shown.
	put_counts(o, "states:", node_state_names, c.by_state, BNS_up, BNS_unknown);
	put_counts(o, "roles:", node_role_names, c.by_role, BNR_interactive, BNR_batch);
	o.printf("allocated nodes: %u, free batch nodes: %u, reservations: %u, applications: %u\n",
	         c.allocated, c.free, c.reservations, c.applications);
}

// N is deduced from both arrays, so a name table and totals of different lengths do not compile.
// Unlike put_counts this writes zeros too, which keeps the set of keys the same for every machine.
template <size_t N>
void put_json_counts(json_writer &j, const char *name, const char *const (&names)[N],
                     const std::array<uint32_t, N> &values)
{
	j.key(name);
	j.begin_object();
	for (size_t i = 0; i < N; i++)
		j.member(lower(names[i]).c_str(), values[i]);
	j.end_object();
}

void write_json(out_buffer &o, const fetched &f, const counts &c)
{
	const basil_inventory *inv = f.inv;
	json_writer j(o);
	j.begin_object();
	j.member("protocol", basil_version_name[f.version]);
	j.member("system", system_type(inv));
	j.field("mpp_host", inv->mpp_host, sizeof inv->mpp_host, true);
	j.time_members("timestamp", inv->timestamp, true);
	j.member("nodes_avail", inv->nodes_avail);
	j.member("nodes_batch", inv->nodes_batch);
	j.member("nodes_total", inv->nodes_total);
	put_json_counts(j, "nodes_by_state", node_state_names, c.by_state);
	put_json_counts(j, "nodes_by_role", node_role_names, c.by_role);
	j.member("nodes_allocated", c.allocated);
	j.member("nodes_free", c.free);
	j.member("reservations", c.reservations);
	j.member("applications", c.applications);
	j.end_object();
	j.finish();
}

// Header and row are built separately and must keep the same order: eight fixed columns, one for
// each state, one for each role, then four totals. A column added to one needs its match in the
// other.
void write_csv(out_buffer &o, const common_options &opt, const fetched &f, const counts &c)
{
	const basil_inventory *inv = f.inv;
	if (!opt.no_header) {
		o.put("protocol,system,mpp_host,timestamp,timestamp_epoch,nodes_avail,"
		      "nodes_batch,nodes_total");
		for (const char *name : node_state_names)
			o.put(",state_" + lower(name));
		for (const char *name : node_role_names)
			o.put(",role_" + lower(name));
		o.put(",nodes_allocated,nodes_free,reservations,applications\n");
	}
	// printf must not get a null pointer for %s, so a missing system type becomes an empty field.
	const char *type = system_type(inv);
	o.printf("%s,%s,", basil_version_name[f.version], type ? type : "");
	put_csv_field(o, inv->mpp_host, field_len(inv->mpp_host, sizeof inv->mpp_host));
	std::string iso;
	o.put(',');
	// The commas are written whatever happens, so a missing time leaves two empty fields and the
	// later columns stay in place. If only iso_utc fails, the epoch is still given.
	if (inv->timestamp && iso_utc(inv->timestamp, &iso))
		o.put(iso);
	o.put(',');
	if (inv->timestamp)
		o.put_u64(epoch_of(inv->timestamp));
	o.printf(",%u,%u,%u", inv->nodes_avail, inv->nodes_batch, inv->nodes_total);
	for (uint32_t v : c.by_state)
		o.printf(",%u", v);
	for (uint32_t v : c.by_role)
		o.printf(",%u", v);
	o.printf(",%u,%u,%u,%u\n", c.allocated, c.free, c.reservations, c.applications);
}

} // namespace

void write_summary(out_buffer &out, const common_options &o, const fetched &f)
{
	const counts c = count(f.inv);
	switch (o.output) {
	case format::table: write_table(out, f, c); break;
	case format::json: write_json(out, f, c); break;
	case format::csv: write_csv(out, o, f, c); break;
	}
}

static int cmd_summary(const common_options &o)
{
	fetched f;
	// A failed fetch returns its status before the output buffer exists, so no partial document is
	// written.
	if (int rc = fetch_inventory(o, &f))
		return rc;
	out_buffer out(stdout);
	write_summary(out, o, f);
	return finish_output(out);
}

namespace {

class summary_command final : public command {
	void add_options(CLI::App &) override {}
	int run(const common_options &o) override { return cmd_summary(o); }
};

} // namespace

const command_entry summary_entry{"summary",
                                  "the status line and the counts by state and role",
                                  make_command<summary_command>};

} // namespace cli
