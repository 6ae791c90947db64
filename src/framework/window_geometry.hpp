#pragma once

namespace orrery::framework {

// Physical pixels are what the screen has; logical units are physical pixels divided by the
// window's scale factor.
struct PhysicalPosition {
  int x = 0;
  int y = 0;
};

struct PhysicalSize {
  int width = 0;
  int height = 0;
};

struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

}  // namespace orrery::framework
