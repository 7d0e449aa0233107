#pragma once

// The memory of this process as the kernel counts it: resident, private (not shared with
// another process) and anonymous (heap, stacks: what the process made itself), in kB.

#include <cstdio>
#include <cstring>

namespace benchmem {

struct Memory {
  long rss_kb = 0;
  long private_kb = 0;
  long anonymous_kb = 0;
};

inline Memory Read() {
  Memory memory;
  std::FILE* file = std::fopen("/proc/self/smaps_rollup", "r");
  if (file == nullptr) return memory;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    long value = 0;
    if (std::sscanf(line, "Rss: %ld", &value) == 1) memory.rss_kb = value;
    if (std::sscanf(line, "Private_Clean: %ld", &value) == 1) memory.private_kb += value;
    if (std::sscanf(line, "Private_Dirty: %ld", &value) == 1) memory.private_kb += value;
    if (std::sscanf(line, "Anonymous: %ld", &value) == 1) memory.anonymous_kb = value;
  }
  std::fclose(file);
  return memory;
}

}  // namespace benchmem
