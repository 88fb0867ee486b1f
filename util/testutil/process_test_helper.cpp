// A child for the process handle's tests: what it does is its first
// argument.
//   exit N          exits with code N
//   print TEXT      prints TEXT, then sleeps until killed
//   sleep           sleeps until killed
//   ignore-sigint   ignores SIGINT, says so, and sleeps until killed
//   cat             copies standard input to standard output, then exits 0
//   env NAME        prints the value of NAME, then exits 0
//   pwd             prints the working folder, then exits 0

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

[[noreturn]] void sleepForever() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const std::string mode = argv[1];
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "print" && argc == 3) {
    std::cout << "starting\n" << argv[2] << std::endl;
    sleepForever();
  }
  if (mode == "sleep") sleepForever();
  if (mode == "ignore-sigint") {
    signal(SIGINT, SIG_IGN);
    std::cout << "ignoring SIGINT" << std::endl;
    sleepForever();
  }
  if (mode == "cat") {
    std::cout << std::cin.rdbuf();
    return 0;
  }
  if (mode == "env" && argc == 3) {
    const char* v = std::getenv(argv[2]);
    std::cout << (v == nullptr ? "<unset>" : v) << std::endl;
    return 0;
  }
  if (mode == "pwd") {
    char buf[4096];
    if (getcwd(buf, sizeof buf) == nullptr) return 101;
    std::cout << buf << std::endl;
    return 0;
  }
  std::cerr << "unknown mode " << mode << std::endl;
  return 100;
}
