// The colours the web GUI shows: the array's and every slot's, with the spun-down flag and
// the temperature. Its own file so that md.cpp (which recolours after a load) and
// status.cpp (the refresh) both use it without including each other.
#pragma once

// The array's and every slot's colour, spun-down flag and temperature. 0.
int get_statistics();
