/*
 * Makes squares for kind 0 and triangles for any other kind, and adds up their areas through the
 * Shape interface, so that sizes 1 to 4 with kinds 0, 1, 0, 1 give 1 + 2 + 9 + 8 = 20.
 */
#include "shapes.h"

namespace {

class Square final : public Shape {
 public:
  explicit Square(double side) : side_(side) {}
  double area() const override { return side_ * side_; }

 private:
  double side_;
};

class Triangle final : public Shape {
 public:
  explicit Triangle(double side) : side_(side) {}
  double area() const override { return side_ * side_ / 2; }

 private:
  double side_;
};

}  // namespace

std::unique_ptr<Shape> make_shape(int kind, double size) {
  if (kind == 0) return std::make_unique<Square>(size);
  return std::make_unique<Triangle>(size);
}

double total_area(const std::vector<std::unique_ptr<Shape>>& shapes) {
  double sum = 0;
  for (const auto& shape : shapes) sum += shape->area();
  return sum;
}
