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
	/* The helpers on an inventory at hand: nothing in an empty one. */
	nodespec *free_nodes = NULL;
	basil_rsvn_list *owned = NULL;
	struct basil_node node;
	struct basil_node_figures figures;
	memset(&node, 0, sizeof node);
	int helpers_ok = basil_inventory_free_nodes(inv, &free_nodes) == 0 && !free_nodes &&
	                 basil_rsvns_matching(inv, "alice", NULL, &owned) == 0 && !owned &&
	                 basil_get_node_figures(&node, &figures) == 0 &&
	                 figures.rsvn_count == 0 && !figures.rsvn_ids &&
	                 basil_engine_protocol("1.2.0") == BV_1_2;
	basil_release_node_figures(&figures);
	basil_release_node_figures(NULL);
	free_inventory(inv);
	if (!helpers_ok)
		return 1;

	nodespec *ns = ns_parse("nid00012-nid00015,20");
	char *text = ns_to_text(ns);
	int ok = text && strcmp(text, "12-15,20") == 0 && ns_count(ns) == 5;
	free(text);
	free_nodespec(ns);
	/* A RESERVE request built without touching a record's memory. */
	struct basil_reservation *rsvn = new_reservation(0);
	struct basil_rsvn_param *param = new_rsvn_param(BNA_xt, 32, 1, 16, "12-15");
	ok = ok && rsvn && basil_rsvn_set_owner(rsvn, "alice", "job.1", NULL) == 0 &&
	     basil_rsvn_add_param(rsvn, param) == 0 &&
	     basil_rsvn_param_add_memory(param, new_memory_param(BMT_os, 1024)) == 0 &&
	     basil_rsvn_param_add_label(param, new_label("gpu", BLT_hard, BLD_attract)) == 0 &&
	     new_rsvn_param(BNA_xt, 0, 1, 1, NULL) == NULL;
	ok = ok && strcmp(param->nodes, "12-15") == 0 && param->memory->size_mb == 1024 &&
	     strcmp(param->labels->name, "gpu") == 0 && strcmp(rsvn->user_name, "alice") == 0;
	free_reservation(rsvn);
	free_reservation(new_reservation(7));
	free_inventory(NULL);
	/* The failure record of a thread that has made no call yet. */
	struct basil_failure failure;
	ok = ok && basil_last_failure(&failure) == BF_none && failure.text[0] == '\0' &&
	     sizeof failure.client_stderr == 4096 && basil_set_response_copy(-1) == 0;
	basil_set_keep_client_stderr(false);
	basil_end_clients();
	printf("%s %s\n", basil_version_name[ex.version], ok ? "ok" : "bad");
	return ok ? 0 : 1;
}
