// A synthetic machine description shaped like the largest systems.
#ifndef BASIL_SIM_GENERATE_H
#define BASIL_SIM_GENERATE_H

#include <cstdint>
#include <string>

namespace sim {

// The JSON text of an N-node machine with the given engine version; with
// `physical`, its nodes are named by their place in the cabinets
// ("c0-0c0s0n0") and its service nodes sit in the first slot of every
// third cabinet.
std::string generate_machine(uint32_t nodes, const std::string &engine,
			     bool physical = false);

} // namespace sim

#endif
