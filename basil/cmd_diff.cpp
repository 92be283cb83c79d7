// basil diff: what changed between two saved INVENTORY responses, or
// between one and the machine now.  Exit status as diff(1)'s: 0 nothing
// changed, 1 something did, 2 trouble.
#include "basil/commands.h"
#include "basil/diff.h"
#include "basil/json.h"
#include "basil/out.h"
#include "basil/watch.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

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
	watch_options watch;
};

// An event as one line of JSON.
std::string event_line(const diff_event &e, time_t at)
{
	char *text = nullptr;
	size_t len = 0;
	FILE *mem = open_memstream(&text, &len);
	if (!mem)
		throw std::bad_alloc();
	{
		out_buffer o(mem);
		json_writer j(o);
		write_event_json(j, e, at);
		j.finish();
	}
	fclose(mem);
	std::string line(text, len);
	free(text);
	return one_line_json(line);
}

// The events between one snapshot and the next, as they come: a table of
// each refresh's (its header once), CSV rows, or one JSON object a line.
bool write_live(const common_options &o, const snapshot &now,
                const std::vector<diff_event> &events, bool *header)
{
	if (events.empty())
		return true;
	out_buffer out(stdout);
	if (o.output == format::json) {
		for (const diff_event &e : events)
			out.put(event_line(e, now.timestamp));
	} else {
		write_events_table(out, events, o.output == format::csv, *header && !o.no_header);
		*header = false;
	}
	return out.flush();
}

// diff --now --watch: each snapshot against the one before (the first
// against OLD when given).  A fetch that fails is reported and skipped.
int watch_diff(common_options o, const diff_options &d)
{
	const watch_signals signals;
	snapshot last;
	bool have_last = !d.files.empty(), changed = false, header = true;
	if (have_last && !read_snapshot(o, d.files[0], &last))
		return diff_trouble;
	for (unsigned n = 0; d.watch.count == 0 || n < d.watch.count; n++) {
		const double start = now_seconds();
		snapshot now;
		if (read_snapshot(o, std::string(), &now)) {
			if (o.protocol.empty())
				o.protocol = basil_version_name[last_inventory_version()];
			const std::vector<diff_event> events =
				have_last ? diff_snapshots(last, now) : std::vector<diff_event>();
			changed = changed || !events.empty();
			if (!write_live(o, now, events, &header))
				return diff_trouble;
			last = std::move(now);
			have_last = true;
		}
		if (signals.stopped() || (d.watch.count && n + 1 == d.watch.count) ||
		    !signals.sleep_until(start + d.watch.seconds))
			break;
	}
	if (signals.stopped())
		return 128 + signals.stopped();
	return changed ? diff_changed : exit_ok;
}

int cmd_diff(const common_options &o, const diff_options &d)
{
	if (d.watch.seconds)
		return watch_diff(o, d);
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
		sub.add_option("--watch", d_.watch.seconds,
		               "with --now: compare a snapshot every SECONDS with the one before, "
		               "and print the events as they come")
			->check(CLI::Range(0.01, 86400.0));
		sub.add_option("--count", d_.watch.count, "with --watch, end after N snapshots")
			->check(CLI::Range(1u, 1000000000u));
	}
	void finish(const CLI::App &, const common_options &o) override
	{
		refuse_from(o, "diff reads its own files; --from does not apply");
		if (d_.watch.seconds && !d_.now)
			throw usage_error{"diff --watch goes with --now"};
		if (d_.watch.count && !d_.watch.seconds)
			throw usage_error{"--count goes with --watch"};
		if (!o.save.empty() && !d_.now)
			throw usage_error{"diff --save keeps the machine's response; it goes with --now"};
		const size_t want = d_.now ? 1 : 2;
		if (d_.watch.seconds ? d_.files.size() > 1 : d_.files.size() != want)
			throw usage_error{d_.now ? "diff --now takes one file, OLD"
			                         : "diff takes two files, OLD and NEW (or OLD and --now)"};
	}
	int run(const common_options &o) override { return cmd_diff(o, d_); }
};

} // namespace

const command_entry diff_entry{"diff", "what changed between two saved inventories",
                               make_command<diff_command>};

} // namespace cli
