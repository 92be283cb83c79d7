// The Reservation handler of protocols 1.1 and 1.2, which add a time stamp
// and the batch job id to what protocol 1.0 reports.
#include "parser/conversions.h"
#include "parser/parser.h"

#include "common/diag.h"

namespace basil {

void eh_reservation_v11(basil_parse_context *ud, const XML_Char **attrs)
{
	eh_reservation(ud, attrs);
	const char *v[] = {"time_stamp", "batch_id"};
	extract_attributes(ud, attrs, v, 2);
	if (!full_inventory(ud))
		return;
	basil_rsvn *rsvn = ud->bp->mdata.inv->f->rsvn_head;
	rsvn->timestamp = time_or_fail(v[0], "illegal timestamp '%s'");
	copy_text(rsvn->batch_id, sizeof rsvn->batch_id, v[1]);
}

} // namespace basil
