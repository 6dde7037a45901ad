#pragma once
#include <QWidget>
#include <string>

namespace dodar {

// A screen change: the source prepares the destination, then the destination is shown.
struct Segue {
  std::string identifier;
  QWidget* source = nullptr;
  QWidget* destination = nullptr;
};

}  // namespace dodar
