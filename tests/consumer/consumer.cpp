// A C++ program built against an installed libbasil: it fetches the full
// inventory and prints its node counts.
#include <basil.h>

#include <cstdio>
#include <memory>

int main()
{
	basil_version version = basil_probe_version();
	std::unique_ptr<basil_inventory, decltype(&free_inventory)> inv(
		basil_fetch_full_inventory(version), free_inventory);
	if (!inv) {
		std::fprintf(stderr, "no inventory\n");
		return 1;
	}
	std::printf("BASIL %s nodes %u/%u/%u records %u\n",
	            basil_version_name[version], inv->nodes_avail,
	            inv->nodes_batch, inv->nodes_total, basil_node_count(inv.get()));
	return 0;
}
