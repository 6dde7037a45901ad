#pragma once
// Texts that more than one screen shows.
#include <QString>
#include <string>

#include "ui/Journeys.h"

namespace dodar {

// The status line every screen shows while an action of the application is live.
QString stageText(Journeys::Stage stage);

// The card screen's reader line: no reader, a reader without a card, or the card and its reader.
QString readerText(const ReaderView& view);

// The gender as the screens show it: the card face gives the codes "1" and "2", the signature
// certificate the words themselves.
QString genderText(const std::string& gender);

}  // namespace dodar
