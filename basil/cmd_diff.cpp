// basil diff: what changed between two saved INVENTORY responses, or
// between one and the machine now.  Exit status as diff(1)'s: 0 nothing
// changed, 1 something did, 2 trouble.
#include "basil/commands.h"
#include "basil/diff.h"
#include "basil/json.h"
#include "basil/out.h"

#include <CLI/CLI.hpp>

#include <ctime>

namespace cli {

constexpr int diff_changed = 1, diff_trouble = 2;

// The snapshot of a saved response (`from` not empty) or of the machine
// now; false after a message.
bool read_snapshot(const common_options &o, const std::string &from, snapshot *s)
{
	common_options c = o;
	c.from = from;
	fetched f;
	if (fetch_inventory(c, &f) != exit_ok)
		return false;
	*s = snapshot_of(f.inv, time(nullptr));
	return true;
}

void write_events(out_buffer &out, const common_options &o, const snapshot &old,
                  const snapshot &now, const std::vector<diff_event> &events)
{
	if (o.output == format::json)
		write_diff_json(out, old, now, events);
	else if (o.output == format::table && events.empty())
		return; // as diff(1): nothing to say
	else
		write_events_table(out, events, o.output == format::csv, !o.no_header);
}

namespace {

struct diff_options {
	std::vector<std::string> files;
	bool now = false;
};

int cmd_diff(const common_options &o, const diff_options &d)
{
	snapshot old, now;
	if (!read_snapshot(o, d.files[0], &old) ||
	    !read_snapshot(o, d.now ? std::string() : d.files[1], &now))
		return diff_trouble;
	const std::vector<diff_event> events = diff_snapshots(old, now);
	out_buffer out(stdout);
	write_events(out, o, old, now, events);
	if (finish_output(out) != exit_ok)
		return diff_trouble;
	return events.empty() ? exit_ok : diff_changed;
}

class diff_command final : public command {
	diff_options d_;

	void add_options(CLI::App &sub) override
	{
		sub.add_option("files", d_.files, "OLD and NEW: saved INVENTORY responses")
			->expected(0, 2);
		sub.add_flag("--now", d_.now, "compare OLD with the machine now");
	}
	void finish(const CLI::App &, const common_options &o) override
	{
		refuse_from(o, "diff reads its own files; --from does not apply");
		const size_t want = d_.now ? 1 : 2;
		if (d_.files.size() != want)
			throw usage_error{d_.now ? "diff --now takes one file, OLD"
			                         : "diff takes two files, OLD and NEW (or OLD and --now)"};
	}
	int run(const common_options &o) override { return cmd_diff(o, d_); }
};

} // namespace

const command_entry diff_entry{"diff", "what changed between two saved inventories",
                               make_command<diff_command>};

} // namespace cli
