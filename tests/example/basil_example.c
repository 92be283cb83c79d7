/*
 * basil_example - list the nodes and reservations of an ALPS system, then
 * reserve, confirm and release one node's worth of processing elements.
 *
 *   basil_example [CLIENT]
 *
 * CLIENT is the BASIL client to run instead of the built-in one.
 */
#define _POSIX_C_SOURCE 200809L
#include <basil.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static void print_warning(void *arg, const char *text)
{
	fprintf(arg, "basil_example: %s\n", text);
}

static void list_inventory(enum basil_version version)
{
	struct basil_inventory *inv = basil_fetch_full_inventory(version);
	if (!inv)
		return; /* the warning said why */
	printf("%u of %u batch nodes free, %u nodes\n", inv->nodes_avail,
	       inv->nodes_batch, inv->nodes_total);
	for (const struct basil_rsvn *r = inv->f->rsvn_head; r; r = r->next)
		printf("reservation %u of %.*s\n", r->rsvn_id,
		       (int)sizeof r->user_name, r->user_name);
	free_inventory(inv);
}

/* One RESERVE, CONFIRM, RELEASE cycle; 0 when every step succeeded. */
static int reserve_and_release(enum basil_version version)
{
	struct basil_reservation *rsvn = new_reservation(0);
	struct basil_rsvn_param *param = new_rsvn_param(BNA_xt, 16, 1, 0, NULL);
	struct basil_exchange ex = {0};
	int rc = -1;

	if (!rsvn || basil_rsvn_set_owner(rsvn, "alice", "example.1", NULL) < 0 ||
	    basil_rsvn_add_param(rsvn, param) < 0) {
		free_rsvn_params(param); /* not added: still ours */
		goto out;
	}
	param = NULL;

	ex.version = version;
	ex.method = BM_reserve;
	ex.mdata.rsvn = rsvn;
	if ((rc = basil_request(&ex)) < 0)
		goto out;
	printf("reserved %u\n", rsvn->rsvn_id);

	rsvn->pagg_id = (uint64_t)getpid();
	ex.method = BM_confirm;
	ex.reply_text[0] = '\0';
	if ((rc = basil_request(&ex)) < 0)
		goto out;

	ex.method = BM_release;
	ex.reply_text[0] = '\0';
	if ((rc = basil_request(&ex)) == 0)
		printf("released %u\n", rsvn->rsvn_id);
out:
	free_reservation(rsvn); /* with its parameters */
	return rc;
}

int main(int argc, char **argv)
{
	basil_set_fatal_mode(BASIL_FATAL_RETURN);
	basil_set_warning_handler(print_warning, stderr);
	basil_set_timeout(60);
	if (argc > 1 && basil_set_client_path(argv[1]) < 0) {
		perror(argv[1]);
		return 2;
	}

	enum basil_version version = basil_probe_version();
	printf("BASIL %s\n", basil_version_name[version]);
	list_inventory(version);
	return reserve_and_release(version) == 0 ? 0 : 1;
}
