// tov-scm: the service manager's supervisor. Serves the directory given as its argument
// (StateDir()/scm by default) until SIGTERM.
#include "platform/win/scm/supervisor.h"

int main(int argc, char** argv) {
  std::filesystem::path dir = argc >= 2 ? std::filesystem::path(argv[1]) : platform::win::scm::DefaultDir();
  return platform::win::scm::RunSupervisor(dir);
}
