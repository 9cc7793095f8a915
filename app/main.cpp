#include <iostream>

#include "app/startup.h"
#ifdef YVOLINK_GUI
#include "app/window.h"
#endif

int main(int argc, char** argv) {
#ifdef YVOLINK_GUI
  yvo::app::installWindow();
#endif
  return yvo::app::run(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
}
