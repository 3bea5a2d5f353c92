// Entry point of the agent; the command line and the process roles grow here.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::puts("morvia-vozi: the agent's command line is not built yet");
  return 0;
}
