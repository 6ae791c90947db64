#include "lib.hpp"

int main() {
  orrery::run();
}
