#include "basil/serve/page.h"

#include <algorithm>
#include <cstring>
#include <pwd.h>

namespace serve {

void put_html_text(cli::out_buffer &o, const char *text, size_t len)
{
	std::string clean;
	{
		cli::out_buffer c(&clean);
		cli::put_table_text(c, text, len);
	}
	for (char ch : clean) {
		switch (ch) {
		case '&': o.put("&amp;"); break;
		case '<': o.put("&lt;"); break;
		case '>': o.put("&gt;"); break;
		case '"': o.put("&quot;"); break;
		case '\'': o.put("&#39;"); break;
		default: o.put(ch);
		}
	}
}

std::string utc_text(time_t t)
{
	std::string text;
	return cli::iso_utc(t, &text) ? text : std::to_string(static_cast<long long>(t));
}

namespace {

void put_html(cli::out_buffer &o, const std::string &text)
{
	put_html_text(o, text.data(), text.size());
}

template <size_t N>
void put_field(cli::out_buffer &o, const char (&field)[N])
{
	put_html_text(o, field, cli::field_len(field, N));
}

std::string lower(const char *name)
{
	std::string s(name);
	std::transform(s.begin(), s.end(), s.begin(),
	               [](unsigned char c) { return static_cast<char>(tolower(c)); });
	return s;
}

// The colour class of a reservation: its place among the reservations,
// over ten colours.
std::string rsvn_class(const cli::machine_view &mv, uint32_t id)
{
	const auto it = std::lower_bound(
		mv.rsvns.begin(), mv.rsvns.end(), id,
		[](const cli::rsvn_view &r, uint32_t v) { return r.rsvn->rsvn_id < v; });
	return "r" + std::to_string((it - mv.rsvns.begin()) % 10);
}

// The node's line, as `basil nodes -l` shows it.
void put_node_line(cli::out_buffer &o, const cli::node_view &v)
{
	const basil_node *n = v.node;
	o.printf("%u ", n->node_id);
	put_field(o, n->name);
	o.printf(" %s %s %s, cores %u (%u allocated), memory %llu MB (%llu allocated)",
	         cli::state_name(n->state), cli::role_name(n->role), cli::arch_name(n->arch),
	         v.cores, v.cores_allocated,
	         static_cast<unsigned long long>(v.memory_kb / 1024),
	         static_cast<unsigned long long>(v.memory_allocated_kb / 1024));
	for (size_t i = 0; i < v.rsvn_ids.size(); i++)
		o.printf("%s%u", i ? "," : ", reservations ", v.rsvn_ids[i]);
}

void put_cell(cli::out_buffer &o, const cli::machine_view &mv, const cli::node_view &v)
{
	o.printf("<span class=\"c s-%s", lower(cli::state_name(v.node->state)).c_str());
	if (v.allocated())
		o.put(" a " + (v.rsvn_ids.empty() ? std::string("r-") : rsvn_class(mv, v.rsvn_ids[0])));
	o.printf("\" data-node=\"%u\" title=\"", v.node->node_id);
	put_node_line(o, v);
	o.put("\"></span>");
}

void put_legend(cli::out_buffer &o)
{
	o.put("<ul class=\"legend\">");
	for (const char *name : node_state_names) {
		if (strcmp(name, "UNDEFINED") == 0)
			continue;
		o.printf("<li><span class=\"c s-%s\"></span>%s</li>", lower(name).c_str(), name);
	}
	o.put("<li><span class=\"c s-up a r0\"></span><span class=\"c s-up a r1\"></span>"
	      "<span class=\"c s-up a r2\"></span>allocated (a colour per reservation)</li></ul>");
}

void put_map(cli::out_buffer &o, const snapshot &s)
{
	const std::vector<const basil_node *> nodes = cli::nodes_by_id(s.f.inv);
	o.printf("<section id=\"map\"><h2>Nodes (%zu)</h2>", nodes.size());
	put_legend(o);
	o.put("<div class=\"cells\" id=\"cells\">");
	for (const basil_node *n : nodes)
		put_cell(o, s.mv, cli::view_of(n));
	o.put("</div><p id=\"selected\" class=\"selected\" aria-live=\"polite\">"
	      "Hover over or select a node to see its line.</p></section>");
}

std::string login_of(uint32_t uid)
{
	std::lock_guard<std::mutex> lock(database_mutex());
	const passwd *pw = getpwuid(uid);
	return pw ? pw->pw_name : std::to_string(uid);
}

void put_app(cli::out_buffer &o, const basil_application *a)
{
	o.printf("<li>apid %llu, user ", static_cast<unsigned long long>(a->apid));
	put_html(o, login_of(a->user_id));
	o.printf(", launched %s:", utc_text(a->timestamp).c_str());
	for (const basil_command *c : cli::app_commands(a)) {
		o.put(" <code>");
		put_field(o, c->cmd);
		o.printf("</code> (width %u, nppn %u, depth %u)", c->width, c->nppn, c->depth);
	}
	o.put("</li>");
}

void put_rsvn_row(cli::out_buffer &o, const cli::machine_view &mv, const cli::rsvn_view &v)
{
	const basil_rsvn *r = v.rsvn;
	o.printf("<tr><td><span class=\"c s-up a %s\"></span>%u</td><td>",
	         rsvn_class(mv, r->rsvn_id).c_str(), r->rsvn_id);
	put_field(o, r->user_name);
	o.put("</td><td>");
	put_field(o, r->account_name);
	o.put("</td><td>");
	put_field(o, r->batch_id);
	o.printf("</td><td>%u</td><td>", v.node_count);
	put_html(o, cli::range_text(v.nodes.head));
	o.put("</td><td>");
	if (!v.launched.empty()) {
		o.put("<ul>");
		for (const basil_application *a : v.launched)
			put_app(o, a);
		o.put("</ul>");
	}
	o.put("</td></tr>");
}

void put_reservations(cli::out_buffer &o, const snapshot &s)
{
	o.printf("<section id=\"reservations\"><h2>Reservations (%zu)</h2>", s.mv.rsvns.size());
	o.put("<table><thead><tr><th>Id</th><th>User</th><th>Account</th><th>Batch id</th>"
	      "<th>Nodes</th><th>Node list</th><th>Applications</th></tr></thead><tbody>");
	for (const cli::rsvn_view &v : s.mv.rsvns)
		put_rsvn_row(o, s.mv, v);
	o.put("</tbody></table></section>");
}

void put_summary(cli::out_buffer &o, const snapshot &s)
{
	std::string text;
	{
		cli::out_buffer t(&text);
		cli::common_options table_form;
		cli::write_summary(t, table_form, s.f);
	}
	o.put("<section id=\"summary\"><pre class=\"summary\">");
	// Each line as text; the line feeds stay.
	size_t start = 0;
	while (start < text.size()) {
		const size_t end = std::min(text.find('\n', start), text.size());
		put_html_text(o, text.data() + start, end - start);
		o.put('\n');
		start = end + 1;
	}
	o.printf("</pre><p class=\"counts\">nodes <b id=\"count-nodes\">%zu</b>, "
	         "reservations <b id=\"count-reservations\">%zu</b>, applications "
	         "<b id=\"count-applications\">%u</b></p></section>",
	         s.node_count, s.mv.rsvns.size(), s.mv.launched_apps);
}

void put_banner(cli::out_buffer &o, const fetch_record &rec, double now)
{
	if (!rec.snap) {
		o.put("<p id=\"banner\" class=\"banner stale\">No inventory fetched yet");
	} else {
		const double age = std::max(0.0, now - rec.snap->taken_mono);
		o.printf("<p id=\"banner\" class=\"banner %s\" data-age=\"%.0f\">Snapshot of %s, "
		         "<span id=\"age\">%.0f</span> s old",
		         rec.last_ok ? "fresh" : "stale", age, utc_text(rec.snap->taken).c_str(),
		         age);
	}
	if (!rec.last_ok && !rec.last_error.empty()) {
		o.put("; the last fetch failed: ");
		put_html(o, rec.last_error);
	}
	o.put("</p>");
}

} // namespace

std::string render_page_main(const snapshot &s)
{
	std::string page;
	cli::out_buffer o(&page);
	o.put("<main id=\"main\">");
	put_summary(o, s);
	put_map(o, s);
	put_reservations(o, s);
	o.put("</main>");
	o.flush();
	return page;
}

std::string render_page(const fetch_record &rec, double now, unsigned interval)
{
	std::string page;
	cli::out_buffer o(&page);
	o.put("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
	      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
	      "<title>basil: ");
	if (rec.snap)
		put_field(o, rec.snap->f.inv->mpp_host);
	o.printf(" status</title><link rel=\"stylesheet\" href=\"/static/basil.css\">"
	         "<script src=\"/static/basil.js\" defer></script></head>\n"
	         "<body data-interval=\"%u\"><header><h1>basil</h1>", interval);
	put_banner(o, rec, now);
	o.put("</header>\n");
	if (rec.snap)
		o.put(rec.snap->page);
	else
		o.put("<main id=\"main\"></main>");
	o.put("\n</body></html>\n");
	o.flush();
	return page;
}

} // namespace serve
