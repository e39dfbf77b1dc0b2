#pragma once

// Lists every container of the Docker Engine that the environment names and
// logs one line for each.
void logContainers();
