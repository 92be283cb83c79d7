/*
 * Leaves the accepted syntax entirely to the library's parser.
 */
#include "basil/nodelist.h"

namespace cli {

nodespec *parse_node_list(const char *text)
{
	return ns_parse_nids(text);
}

} // namespace cli
