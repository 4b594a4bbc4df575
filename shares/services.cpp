// The file-sharing services. See services.h.
#include "shares/services.h"

// The exports and the services they feed come with their own code; until it is here
// there is nothing to regenerate or restart.
int restart_services() { return 0; }
