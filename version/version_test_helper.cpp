// Prints the version text; built with a chosen build tag to show the start-up
// check.
#include <cstdio>

#include "version/version.h"

int main() {
  std::printf("%s\n", version::Version().c_str());
  return 0;
}
