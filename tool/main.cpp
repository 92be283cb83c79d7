// basil-status: the machine's node counts and reservations at a glance.
#include "basil.h"
#include "common/diag.h"
#include "tool/report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int, char **)
{
	basil_version version = basil_probe_version();
	basil_inventory *inv = basil_fetch_full_inventory(version);
	if (!inv)
		basil::fatal("failed to get an INVENTORY");
	basil::print_report(stdout, version, inv);
	free_inventory(inv);

	// A report that never reached its reader is not a success.
	if (fflush(stdout) != 0 || ferror(stdout))
		basil::fatal("can not write the report: %s", strerror(errno));
	return 0;
}
