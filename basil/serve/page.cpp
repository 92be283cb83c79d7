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

// The map's entry of a reservation, nullptr when it has none.
const cli::map_rsvn *map_rsvn_of(const cli::map_layout &map, uint32_t id)
{
	const auto it = std::lower_bound(
		map.rsvns.begin(), map.rsvns.end(), id,
		[](const cli::map_rsvn &r, uint32_t v) { return r.rsvn->rsvn_id < v; });
	return it != map.rsvns.end() && it->rsvn->rsvn_id == id ? &*it : nullptr;
}

// The classes of a cell of the kind given: its colour over ten for a
// reservation's letter, and a state's own.
std::string kind_class(cli::cell_kind kind, uint32_t index)
{
	switch (kind) {
	case cli::cell_kind::free_batch: return "f";
	case cli::cell_kind::interactive: return "i";
	case cli::cell_kind::reserved: return "a r" + std::to_string(index % 10);
	case cli::cell_kind::shared: return "a sh";
	case cli::cell_kind::orphan: return "a r-";
	case cli::cell_kind::other_role: return "o";
	case cli::cell_kind::state: return "s-" + lower(cli::state_name(index));
	case cli::cell_kind::unselected: return "u";
	case cli::cell_kind::gap: break;
	}
	return "g";
}

void put_mark(cli::out_buffer &o, cli::cell_kind kind, uint32_t index, char mark)
{
	o.put("<span class=\"c " + kind_class(kind, index) + "\">");
	put_html_text(o, &mark, 1);
	o.put("</span>");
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

// The map's cells with their nodes' lines, found by id.
class map_writer {
public:
	map_writer(cli::out_buffer &o, const snapshot &s)
		: o_(o), map_(s.map), nodes_(cli::nodes_by_id(s.f.inv))
	{
	}
	void write()
	{
		o_.put("<div class=\"map\" id=\"cells\">");
		for (uint32_t r = 0; r < map_.rows; r++)
			cabinet_row(&map_.cabinets[size_t{r} * map_.columns]);
		if (!map_.id_rows.empty())
			id_rows();
		o_.put("</div>");
	}

private:
	void cell(const cli::map_cell &c)
	{
		const basil_node *n = node(c.node_id);
		if (!n) {
			o_.put("<span class=\"g\"></span>");
			return;
		}
		o_.printf("<span class=\"c %s\" data-node=\"%u\" title=\"",
		          kind_class(c.kind, c.index).c_str(), n->node_id);
		put_node_line(o_, cli::view_of(n));
		o_.put("\">");
		put_html_text(o_, &c.mark, 1);
		o_.put("</span>");
	}
	const basil_node *node(int64_t id) const
	{
		if (id < 0)
			return nullptr;
		const auto it = std::lower_bound(
			nodes_.begin(), nodes_.end(), id,
			[](const basil_node *n, int64_t v) { return int64_t{n->node_id} < v; });
		return it != nodes_.end() && (*it)->node_id == id ? *it : nullptr;
	}
	// Chassis from the top, each node's line of slots, as basil map draws.
	void cabinet(const cli::map_cabinet &cab)
	{
		o_.printf("<div class=\"cab\"><div class=\"cabname\">c%u-%u</div>", cab.column, cab.row);
		for (uint32_t ch = map_.chassis; ch-- > 0;) {
			o_.printf("<div class=\"chassis\" data-chassis=\"%u\">", ch);
			for (uint32_t n = map_.nodes_per_slot; n-- > 0;) {
				o_.put("<div class=\"l\">");
				for (uint32_t s = 0; s < map_.slots; s++)
					cell(map_.cell(cab, ch, s, n));
				o_.put("</div>");
			}
			o_.put("</div>");
		}
		o_.put("</div>");
	}
	// A place in a row of cabinets without one, as wide as a cabinet.
	void blank_cabinet()
	{
		o_.put("<div class=\"cab blank\"><div class=\"cabname\">&nbsp;</div><div class=\"l\">");
		for (uint32_t s = 0; s < map_.slots; s++)
			o_.put("<span class=\"g\"></span>");
		o_.put("</div></div>");
	}
	void cabinet_row(const cli::map_cabinet *row)
	{
		if (std::none_of(row, row + map_.columns,
		                 [](const cli::map_cabinet &c) { return c.present; }))
			return;
		o_.put("<div class=\"cabrow\">");
		for (uint32_t c = 0; c < map_.columns; c++) {
			if (row[c].present)
				cabinet(row[c]);
			else
				blank_cabinet();
		}
		o_.put("</div>");
	}
	void id_rows()
	{
		if (!map_.cabinets.empty())
			o_.put("<p class=\"byid\">by node id:</p>");
		o_.put("<div class=\"idrows\">");
		for (const cli::id_row &r : map_.id_rows) {
			o_.printf("<div class=\"l\"><span class=\"lab\">%u</span>", r.first_id);
			size_t end = r.cells.size();
			while (end > 0 && r.cells[end - 1].node_id < 0)
				end--;
			for (size_t i = 0; i < end; i++)
				cell(r.cells[i]);
			o_.put("</div>");
		}
		o_.put("</div>");
	}

	cli::out_buffer &o_;
	const cli::map_layout &map_;
	const std::vector<const basil_node *> nodes_;
};

// The marks that appear, with what they mean and how many cells show them.
void put_legend(cli::out_buffer &o, const cli::map_layout &map)
{
	o.put("<ul class=\"legend\" id=\"legend\">");
	for (const cli::legend_entry &e : map.legend) {
		o.put("<li>");
		put_mark(o, e.kind, e.index, e.mark);
		o.printf("<b>%u</b> ", e.count);
		put_html(o, cli::legend_meaning(map, e));
		o.put("</li>");
	}
	o.put("</ul>");
	if (map.letters_reused)
		o.put("<p class=\"note\">letters are reused in order past 52 reservations</p>");
}

void put_map(cli::out_buffer &o, const snapshot &s)
{
	o.printf("<section id=\"map\"><h2>Nodes (%zu)</h2>", s.node_count);
	map_writer(o, s).write();
	put_legend(o, s.map);
	o.put("<p id=\"selected\" class=\"selected\" aria-live=\"polite\">"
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

void put_rsvn_row(cli::out_buffer &o, const cli::map_layout &map, const cli::rsvn_view &v)
{
	const basil_rsvn *r = v.rsvn;
	o.put("<tr><td>");
	const cli::map_rsvn *m = map_rsvn_of(map, r->rsvn_id);
	if (m && m->letter)
		put_mark(o, cli::cell_kind::reserved, static_cast<uint32_t>(m - map.rsvns.data()),
		         m->letter);
	o.printf("%u</td><td>", r->rsvn_id);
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
		put_rsvn_row(o, s.map, v);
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
