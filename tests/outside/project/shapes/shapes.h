#pragma once
#include <memory>
#include <vector>

// Virtual calls: each area() is an indirect call through the shape's table.
class Shape {
 public:
  virtual ~Shape() = default;
  virtual double area() const = 0;
};

std::unique_ptr<Shape> make_shape(int kind, double size);
double total_area(const std::vector<std::unique_ptr<Shape>>& shapes);
