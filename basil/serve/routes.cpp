#include "basil/serve/routes.h"
#include "basil/serve/page.h"
#include "basil/serve/target.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace serve {

const std::string *reply::header(std::string_view name) const noexcept
{
	for (const auto &h : headers)
		if (h.first.size() == name.size() &&
		    strncasecmp(h.first.data(), name.data(), name.size()) == 0)
			return &h.second;
	return nullptr;
}

std::string http_date(time_t t)
{
	struct tm tm;
	char text[64];
	gmtime_r(&t, &tm);
	strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
	return text;
}

namespace {

constexpr const char *json_type = "application/json";
constexpr const char *text_type = "text/plain; charset=utf-8";
constexpr const char *metrics_type = "text/plain; version=0.0.4; charset=utf-8";

struct context {
	const request &req;
	const target &tgt;
	const fetch_record &rec;
	const service_settings &settings;
	double now_mono;
	time_t now;
};

reply text_reply(unsigned status, const char *type, std::string body)
{
	reply r;
	r.status = status;
	r.headers.emplace_back("Content-Type", type);
	r.own = std::move(body);
	return r;
}

reply json_error(unsigned status, const std::string &why)
{
	std::string body;
	{
		cli::out_buffer o(&body);
		o.put("{\"error\": ");
		cli::put_json_string(o, why.data(), why.size());
		o.printf(", \"status\": %u}\n", status);
	}
	return text_reply(status, json_type, std::move(body));
}

double age_of(const context &c)
{
	return c.rec.snap ? std::max(0.0, c.now_mono - c.rec.snap->taken_mono) : 0.0;
}

// Fresh: the last fetch succeeded, within three intervals.
bool fresh(const context &c)
{
	return c.rec.last_ok && c.rec.snap && age_of(c) <= 3.0 * c.settings.interval;
}

// The snapshot's time and age; the documents themselves stay as the
// schemas have them.
void add_snapshot_headers(const context &c, reply *r)
{
	if (!c.rec.snap)
		return;
	r->headers.emplace_back("Last-Modified", http_date(c.rec.snap->taken));
	r->headers.emplace_back("Age", std::to_string(static_cast<long long>(age_of(c))));
	r->headers.emplace_back("X-Basil-Snapshot-Time", utc_text(c.rec.snap->taken));
	r->headers.emplace_back("X-Basil-Stale", fresh(c) ? "false" : "true");
}

reply document(const context &c, const std::string snapshot::*member)
{
	reply r;
	r.headers.emplace_back("Content-Type", json_type);
	r.keep = c.rec.snap;
	r.shared = &(*c.rec.snap.*member);
	add_snapshot_headers(c, &r);
	return r;
}

template <class Write>
reply rendered_document(const context &c, Write write)
{
	reply r = text_reply(200, json_type, "");
	{
		cli::out_buffer o(&r.own);
		write(o);
	}
	add_snapshot_headers(c, &r);
	return r;
}

// A JSON document of the snapshot: rendered once with it when the request
// has no filter, else read from the query (400 for a bad value) and written
// for this request.
template <class Options, class Filter, class Write>
reply filtered_document(const context &c, const std::string snapshot::*whole, Filter filter,
                        Write write)
{
	if (c.tgt.params.empty())
		return document(c, whole);
	Options opts;
	std::string why;
	const bool ok = filter(c.tgt.params, &opts, &why);
	cli::nodespec_holder hold(opts.nodes);
	if (!ok)
		return json_error(400, why);
	cli::common_options json;
	json.output = cli::format::json;
	const snapshot &s = *c.rec.snap;
	return rendered_document(c, [&](cli::out_buffer &o) { write(o, json, opts, s); });
}

reply nodes_document(const context &c)
{
	return filtered_document<cli::nodes_options>(
		c, &snapshot::nodes_json, nodes_filter,
		[](cli::out_buffer &o, const cli::common_options &json, const cli::nodes_options &n,
	           const snapshot &s) { cli::write_nodes(o, json, n, s.f); });
}

reply reservations_document(const context &c)
{
	return filtered_document<cli::reservations_options>(
		c, &snapshot::reservations_json, reservations_filter,
		[](cli::out_buffer &o, const cli::common_options &json,
	           const cli::reservations_options &r, const snapshot &s) {
			std::lock_guard<std::mutex> lock(database_mutex());
			cli::write_reservations(o, json, r, s.f, s.mv);
		});
}

reply map_json(const context &c)
{
	if (c.tgt.params.empty())
		return document(c, &snapshot::map_json);
	cli::map_selection sel;
	std::string why;
	cli::nodespec_holder hold;
	if (!map_filter(c.tgt.params, &sel, &hold, &why))
		return json_error(400, why);
	reply r = text_reply(200, json_type, map_document(*c.rec.snap, sel));
	add_snapshot_headers(c, &r);
	return r;
}

reply api(const context &c, const std::string snapshot::*member)
{
	if (!c.rec.snap) {
		reply r = json_error(503, "no inventory fetched yet");
		r.headers.emplace_back("Retry-After", std::to_string(c.settings.interval));
		return r;
	}
	if (member == &snapshot::nodes_json)
		return nodes_document(c);
	if (member == &snapshot::reservations_json)
		return reservations_document(c);
	if (member == &snapshot::map_json)
		return map_json(c);
	return document(c, member);
}

reply metrics(const context &c)
{
	reply r = text_reply(200, metrics_type, "");
	cli::out_buffer o(&r.own);
	cli::write_metrics_status(o, c.rec.last_ok, c.rec.last_seconds);
	if (c.rec.snap) {
		cli::metric_family(o, "basil_snapshot_age_seconds",
		                   "Seconds since the inventory served was fetched.");
		o.printf("basil_snapshot_age_seconds %.3f\n", age_of(c));
		cli::metric_family(o, "basil_snapshot_timestamp_seconds",
		                   "When the inventory served was fetched, seconds since the epoch.");
		o.printf("basil_snapshot_timestamp_seconds %lld\n",
		         static_cast<long long>(c.rec.snap->taken));
	}
	cli::metric_family(o, "basil_fetches_total", "Fetches of the inventory since start.",
	                   "counter");
	o.printf("basil_fetches_total %llu\n", static_cast<unsigned long long>(c.rec.fetches));
	cli::metric_family(o, "basil_fetch_failures_total",
	                   "Fetches of the inventory that failed since start.", "counter");
	o.printf("basil_fetch_failures_total %llu\n",
	         static_cast<unsigned long long>(c.rec.failures));
	if (c.rec.snap)
		o.put(c.rec.snap->metrics);
	o.flush();
	add_snapshot_headers(c, &r);
	return r;
}

reply healthz(const context &c)
{
	char line[160];
	if (fresh(c)) {
		snprintf(line, sizeof line, "ok: fetched %.0f s ago\n", age_of(c));
		return text_reply(200, text_type, line);
	}
	std::string body = !c.rec.snap ? "failing: no inventory fetched yet"
	                               : c.rec.last_ok ? "stale: no fetch has ended since"
	                                               : "failing: the last fetch failed";
	if (c.rec.snap) {
		snprintf(line, sizeof line, "; the snapshot is %.0f s old", age_of(c));
		body += line;
	}
	if (!c.rec.last_error.empty()) {
		std::string clean;
		{
			cli::out_buffer o(&clean);
			cli::put_table_text(o, c.rec.last_error.data(), c.rec.last_error.size());
		}
		body += ": " + clean;
	}
	reply r = text_reply(503, text_type, body + "\n");
	add_snapshot_headers(c, &r);
	return r;
}

reply page(const context &c)
{
	reply r = text_reply(200, "text/html; charset=utf-8",
	                     render_page(c.rec, c.now_mono, c.settings.interval));
	add_snapshot_headers(c, &r);
	return r;
}

reply asset(const char *type, std::string_view text)
{
	return text_reply(200, type, std::string(text));
}

struct route_entry {
	const char *path;
	reply (*answer)(const context &);
	bool filters = false; // takes query parameters
};

const route_entry routes[] = {
	{"/", page},
	{"/static/basil.js",
	 [](const context &) { return asset("text/javascript; charset=utf-8", page_script()); }},
	{"/static/basil.css",
	 [](const context &) { return asset("text/css; charset=utf-8", page_style()); }},
	{"/metrics", metrics},
	{"/healthz", healthz},
	{"/api/v1/summary", [](const context &c) { return api(c, &snapshot::summary_json); }},
	{"/api/v1/nodes", [](const context &c) { return api(c, &snapshot::nodes_json); }, true},
	{"/api/v1/reservations",
	 [](const context &c) { return api(c, &snapshot::reservations_json); }, true},
	{"/api/v1/free", [](const context &c) { return api(c, &snapshot::free_json); }},
	{"/api/v1/map", [](const context &c) { return api(c, &snapshot::map_json); }, true},
};

// What every reply carries: no sniffing, no framing, only the page's own
// script and style, nothing cached as if it were fresh.
void add_common_headers(reply *r)
{
	r->headers.emplace_back("X-Content-Type-Options", "nosniff");
	r->headers.emplace_back("Content-Security-Policy",
	                        "default-src 'none'; script-src 'self'; style-src 'self'; "
	                        "connect-src 'self'; img-src 'self'; base-uri 'none'; "
	                        "form-action 'none'; frame-ancestors 'none'");
	r->headers.emplace_back("X-Frame-Options", "DENY");
	r->headers.emplace_back("Referrer-Policy", "no-referrer");
	r->headers.emplace_back("Cache-Control", "no-cache");
}

reply answer(const request &req, const target &tgt, const fetch_record &rec,
             const service_settings &settings, double now_mono, time_t now)
{
	const route_entry *hit = std::find_if(std::begin(routes), std::end(routes),
	                                      [&](const route_entry &e) { return tgt.path == e.path; });
	if (hit == std::end(routes))
		return json_error(404, "no such path");
	if (req.method != "GET" && req.method != "HEAD") {
		reply r = json_error(405, "only GET and HEAD are answered");
		r.headers.emplace_back("Allow", "GET, HEAD");
		return r;
	}
	if (req.has_body)
		return json_error(413, "a request body is refused");
	if (!hit->filters && !tgt.params.empty())
		return json_error(400, "unknown parameter '" + tgt.params[0].name + "'");
	return hit->answer(context{req, tgt, rec, settings, now_mono, now});
}

} // namespace

const char *const service_paths[] = {"/", "/static/basil.js", "/static/basil.css",
                                     "/metrics", "/healthz", "/api/v1/summary",
                                     "/api/v1/nodes", "/api/v1/reservations",
                                     "/api/v1/free", "/api/v1/map", nullptr};

reply route(const request &req, const fetch_record &rec, const service_settings &settings,
            double now_mono, time_t now)
{
	reply r;
	try {
		target tgt;
		std::string why;
		r = parse_target(req.target, &tgt, &why)
		        ? answer(req, tgt, rec, settings, now_mono, now)
		        : json_error(400, why);
	} catch (const std::bad_alloc &) {
		r = reply();
		r.status = 503;
		r.headers.emplace_back("Content-Type", text_type);
		r.own = "out of memory\n";
	}
	add_common_headers(&r);
	return r;
}

} // namespace serve
