// The request document read from standard input.
#ifndef BASIL_SIM_REQUEST_H
#define BASIL_SIM_REQUEST_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

enum class Method { engine, inventory, reserve, confirm, release };
// "ENGINE", "INVENTORY", ... as the hooks name them.
const char *method_key(Method m);
std::optional<Method> method_from_key(const std::string &key);
// The ResponseData method attribute for it.
const char *method_attr(Method m);

struct MemoryParam {
	std::string type;
	uint64_t size_mb = 0;
};

struct LabelParam {
	std::string name, type, disposition;
};

struct ReserveParam {
	std::string arch;
	int64_t width = 0, depth = 0, nppn = 0;
	std::vector<MemoryParam> memory;
	std::vector<LabelParam> labels;
	std::vector<std::string> nodes;
};

struct Request {
	// Known once the root start tag has been read, even if the rest of
	// the document is faulty.
	std::optional<Method> method;
	std::string protocol;     // "1.0" or "1.1" when the root was accepted
	std::string method_text;  // as the request wrote it
	std::map<std::string, std::string> root; // method-specific attributes
	std::string user_name, batch_id, account_name;
	bool have_param_array = false;
	std::vector<ReserveParam> params;

	// Empty when the request is sound; else "PARSER" or "SYNTAX".
	std::string error_source;
	std::string error;
};

// Reads `fd` to its end in pieces of at most `chunk` bytes.
Request read_request(int fd, size_t chunk);

} // namespace sim

#endif
