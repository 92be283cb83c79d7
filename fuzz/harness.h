// The fuzzing harness: one response document run through parse_basil at
// every protocol version, for one family of responses, through a real
// descriptor, with the library in its returning fatal mode, so that a
// fatal condition ends the parse, not the process, and can be judged.
//
// Every run must end in one of the outcomes parse_basil has:
//
//   ok      result 0, no warning;
//   error   a negative result (-1 to -6, or -257 to -262 when ALPS called
//           the error TRANSIENT) with exactly one warning, which is the
//           reply text of the error ALPS reported;
//   parse_error
//           result -3 with exactly one warning, the reply text that tells
//           why the XML parser rejected the document;
//   fatal   one of the parser's fatal messages, which in the exit mode
//           would end the process with status 1: the reply text, warned
//           once, with the result of its error source (-3, or -1 for
//           exhausted memory).
//
// Anything else (another result, a missing or extra warning, an unknown
// fatal message, the descriptor or the Expat parser left behind, records
// that break the record contract, and, as the corpus runner checks, an
// outcome that depends on how the input arrived) is a fault: the harness
// prints what it found and aborts, which a fuzzer records as a crash and
// the corpus runner reports as a failure.
//
// The binaries that link this harness are linked with
//   -Wl,--wrap=XML_ParserCreate,--wrap=XML_ParserFree,--wrap=read
// so that the harness sees every Expat parser made and freed, and reads
// can be made short.  Warnings come through basil_set_warning_handler.
#ifndef BASIL_FUZZ_HARNESS_H
#define BASIL_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace basil_fuzz {

// One family of responses: the method of the exchange and its record.
enum class family {
	engine,          // BM_engine, no record
	inventory_full,  // BM_inventory, new_inventory(true)
	inventory_brief, // BM_inventory, new_inventory(false)
	reserve,         // BM_reserve, new_reservation(0)
	confirm,         // BM_confirm, reservation 42 with pagg_id 4242
	release,         // BM_release, reservation 42
};

// The request record a CONFIRM and a RELEASE response are checked against.
constexpr uint32_t kRequestRsvnId = 42;
constexpr uint64_t kRequestPaggId = 4242;

// The family of the fuzz target linked into this program.
family target_family() noexcept;

// "engine", "inventory_full", ...; null for an unknown family.
const char *family_name(family f) noexcept;

enum class kind { ok, error, parse_error, fatal };

// What one run of parse_basil came to.  Two runs of the same document at
// the same version must agree on it, whatever the pieces it arrived in.
struct outcome {
	kind how = kind::ok;
	int rc = 0;             // parse_basil's result
	// The fatal message, the reply text, or for a parse error the part of
	// it that does not depend on the chunk in which the error was found.
	std::string message;
	std::string records;    // a digest of the records the run left
};

// The largest read the parser is given when >0; 0 lets reads return what
// the descriptor holds, up to the parser's buffer.
void set_piece(size_t piece) noexcept;

// Runs the document once at the version; aborts on a fault.
outcome run_once(family f, uint32_t version, const uint8_t *data,
                 size_t size) noexcept;

// The fuzz target's body: the document at every version from BV_1_0 on;
// the outcomes stay valid until the next call.
const std::vector<outcome> &run_all_versions(family f, const uint8_t *data,
                                             size_t size) noexcept;

// What the last call of run_all_versions (or of the fuzz target) came to.
const std::vector<outcome> &last_outcomes() noexcept;

// Tallies of the outcomes since the process started, for the runner's
// summary.
struct tally {
	unsigned long runs = 0, ok = 0, error = 0, parse_error = 0, fatal = 0;
};
const tally &outcomes() noexcept;

// Names the input in the report of a fault (the runner sets it; a fuzzer
// leaves it empty).
void set_input_name(const std::string &name);

// Prints the fault with the input's name, version and piece, and aborts.
[[noreturn]] void fault(const char *fmt, ...) noexcept
	__attribute__((format(printf, 1, 2)));

} // namespace basil_fuzz

#endif
