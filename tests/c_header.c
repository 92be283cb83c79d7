/* Compiled as C11: the public header and the library must serve C callers. */
#include "basil.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void)
{
	struct basil_exchange ex;
	memset(&ex, 0, sizeof ex);
	ex.version = BV_3_1;
	ex.method = BM_inventory;

	struct basil_inventory *inv = new_inventory(true);
	if (!inv || !inv->f || basil_node_count(inv) != 0)
		return 1;
	free_inventory(inv);

	nodespec *ns = ns_parse("nid00012-nid00015,20");
	char *text = ns_to_text(ns);
	int ok = text && strcmp(text, "12-15,20") == 0 && ns_count(ns) == 5;
	free(text);
	free_nodespec(ns);
	free_reservation(new_reservation(7));
	free_inventory(NULL);
	printf("%s %s\n", basil_version_name[ex.version], ok ? "ok" : "bad");
	return ok ? 0 : 1;
}
