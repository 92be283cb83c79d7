// The name tables of the library's enumerations, in one place that every
// module may use: protocol versions and methods, record fields, error
// sources and their explanations.
#include "common/names.h"

extern "C" {

// Indexed by version, not searchable by value: the last three versions share "1.1", so the
// attribute alone can not tell them apart. basil_version_name has a distinct string for each.
const char *const basil_protocol_attr[BV_MAX] = {"1.0", "1.1", "1.1", "1.1"};
const char *const basil_version_name[BV_MAX] = {"1.0", "1.1", "1.2", "3.1"};
// The last two methods are both sent as "QUERY", so this table maps a method to its name but not
// back.
const char *const basil_method_attr[BM_MAX] = {
	"NONE", "RESERVE", "CONFIRM", "RELEASE", "QUERY", "QUERY",
};

// Entries stand in the order of the enumeration, here and in the tables below. An initializer one
// string short would still compile and leave a null pointer in the last slot.
const char *const node_arch_names[BNA_MAX] = {"UNDEFINED", "X2", "XT", "UNKNOWN"};
const char *const node_role_names[BNR_MAX] = {"UNDEFINED", "INTERACTIVE", "BATCH",
                                              "UNKNOWN"};
const char *const node_state_names[BNS_MAX] = {
	"UNDEFINED", "UP", "DOWN", "UNAVAILABLE", "ROUTING", "SUSPECT", "ADMIN",
	"UNKNOWN"};
const char *const proc_arch_names[BPA_MAX] = {"UNDEFINED", "cray_x2", "x86_64",
                                              "UNKNOWN"};
const char *const memory_type_names[BMT_MAX] = {"UNDEFINED", "OS", "HUGEPAGE",
                                                "VIRTUAL", "UNKNOWN"};
const char *const label_type_names[BLT_MAX] = {"UNDEFINED", "HARD", "SOFT",
                                               "UNKNOWN"};
const char *const label_disposition_names[BLD_MAX] = {"UNDEFINED", "ATTRACT",
                                                      "REPEL", "UNKNOWN"};
const char *const rsvn_mode_names[BRM_MAX] = {"UNDEFINED", "EXCLUSIVE", "SHARED",
                                              "UNKNOWN"};
const char *const gpc_mode_names[BGM_MAX] = {"NONE", "PROCESSOR", "LOCAL",
                                             "GLOBAL", "UNKNOWN"};

} // extern "C"

namespace basil {

const char *const error_source_names[BE_MAX] = {
	"", "INTERNAL", "SYSTEM", "PARSER", "SYNTAX", "BACKEND", "UNKNOWN",
};

// Parallel to error_source_names: a source added to one table needs its entry at the same index in
// the other.
const char *const error_texts[BE_MAX] = {
	"no ALPS error",
	"internal error: unexpected condition encountered",
	"system call failed",
	"XML parser error",
	"improper XML content or structure",
	"ALPS backend error",
	"UNKNOWN ALPS ERROR",
};

} // namespace basil

// Zero and positive codes share the first text. For a negative one the low byte of its magnitude
// picks the entry: -3 and -259 (0x103) both give index 3, "XML parser error". The result is a
// static string, not to be freed.
extern "C" const char *basil_error_text(int rc)
{
	if (rc >= 0)
		return basil::error_texts[BE_none];
	// The magnitude in unsigned arithmetic, so that INT_MIN is no overflow.
	unsigned source = (0u - static_cast<unsigned>(rc)) & 0xff;
	// The masked byte can reach 255, far past the table, so larger values fall back to the last
	// entry.
	if (source > BE_unknown)
		source = BE_unknown;
	return basil::error_texts[source];
}
