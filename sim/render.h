// Response documents.  Every renderer writes one complete document.
#ifndef BASIL_SIM_RENDER_H
#define BASIL_SIM_RENDER_H

#include "machine.h"
#include "text.h"

#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sim {

// What a node carries for the reservations that hold it.
struct NodeAlloc {
	std::string proc_tag; // empty: no processor allocation
	struct Mem {
		uint32_t segment, memory;
		std::string tag;
	};
	std::vector<Mem> mems;
};

// The machine as an inventory shows it: the description's reservations
// that were not released, those of the state, and their allocations.
struct Scene {
	const Machine *machine = nullptr;
	std::vector<const ReservationRec *> rsvns;
	std::unordered_map<uint32_t, NodeAlloc> allocs;
};

Scene make_scene(const Machine &m, const std::vector<ReservationRec> &extra,
		 const std::set<uint32_t> &hidden);

void render_engine(Output &out, const Machine &m, std::string_view protocol);
void render_inventory(Output &out, const Scene &s, Form form, std::string_view protocol);
void render_reserved(Output &out, Form form, std::string_view protocol, uint32_t rsvn_id,
		     const std::vector<uint32_t> &nodes);
void render_confirmed(Output &out, Form form, std::string_view protocol, uint32_t rsvn_id,
		      uint64_t pagg_id);
void render_released(Output &out, Form form, std::string_view protocol, uint32_t rsvn_id);
void render_failure(Output &out, std::string_view protocol, std::string_view method,
		    std::string_view source, std::string_view cls, std::string_view message);

} // namespace sim

#endif
