/*
 * Builds a snapshot from a fetched inventory and keeps the record of which one is served.
 * make_snapshot fills the object completely before anyone else can see it, so readers need no lock
 * on its contents. end_fetch publishes it under the mutex and hands back the one it replaced, for
 * retired_snapshots to hold until its readers are gone.
 */
#include "basil/serve/snapshot.h"
#include "basil/serve/page.h"
#include "basil/json.h"

#include <algorithm>
#include <new>

namespace serve {

std::mutex &database_mutex()
{
	static std::mutex m;
	return m;
}

namespace {

template <class Write>
std::string rendered(Write write)
{
	std::string text;
	cli::out_buffer o(&text);
	write(o);
	// The flush comes before the return because text lacks whatever is still buffered; a failure
	// throws, so no cut document is stored.
	if (!o.flush())
		throw std::bad_alloc();
	return text;
}

void render_map(snapshot *s)
{
	s->map_row_width = service_row_width(s->f.inv);
	cli::build_map(s->f.inv, cli::map_selection(), s->map_row_width, &s->map);
	s->map_json = rendered([&](cli::out_buffer &o) {
		cli::json_writer j(o);
		cli::write_map_json(j, s->map, s->f.inv, basil_version_name[s->f.version]);
	});
}

void render(snapshot *s)
{
	cli::common_options json;
	json.output = cli::format::json;
	s->summary_json = rendered([&](cli::out_buffer &o) { cli::write_summary(o, json, s->f); });
	cli::nodes_options long_form;
	long_form.long_view = true;
	s->nodes_json = rendered(
		[&](cli::out_buffer &o) { cli::write_nodes(o, json, long_form, s->f); });
	s->reservations_json = rendered([&](cli::out_buffer &o) {
		// Held for this one document, so the rest of the rendering does not block other lookups.
		std::lock_guard<std::mutex> lock(database_mutex());
		cli::write_reservations(o, json, cli::reservations_options(), s->f, s->mv);
	});
	// rendered ignores what its callback returns, so write_free's result is carried out through
	// this variable.
	bool memory = true;
	s->free_json = rendered([&](cli::out_buffer &o) {
		memory = cli::write_free(o, json, cli::free_options(), s->f);
	});
	if (!memory)
		throw std::bad_alloc();
	s->metrics = rendered([&](cli::out_buffer &o) { cli::write_metrics_inventory(o, s->f); });
	render_map(s);
	// Comes last because the page is given the whole snapshot, including everything filled in
	// above.
	s->page = render_page_main(*s);
}

} // namespace

uint32_t service_row_width(const basil_inventory *inv) noexcept
{
	uint32_t max_id = 0;
	for (const basil_node *n = inv->f->node_head; n; n = n->next)
		max_id = std::max(max_id, n->node_id);
	return cli::fitted_row_width(80, max_id);
}

std::string map_document(const snapshot &s, const cli::map_selection &sel)
{
	cli::map_layout map;
	cli::build_map(s.f.inv, sel, s.map_row_width, &map);
	return rendered([&](cli::out_buffer &o) {
		cli::json_writer j(o);
		cli::write_map_json(j, map, s.f.inv, basil_version_name[s.f.version]);
	});
}

std::shared_ptr<const snapshot> make_snapshot(cli::fetched *f, time_t taken,
                                              double taken_mono)
{
	try {
		auto s = std::make_shared<snapshot>();
		s->f.version = f->version;
		s->f.seconds = f->seconds;
		// From here the inventory belongs to the snapshot, even if a later step throws and nullptr
		// is returned.
		std::swap(s->f.inv, f->inv);
		s->taken = taken;
		s->taken_mono = taken_mono;
		cli::build_views(s->f.inv, &s->mv);
		s->node_count = cli::nodes_by_id(s->f.inv).size();
		render(s.get());
		return s;
	} catch (const std::bad_alloc &) {
		return nullptr;
	}
}

std::shared_ptr<const snapshot> service_state::end_fetch(std::shared_ptr<const snapshot> snap,
                                                         double seconds, double end_mono,
                                                         time_t end, const std::string &error)
{
	std::lock_guard<std::mutex> lock(mutex_);
	record_.fetching = false;
	record_.fetches++;
	record_.last_ok = snap != nullptr;
	record_.last_seconds = seconds;
	record_.last_end_mono = end_mono;
	record_.last_end = end;
	record_.last_error = snap ? "" : error;
	// The record keeps its previous snapshot, so a failed fetch leaves the last good documents in
	// service.
	if (!snap) {
		record_.failures++;
		return nullptr;
	}
	// After the swap snap holds the replaced snapshot; returning it keeps a large inventory from
	// being destroyed while the mutex is held.
	record_.snap.swap(snap);
	return snap;
}

size_t retired_snapshots::release_unread()
{
	// use_count is exact here: only this thread could make a new reader of
	// a retired snapshot, and it does not.
	kept_.erase(std::remove_if(kept_.begin(), kept_.end(),
	                           [](const std::shared_ptr<const snapshot> &s) {
		                           // A count of 1 is the reference in kept_ itself.
		                           return s.use_count() == 1;
	                           }),
	            kept_.end());
	return kept_.size();
}

} // namespace serve
