// Placing a RESERVE request on the free nodes of a scene.
#ifndef BASIL_SIM_RESERVE_H
#define BASIL_SIM_RESERVE_H

#include "machine.h"
#include "render.h"
#include "request.h"

#include <string>
#include <vector>

namespace sim {

struct Placement {
	// Empty when placed; else the failure's error_source and class.
	std::string source, cls, message;
	std::vector<uint32_t> nodes; // ascending
	std::vector<MemAlloc> mems;
};

Placement place_request(const Machine &m, const Scene &s, const Request &r);

} // namespace sim

#endif
