// Inputs the corpus runner makes itself rather than reading them from the
// repository: documents too large to commit, and deterministic mutants
// (truncations and byte flips) of the documents it is given.
#ifndef BASIL_FUZZ_INPUTS_H
#define BASIL_FUZZ_INPUTS_H

#include <string>
#include <vector>

namespace basil_fuzz {

struct named_input {
	std::string name;
	std::string text;
	// What every version must come to, as a line of an expectation file
	// (see runner.cpp); empty when any legal outcome will do.
	std::string expect;
	// Run in reads of up to 64 KiB only (see inputs.cpp).
	bool whole_only = false;
};

// Very long attribute values, texts and names, many attributes, deep
// nesting: the same list on every run.
std::vector<named_input> generated_inputs();

// Cuts of the document at many lengths and copies with a few bytes
// changed, derived from the document alone (the same every run).  Small
// documents are cut at every length; larger ones get fewer mutants, so
// that each document costs about the same.
std::vector<named_input> mutants(const std::string &name, const std::string &doc);

} // namespace basil_fuzz

#endif
