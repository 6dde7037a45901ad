#pragma once
// A screen as the host of its server chains: alerts through alertView, pages and termination
// through the browser service, segues and the end of an attempt back to the screen while it exists.
#include <QPointer>
#include <QWidget>
#include <functional>
#include <string>

#include "net/ChainHost.h"

namespace dodar {

class ScreenHost : public ChainHost {
 public:
  ScreenHost(QWidget* screen, std::function<void(const std::string&)> openScreen, std::function<void()> ended);

  void alert(const std::string& text) override;
  void openScreen(const std::string& identifier) override;
  bool openPage(const std::string& url) override;
  void terminate() override;
  void ended() override;

 private:
  QPointer<QWidget> screen_;
  std::function<void(const std::string&)> openScreen_;
  std::function<void()> ended_;
};

}  // namespace dodar
