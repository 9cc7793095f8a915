/*
 * Gives out one shared Hooks whose functions and warning are empty.
 */
#include "app/hooks.h"

namespace yvo::app {

Hooks& hooks() {
  static Hooks none;
  return none;
}

}  // namespace yvo::app
