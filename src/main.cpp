#include "lib.hpp"
#include "version_mode.hpp"

int main(int argc, char** argv) {
  // Answered before anything starts: an update asks a downloaded copy this way.
  if (orrery::is_version_request(argc, argv)) {
    return orrery::answer_version_request();
  }
  orrery::run();
}
