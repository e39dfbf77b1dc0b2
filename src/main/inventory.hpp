#pragma once

// logContainers lists every container of the Docker Engine that the environment
// names and logs one Info line for each, in the daemon's order. A client that
// cannot be set up or a list that cannot be had ends the process through a
// fatal line.
void logContainers();
