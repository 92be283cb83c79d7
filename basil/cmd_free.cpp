// basil free: the free batch nodes, for job scripts.
#include "basil/commands.h"
#include "basil/documents.h"
#include "basil/json.h"

#include <CLI/CLI.hpp>

namespace cli {

namespace {

// The nodes basil_free_batch_nodes gives, from the inventory at hand.
// Nodes come in the reverse of document order, normally descending ids, so
// each lands at the head of the list.
nodespec_holder free_batch_nodes(const basil_inventory *inv, bool *failed)
{
	nodespec_holder list;
	*failed = false;
	for (const basil_node *n = inv->f->node_head; n; n = n->next)
		if (n->state == BNS_up && n->role == BNR_batch && !node_has_allocation(n) &&
		    ns_add_node(&list.head, n->node_id) < 0)
			*failed = true;
	return list;
}

} // namespace

bool write_free(out_buffer &out, const common_options &o, const free_options &fo,
                const fetched &f)
{
	bool failed;
	const nodespec_holder list = free_batch_nodes(f.inv, &failed);
	if (failed)
		return false;
	const int count = ns_count(list.head);
	if (o.output == format::json) {
		json_writer j(out);
		j.begin_object();
		j.member("protocol", basil_version_name[f.version]);
		j.member("count", count);
		j.nodelist_members("nodes", list.head, "nodelist", "nid_list");
		j.end_object();
		j.finish();
	} else if (o.output == format::csv) {
		if (!o.no_header)
			out.put("count,nodelist\n");
		out.printf("%d,", count);
		const std::string text = range_text(list.head);
		put_csv_field(out, text.data(), text.size());
		out.put('\n');
	} else if (fo.count) {
		out.printf("%d\n", count);
	} else {
		out.put(fo.nid ? nid_text(list.head) : range_text(list.head));
		out.put('\n');
	}
	return true;
}

static int cmd_free(const common_options &o, const free_options &fo)
{
	fetched f;
	if (int rc = fetch_inventory(o, &f))
		return rc;
	out_buffer out(stdout);
	if (!write_free(out, o, fo, f)) {
		error("out of memory");
		return exit_unreachable;
	}
	return finish_output(out);
}

namespace {

class free_command final : public command {
	free_options f_;

	void add_options(CLI::App &sub) override
	{
		sub.add_flag("--nid", f_.nid, "in the nid form");
		sub.add_flag("--count", f_.count, "only their number");
	}
	int run(const common_options &o) override { return cmd_free(o, f_); }
};

} // namespace

const command_entry free_entry{"free", "the free batch nodes as one line",
                               make_command<free_command>};

} // namespace cli
