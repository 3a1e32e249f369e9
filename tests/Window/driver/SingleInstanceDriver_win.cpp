// A later copy in a process of its own: SingleInstanceDriver <name> <title>. Exit status 0 when the
// name was taken and the title was handed over, 2 when this process got the name, 3 when the hand-over
// failed.
#include <string>

#include "Window/SingleInstance.h"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  zk::SingleInstance later(argv[1]);
  if (later.Acquire()) return 2;
  return later.SendTitle(argv[2]) ? 0 : 3;
}
