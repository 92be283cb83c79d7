#include "tool/report.h"

#include "common/utf8.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <err.h>
#include <grp.h>
#include <pwd.h>

namespace basil {

time_t report_clock() noexcept
{
	static time_t now;
	if (now == 0)
		now = time(nullptr);
	return now;
}

const char *format_time(time_t t) noexcept
{
	static char text[256];

	struct tm tm;
	if (!localtime_r(&t, &tm))
		err(1, "failed to decode timestamp %u", static_cast<unsigned>(t));
	// The day is the local calendar day, as the time is printed in local
	// time.
	const time_t now = report_clock();
	struct tm today;
	const bool same_day = localtime_r(&now, &today) &&
	                      tm.tm_year == today.tm_year &&
	                      tm.tm_yday == today.tm_yday;
	const char *format = same_day ? "%_I:%M %P" : "%a, %_I:%M %P";
	if (strftime(text, sizeof text, format, &tm) == 0)
		text[0] = '\0';
	return text;
}

namespace {

// The names of the ids met so far in this run, so that each id costs the
// databases one question: a report names the same few users on thousands
// of lines, and an id without an entry costs dozens of system calls each
// time it is asked about.  A null name records that there is no entry.
struct name_cache {
	std::mutex lock;
	std::unordered_map<uint32_t, std::unique_ptr<char[]>> names;
};

std::unique_ptr<char[]> copy_name(const char *name)
{
	if (!name)
		return nullptr;
	const size_t size = strlen(name) + 1;
	std::unique_ptr<char[]> copy(new char[size]);
	memcpy(copy.get(), name, size);
	return copy;
}

// The cached name of id, asking lookup (which returns the name or NULL)
// the first time; decimal when there is no entry.  Without memory for the
// cache, the database is asked every time, as it was before.
template <class Lookup>
const char *cached_name(name_cache &cache, uint32_t id, const char *decimal,
                        Lookup lookup) noexcept
{
	try {
		std::lock_guard<std::mutex> hold(cache.lock);
		auto found = cache.names.find(id);
		if (found == cache.names.end())
			found = cache.names.emplace(id, copy_name(lookup(id))).first;
		return found->second ? found->second.get() : decimal;
	} catch (...) {
		const char *name = lookup(id);
		return name ? name : decimal;
	}
}

// Never destroyed: an exit handler may still print a name.
name_cache &user_names()
{
	static name_cache *cache = new name_cache;
	return *cache;
}

name_cache &group_names()
{
	static name_cache *cache = new name_cache;
	return *cache;
}

} // namespace

const char *uid_to_name(uint32_t uid) noexcept
{
	static char decimal[64];
	snprintf(decimal, sizeof decimal, "%u", uid);
	return cached_name(user_names(), uid, decimal, [](uint32_t id) -> const char * {
		const passwd *pw = getpwuid(id);
		return pw ? pw->pw_name : nullptr;
	});
}

const char *gid_to_name(uint32_t gid) noexcept
{
	static char decimal[64];
	snprintf(decimal, sizeof decimal, "%u", gid);
	return cached_name(group_names(), gid, decimal, [](uint32_t id) -> const char * {
		const group *gr = getgrgid(id);
		return gr ? gr->gr_name : nullptr;
	});
}

namespace {

// A text field of N characters as the terminal gets it.
template <std::size_t N> struct shown {
	explicit shown(const char (&field)[N]) noexcept
	{
		terminal_text(text, field, N);
	}
	char text[N + 1];
};

// The printf field width that pads text to width characters: columns stay
// aligned when a name holds characters of several bytes, and an ASCII text
// gets the width unchanged.
int columns(const char *text, int width) noexcept
{
	return width + static_cast<int>(strlen(text) - utf8_characters(text));
}

template <std::size_t N>
const char *name_or_unknown(const char *const (&names)[N],
                            uint32_t value) noexcept
{
	return value < N ? names[value] : "UNKNOWN";
}

// The application ALPS lists for the reservation itself.
const basil_application *placeholder_of(const basil_rsvn *r) noexcept
{
	for (const basil_application *app = r->app_head; app; app = app->next)
		if (app->timestamp == 0)
			return app;
	return nullptr;
}

// A reservation whose placeholder or its command is missing still gets its
// line, with 0 and "-" standing for what the response did not say.
void print_rsvn_line(FILE *fp, basil_version version, const basil_rsvn *r)
{
	static const basil_command no_command = {};
	const basil_application *app = placeholder_of(r);
	const basil_command *cmd =
		app && app->cmd_head ? app->cmd_head : &no_command;

	const shown batch(r->batch_id);
	const shown user(r->user_name);
	const char *group = app ? gid_to_name(app->group_id) : "-";
	fprintf(fp, "%6u %8llu batch:%-*s %-*s %*s  %4u %2u %2u  %uMB %s",
	        r->rsvn_id, app ? static_cast<unsigned long long>(app->apid) : 0ULL,
	        columns(batch.text, 7), batch.text, columns(user.text, 8), user.text,
	        columns(group, 8), group,
	        cmd->width, cmd->nppn, cmd->depth, cmd->memory,
	        format_time(r->timestamp));
	if (version > BV_1_2)
		fprintf(fp, ", mode %s, gpc %s",
		        name_or_unknown(rsvn_mode_names, r->rsvn_mode),
		        name_or_unknown(gpc_mode_names, r->gpc_mode));
	fputc('\n', fp);
}

void print_command(FILE *fp, const basil_command *cmd) noexcept
{
	fprintf(fp, " %4u %2u %2u  %uMB", cmd->width, cmd->nppn, cmd->depth,
	        cmd->memory);
}

// One command: its fields, the time, then the command name.  Several: each
// command's fields and name, then the time.  None: just the time.
void print_app_line(FILE *fp, const basil_application *app)
{
	const char *user = uid_to_name(app->user_id);
	const int user_width = columns(user, 8);
	const char *group = gid_to_name(app->group_id);
	fprintf(fp, "%-6s %8llu               %-*s %*s ", " ",
	        static_cast<unsigned long long>(app->apid), user_width, user,
	        columns(group, 8), group);
	const basil_command *first = app->cmd_head;
	if (first && !first->next) {
		print_command(fp, first);
		fprintf(fp, " %s, %s\n", format_time(app->timestamp),
		        shown(first->cmd).text);
		return;
	}
	for (const basil_command *cmd = first; cmd; cmd = cmd->next) {
		print_command(fp, cmd);
		fprintf(fp, " %s", shown(cmd->cmd).text);
	}
	fprintf(fp, "%s%s\n", first ? ", " : "", format_time(app->timestamp));
}

} // namespace

void print_report(FILE *fp, basil_version version,
                  const basil_inventory *inv) noexcept
{
	if (inv->mpp_host[0])
		fprintf(fp, "%s host '%s', ", inv->xe_system ? "XE" : "XT",
		        shown(inv->mpp_host).text);
	// Below protocol 3.1 the inventory carries no time of its own: the
	// clock reading the report compares against stands in for it.
	const time_t when = inv->timestamp ? inv->timestamp : report_clock();
	fprintf(fp, "BASIL %s, %s, avail/batch/total: %u/%u/%u\n",
	        basil_version_name[version], format_time(when),
	        inv->nodes_avail, inv->nodes_batch, inv->nodes_total);

	const basil_rsvn *head = inv->f ? inv->f->rsvn_head : nullptr;
	if (!head)
		return;
	fputs("\n ResId     ApId From          User        Group   PEs  N  d  "
	      "Memory Time\n", fp);
	for (const basil_rsvn *r = head; r; r = r->next) {
		print_rsvn_line(fp, version, r);
		for (const basil_application *app = r->app_head; app; app = app->next)
			if (app->timestamp != 0)
				print_app_line(fp, app);
	}
}

} // namespace basil
