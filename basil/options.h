// Checks of option values that CLI11's conversions would let through
// wrapped, saturated or empty.
#ifndef BASIL_CLI_OPTIONS_H
#define BASIL_CLI_OPTIONS_H

#include <CLI/CLI.hpp>

#include <cstdint>

namespace cli {

// A decimal whole number from lo to hi, digits alone: "" (no value), a
// sign, a space or a value past hi are refused with what is wrong.
CLI::Validator whole_number(uint64_t lo, uint64_t hi);

} // namespace cli

#endif
