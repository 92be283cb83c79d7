// The ENGINE query and the version probe built on it.
#include "basil.h"
#include "common/diag.h"

#include <cstring>

extern "C" char *basil_query_engine_version(char *buf, unsigned len)
{
	basil_exchange ex{};
	ex.version = BV_1_0;
	ex.method = BM_engine;
	// In the returning mode a fatal condition that the exchange lets
	// through ends here as a failed query.
	if (basil::fatal_guard(-BE_internal, [&] { return basil_request(&ex); }) < 0)
		return nullptr;

	// Callers read the result as a terminated text, so an overlong version
	// is cut one short of the buffer.
	strncpy(buf, ex.reply_text, len);
	if (len > 0)
		buf[len - 1] = '\0';
	return buf;
}

namespace {

struct version_prefix {
	const char *prefix;
	basil_version version;
};

// Checked in this order; the first matching prefix wins.  Engine 1.3.0
// speaks BASIL 3.1.
constexpr version_prefix known_engines[] = {
	{"3.1.0", BV_3_1},
	{"1.3.0", BV_3_1},
	{"1.2.0", BV_1_2},
	{"1.1", BV_1_1},
};

} // namespace

extern "C" enum basil_version basil_engine_protocol(const char *engine_version)
{
	for (const auto &known : known_engines)
		if (strncmp(engine_version, known.prefix, strlen(known.prefix)) == 0)
			return known.version;
	return BV_MAX;
}

extern "C" enum basil_version basil_probe_version(void)
{
	char engine_version[64];
	if (!basil_query_engine_version(engine_version, sizeof engine_version)) {
		basil::warning("can not determine Engine.version");
		return BV_1_0;
	}
	const basil_version version = basil_engine_protocol(engine_version);
	if (version != BV_MAX)
		return version;
	basil::warning("falling back to BASIL 1.0");
	return BV_1_0;
}
