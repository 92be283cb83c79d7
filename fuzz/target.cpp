// The fuzz target of one response family, chosen when it is compiled
// (BASIL_FUZZ_FAMILY names a basil_fuzz::family).
#include "fuzz/harness.h"

namespace basil_fuzz {

family target_family() noexcept
{
	return family::BASIL_FUZZ_FAMILY;
}

} // namespace basil_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	basil_fuzz::run_all_versions(basil_fuzz::target_family(), data, size);
	return 0;
}
