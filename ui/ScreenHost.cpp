#include "ui/ScreenHost.h"

#include "app/Services.h"
#include "ui/alertView.h"

namespace dodar {

ScreenHost::ScreenHost(QWidget* screen, std::function<void(const std::string&)> openScreen, std::function<void()> ended)
    : screen_(screen), openScreen_(std::move(openScreen)), ended_(std::move(ended)) {}

void ScreenHost::alert(const std::string& text) {
  alertView::alertDialog(text);
}

void ScreenHost::openScreen(const std::string& identifier) {
  if (screen_ && openScreen_) openScreen_(identifier);
}

bool ScreenHost::openPage(const std::string& url) {
  auto browser = services::browserService();
  return browser && browser->openUrl(url);
}

void ScreenHost::terminate() {
  if (auto browser = services::browserService()) browser->terminate();
}

void ScreenHost::ended() {
  // One more turn of the main queue: an alert of this attempt, itself queued by alertView, is on
  // screen before the screen goes idle and takes presses again.
  postToMain([screen = screen_, ended = ended_] {
    if (screen && ended) ended();
  });
}

}  // namespace dodar
