// basil free: the free batch nodes, for job scripts.
#include "basil/commands.h"
#include "basil/documents.h"
#include "basil/json.h"

#include <CLI/CLI.hpp>

namespace cli {

// Only one form is written: JSON first, then csv, and the table form last. --count matters only in
// that last case, because the other two carry the count anyway. False is returned before anything
// is put in the buffer.
bool write_free(out_buffer &out, const common_options &o, const free_options &fo,
                const fetched &f)
{
	nodespec_holder list;
	const int count = basil_inventory_free_nodes(f.inv, &list.head);
	if (count < 0)
		return false; // the library said why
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
			out.put("count,nodelist,nid_list\n");
		out.printf("%d,", count);
		// A node list such as 12-15,20 has commas of its own, so both texts go through the field
		// writer; put raw, they would split into extra columns.
		const std::string text = range_text(list.head), nids = nid_text(list.head);
		put_csv_field(out, text.data(), text.size());
		out.put(',');
		put_csv_field(out, nids.data(), nids.size());
		out.put('\n');
	} else if (fo.count) {
		out.printf("%d\n", count);
	} else {
		// --nid chooses the form only here; json and csv give both forms whatever it says.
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
	// Made after the fetch, whose nonzero status is handed back as it came.
	out_buffer out(stdout);
	if (!write_free(out, o, fo, f))
		return exit_unreachable;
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
