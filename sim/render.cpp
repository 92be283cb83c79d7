/*
 * Writes the XML response documents, each from the declaration to the closing BasilResponse tag,
 * into the buffer of an Output. For an inventory, make_scene() first joins the machine with the
 * reservations to be shown and works out what each held node carries; render_inventory() then
 * walks that scene. Tags are passed about unclosed, as start_tag() gives them, and the put_
 * functions add "/>" or ">" depending on whether children follow. Nodes without an allocation
 * share a body that is rendered once per group and layout.
 */
#include "render.h"

namespace sim {

namespace {

// The document up to the method's element; `data` are the ResponseData
// attributes after status and method.
void open_document(std::string &b, std::string_view protocol, std::string_view method,
		   const char *status = "SUCCESS", AttrList data = {})
{
	// Status and method go in front of the caller's attributes, so a failure reads status, method,
	// error_class, error_source.
	data.insert(data.begin(), {{"status", status}, {"method", std::string(method)}});
	b += "<?xml version=\"1.0\"?>\n";
	b += start_tag("BasilResponse", {{"protocol", std::string(protocol)}}, {});
	b += ">\n ";
	b += start_tag("ResponseData", std::move(data), {});
	b += ">\n";
}

void close_document(std::string &b) { b += " </ResponseData>\n</BasilResponse>\n"; }

// Index 0: the protocol 1.0 layout with the arrays directly in Node;
// index 1: the layout with segments.
int family(Form f) { return f == Form::v10 ? 0 : 1; }

// `tag` is copied as it stands, so it must be unclosed and already escaped.
void put_leaf(std::string &b, unsigned depth, const std::string &tag)
{
	indent(b, depth);
	b += tag;
	b += "/>\n";
}

void put_processor(std::string &b, unsigned depth, const std::string &tag,
		   const NodeAlloc *a)
{
	// Allocations name no single processor, so every processor of a held node gets the same child.
	if (!a || a->proc_tag.empty())
		return put_leaf(b, depth, tag);
	indent(b, depth);
	b += tag;
	b += ">\n";
	put_leaf(b, depth + 1, a->proc_tag);
	indent(b, depth);
	b += "</Processor>\n";
}

// Several reservations may hold the same memory, so the node's entries are searched for this
// segment and index. The element is opened at the first match and stays open: two matches give one
// Memory with two children, none gives an empty Memory.
void put_memory(std::string &b, unsigned depth, const MemoryRec &m, uint32_t seg,
		uint32_t idx, const NodeAlloc *a)
{
	bool open = false;
	for (size_t i = 0; a && i < a->mems.size(); i++) {
		if (a->mems[i].segment != seg || a->mems[i].memory != idx)
			continue;
		if (!open) {
			indent(b, depth);
			b += m.tag;
			b += ">\n";
			open = true;
		}
		put_leaf(b, depth + 1, a->mems[i].tag);
	}
	if (!open)
		return put_leaf(b, depth, m.tag);
	indent(b, depth);
	b += "</Memory>\n";
}

// An array element holding what `items` lists of each of the segments
// first to end, each written by `put`; left out when that is nothing.
template <class Items, class Put>
void put_array(std::string &b, unsigned depth, const char *name,
	       const std::vector<SegmentRec> &segs, size_t first, size_t end, Items items, Put put)
{
	bool any = false;
	for (size_t s = first; s < end; s++)
		any |= !(segs[s].*items).empty();
	if (!any)
		return;
	indent(b, depth);
	b.append("<").append(name).append(">\n");
	for (size_t s = first; s < end; s++)
		for (size_t i = 0; i < (segs[s].*items).size(); i++)
			put(s, i);
	indent(b, depth);
	b.append("</").append(name).append(">\n");
}

// The three arrays of one segment (or, in the 1.0 layout, of all segments
// of the node, which then has a single implicit one).
void put_arrays(std::string &b, unsigned depth, const std::vector<SegmentRec> &segs,
		size_t first, size_t end, const NodeAlloc *a)
{
	put_array(b, depth, "ProcessorArray", segs, first, end, &SegmentRec::procs,
		  [&](size_t s, size_t i) { put_processor(b, depth + 1, segs[s].procs[i], a); });
	// The pair (s, i) names a memory in both layouts, and put_memory() compares it with the
	// allocations. In the 1.0 layout the first memory of the second segment is still (1, 0),
	// although it shares one MemoryArray with those of segment 0.
	put_array(b, depth, "MemoryArray", segs, first, end, &SegmentRec::mems,
		  [&](size_t s, size_t i) {
			  put_memory(b, depth + 1, segs[s].mems[i], uint32_t(s), uint32_t(i), a);
		  });
	put_array(b, depth, "LabelArray", segs, first, end, &SegmentRec::labels,
		  [&](size_t s, size_t i) { put_leaf(b, depth + 1, segs[s].labels[i]); });
}

// Writes what follows the node's start tag, the end tag included. The result is therefore never
// empty, which put_nodes() relies on to tell a filled cache from an unfilled one. A null `a`
// stands for a node nobody holds.
void put_node_body(std::string &b, const NodeGroup &g, int fam, const NodeAlloc *a)
{
	const auto &segs = g.segments;
	// The 1.0 layout merges the segments: first all processors, then all memories, then all
	// labels.
	if (fam == 0) {
		put_arrays(b, 5, segs, 0, segs.size(), a);
	} else if (!segs.empty()) {
		b += "     <SegmentArray>\n";
		for (size_t s = 0; s < segs.size(); s++) {
			indent(b, 6);
			b += segs[s].tag;
			b += ">\n";
			put_arrays(b, 7, segs, s, s + 1, a);
			b += "      </Segment>\n";
		}
		b += "     </SegmentArray>\n";
	}
	b += "    </Node>\n";
}

void put_nodes(Output &out, const Scene &s, Form form)
{
	int fam = family(form);
	std::string &b = out.buf();
	b += "   <NodeArray>\n";
	for (const NodeGroup &g : s.machine->groups) {
		// The start tag depends on the form, the body on the family: 1.1 and 1.2 combine tag_v10
		// with the segment layout.
		const Pattern &tag = form == Form::v31 ? g.tag_v31 : g.tag_v10;
		// Filled at first use and kept in the group, although the machine is const here. The write
		// takes no lock, so a machine is to be rendered by one thread at a time.
		if (g.body[fam].empty())
			put_node_body(g.body[fam], g, fam, nullptr);
		// The counter has 64 bits so that the loop also ends for a range whose last id is
		// 4294967295.
		for (const Range &r : g.ids)
			for (uint64_t id = r.first; id <= r.last; id++) {
				indent(b, 4);
				append_pattern(b, tag, uint32_t(id));
				b += ">\n";
				// Saves a hash lookup per node when nothing is reserved.
				auto it = s.allocs.empty() ? s.allocs.end() : s.allocs.find(uint32_t(id));
				if (it == s.allocs.end())
					b += g.body[fam];
				else
					put_node_body(b, g, fam, &it->second);
				// `b` stays in use afterwards, so a flush must leave the same string object in
				// place.
				out.maybe_flush();
			}
	}
	b += "   </NodeArray>\n";
}

// Later forms only add attributes: three in 1.0, five in 1.1 and 1.2, seven in 3.1. The overrides
// are applied on top of these in every form.
void put_reservation(std::string &b, const ReservationRec &r, Form form)
{
	AttrList attrs = {{"reservation_id", r.id_text},
			  {"user_name", r.user_name},
			  {"account_name", r.account_name}};
	if (form != Form::v10) {
		attrs.emplace_back("time_stamp", r.time_stamp);
		attrs.emplace_back("batch_id", r.batch_id);
	}
	if (form == Form::v31) {
		attrs.emplace_back("reservation_mode", r.mode);
		attrs.emplace_back("gpc_mode", r.gpc);
	}
	indent(b, 4);
	b += start_tag("Reservation", std::move(attrs), r.overrides);
	// The 1.0 form shows no applications, even when the reservation has some.
	if (form == Form::v10 || r.apps.empty()) {
		b += "/>\n";
		return;
	}
	b += ">\n     <ApplicationArray>\n";
	for (const ApplicationRec &a : r.apps) {
		// An application without commands is a single empty element, with no CommandArray inside.
		if (a.commands.empty()) {
			put_leaf(b, 6, a.tag);
			continue;
		}
		indent(b, 6);
		b += a.tag;
		b += ">\n       <CommandArray>\n";
		for (const std::string &c : a.commands)
			put_leaf(b, 8, c);
		b += "       </CommandArray>\n      </Application>\n";
	}
	b += "     </ApplicationArray>\n    </Reservation>\n";
}

} // namespace

// The scene keeps pointers to `m` and to the elements of `extra`, so both must outlive it and
// `extra` must not be resized meanwhile. `hidden` filters the description's reservations only, and
// one without a numeric id can not be hidden.
Scene make_scene(const Machine &m, const std::vector<ReservationRec> &extra,
		 const std::set<uint32_t> &hidden)
{
	Scene s;
	s.machine = &m;
	for (const ReservationRec &r : m.reservations)
		if (!r.id || !hidden.count(*r.id))
			s.rsvns.push_back(&r);
	for (const ReservationRec &r : extra)
		s.rsvns.push_back(&r);
	for (const ReservationRec *r : s.rsvns) {
		std::string proc = start_tag("ProcessorAllocation", {{"reservation_id", r->id_text}}, {});
		auto mem_tag = [&](const std::string &pages) {
			return start_tag("MemoryAllocation",
					 {{"reservation_id", r->id_text}, {"page_count", pages}}, {});
		};
		for (const Range &range : r->nodes)
			for (uint64_t id = range.first; id <= range.last; id++) {
				// This creates the entry even if nothing is added to it; such a node renders like
				// one nobody holds.
				NodeAlloc &a = s.allocs[uint32_t(id)];
				// Where reservations overlap, the first in scene order keeps the processors, while
				// the memory entries of all of them add up.
				if (r->processors && a.proc_tag.empty())
					a.proc_tag = proc;
				const NodeGroup *g = r->page_count ? m.group_of(uint32_t(id)) : nullptr;
				// The page count applies to each segment anew: a count of 100 on a node with two
				// segments that have memory gives two entries of 100, both for memory index 0.
				for (size_t seg = 0; g && seg < g->segments.size(); seg++)
					if (!g->segments[seg].mems.empty())
						a.mems.push_back({uint32_t(seg), 0, mem_tag(*r->page_count)});
			}
		// These entries name their node themselves, so r->nodes plays no part here.
		for (const MemAlloc &ma : r->mem_allocs)
			s.allocs[ma.node].mems.push_back(
				{ma.segment, ma.memory, mem_tag(std::to_string(ma.pages))});
	}
	return s;
}

void render_engine(Output &out, const Machine &m, std::string_view protocol)
{
	std::string &b = out.buf();
	open_document(b, protocol, "QUERY");
	indent(b, 2);
	b += start_tag("Engine",
		       {{"name", "ALPS"}, {"version", m.engine}, {"basil_support", m.basil_support}},
		       {});
	b += "/>\n";
	close_document(b);
}

// `form` sets the layout and `protocol` just the attribute of the root element, so the two may
// differ.
void render_inventory(Output &out, const Scene &s, Form form, std::string_view protocol)
{
	const Machine &m = *s.machine;
	std::string &b = out.buf();
	open_document(b, protocol, "QUERY");
	AttrList attrs;
	if (form == Form::v31)
		attrs = {{"mpp_host", m.mpp_host}, {"timestamp", m.timestamp}};
	indent(b, 2);
	// Overrides can add to an empty list, so even below 3.1 the element may carry attributes.
	b += start_tag("Inventory", std::move(attrs), m.inventory_overrides);
	b += ">\n";
	put_nodes(out, s, form);
	b += "   <ReservationArray>\n";
	for (const ReservationRec *r : s.rsvns) {
		put_reservation(b, *r, form);
		out.maybe_flush();
	}
	b += "   </ReservationArray>\n  </Inventory>\n";
	close_document(b);
}

// Only 3.1 lists the nodes; for the older forms `nodes` is ignored.
void render_reserved(Output &out, Form form, std::string_view protocol, uint32_t rsvn_id,
		     const std::vector<uint32_t> &nodes)
{
	std::string &b = out.buf();
	open_document(b, protocol, "RESERVE");
	b += "  <Reserved reservation_id=\"";
	append_u64(b, rsvn_id);
	if (form != Form::v31) {
		b += "\"/>\n";
		return close_document(b);
	}
	b += "\">\n   <ReservedNodeArray>\n";
	for (uint32_t n : nodes) {
		b += "    <ReservedNode node_id=\"";
		append_u64(b, n);
		b += "\"/>\n";
	}
	b += "   </ReservedNodeArray>\n  </Reserved>\n";
	close_document(b);
}

void render_confirmed(Output &out, Form form, std::string_view protocol, uint32_t rsvn_id,
		      uint64_t pagg_id)
{
	std::string &b = out.buf();
	open_document(b, protocol, "CONFIRM");
	// The older forms acknowledge with a bare element, as render_released() does too. The cast
	// makes the argument fit %llu whatever type uint64_t is.
	if (form == Form::v31)
		b += format("  <Confirmed reservation_id=\"%u\" pagg_id=\"%llu\"/>\n", rsvn_id,
			    (unsigned long long)pagg_id);
	else
		b += "  <Confirmed/>\n";
	close_document(b);
}

void render_released(Output &out, Form form, std::string_view protocol, uint32_t rsvn_id)
{
	std::string &b = out.buf();
	open_document(b, protocol, "RELEASE");
	if (form == Form::v31)
		b += format("  <Released reservation_id=\"%u\"/>\n", rsvn_id);
	else
		b += "  <Released/>\n";
	close_document(b);
}

void render_failure(Output &out, std::string_view protocol, std::string_view method,
		    std::string_view source, std::string_view cls, std::string_view message)
{
	std::string &b = out.buf();
	open_document(b, protocol, method, "FAILURE",
		      {{"error_class", std::string(cls)}, {"error_source", std::string(source)}});
	b += "  <Message severity=\"ERROR\">";
	// The text goes between tags without start_tag(), which escapes the attribute values, so it
	// has to be escaped here.
	append_escaped(b, message);
	b += "</Message>\n";
	close_document(b);
}

} // namespace sim
