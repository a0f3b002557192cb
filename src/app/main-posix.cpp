#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/run.h"

int main(int argc, char** argv) {
  return png2jpg::Run([&] {
    std::vector<png2jpg::Target> targets;
    for (std::string& path : png2jpg::ArgumentPaths(argc, argv)) {
      targets.emplace_back([path = std::move(path)] { return path; });
    }
    return targets;
  });
}
