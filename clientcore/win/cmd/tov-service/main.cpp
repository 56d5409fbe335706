// tov-service: the background service, its tunnel child and the console tool.
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kVersion = "0.4.22";

void Usage() {
  std::fprintf(stderr,
               "用法: tov-service <命令>\n"
               "  version   显示版本\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "version") == 0) {
    std::printf("%s\n", kVersion);
    return 0;
  }
  Usage();
  return 2;
}
