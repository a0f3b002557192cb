#include "app/command_line.h"
#include "app/run.h"

int main(int argc, char** argv) {
  return png2jpg::Run([&] { return png2jpg::ArgumentPaths(argc, argv); });
}
