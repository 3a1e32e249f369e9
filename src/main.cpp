#include <cstdio>

int main() {
  std::puts("zkstub: the window is not built yet");
  return 0;
}
