// Prints what basil_free_batch_nodes gives for the machine at hand, as range
// text, for comparison with `basil free`.
#include "basil.h"

#include <cstdio>
#include <vector>

int main()
{
	nodespec *list = basil_free_batch_nodes(basil_probe_version());
	std::vector<char> text(static_cast<size_t>(ns_count(list)) * 12 + 1);
	const int64_t len = ns_write_text(list, text.data(), text.size());
	printf("%.*s\n", static_cast<int>(len > 0 ? len : 0), text.data());
	free_nodespec(list);
	return len < 0;
}
