#include <unistd.h>

#include <cstdio>

#include "shell/entry.hpp"

// Background tasks may still be waiting when the loop ends; nothing is left to flush but stdio.
int main(int argc, char** argv) {
  int code = quillmere::shell::run_program(argc, argv);
  std::fflush(nullptr);
  _exit(code);
}
