// The file-sharing services that follow the array and the user shares.
#pragma once

// Regenerates the exports and restarts the services that serve them, so they follow a
// changed share or array. 0.
int restart_services();
