// Node lists given on the command line.
#ifndef BASIL_CLI_NODELIST_H
#define BASIL_CLI_NODELIST_H

#include "basil.h"

namespace cli {

// The list of a range text ("12-15,20") or of the nid form the program
// prints ("nid000[12-15,20]"); nullptr for a text that is neither.
nodespec *parse_node_list(const char *text);

} // namespace cli

#endif
