#include "basil/nodelist.h"

namespace cli {

// TEMPORARY: ns_parse until the library's ns_parse_nids is merged; the nid
// form with brackets is refused until then.
nodespec *parse_node_list(const char *text)
{
	return ns_parse(text);
}

} // namespace cli
