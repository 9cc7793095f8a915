#include <iostream>

#include "app/startup.h"

int main(int argc, char** argv) {
  return yvo::app::run(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
}
