// tov-service: the background service, its tunnel child and the console tool.
#include "clientcore/win/cmd/tov-service/console.h"

int main(int argc, char** argv) { return tov::service::Main(argc, argv); }
