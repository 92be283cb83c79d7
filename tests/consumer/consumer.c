/* A C program built against an installed libbasil: it fetches the full
 * inventory and prints its node counts. */
#include <basil.h>

#include <stdio.h>

int main(void)
{
	enum basil_version version = basil_probe_version();
	struct basil_inventory *inv = basil_fetch_full_inventory(version);
	if (!inv) {
		fprintf(stderr, "no inventory\n");
		return 1;
	}
	printf("BASIL %s nodes %u/%u/%u records %u\n", basil_version_name[version],
	       inv->nodes_avail, inv->nodes_batch, inv->nodes_total,
	       basil_node_count(inv));
	free_inventory(inv);
	return 0;
}
