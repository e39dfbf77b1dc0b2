#include "main/inventory.hpp"

void logContainers() {}
