// The inventory as the start-up sequence runs it, in a process of its own, so
// that tests can see its exit status and its standard error.
#include "main/inventory.hpp"
#include "sevrank/log.hpp"

int main() {
  sevrank::SetupLogs();
  logContainers();
  return 0;
}
