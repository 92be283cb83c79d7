// Runs an exchange against a client that does not exist: the process must
// end with status 1 and the popen2 message.
#include "basil.h"

int main()
{
	basil_probe_version();
	return 0;
}
