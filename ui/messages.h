// The window speaks Chinese, its error messages included: the reasons that the codecs, the
// system and the engine give in English are put into Chinese here, where they are shown.
#pragma once

#include <QString>
#include <stdexcept>
#include <string_view>

namespace histeq::ui {

// An error whose text is already in the window's words, shown as it is.
class Message : public std::runtime_error {
  public:
    explicit Message(const QString& text) : std::runtime_error(text.toStdString()) {}
};

// A reason in the codecs' or the system's English ("the file is empty", "no such file or
// directory", "its size of 9 x 9 pixels is too large (...)") in Chinese, numbers kept. A reason
// already in Chinese (Qt's translated texts) is kept; one not known here becomes "原因不明".
QString ChineseReason(std::string_view reason);

// The text a message box shows for an error: a picture file's name and the reason it could not
// be read or written, a Message as it is, and any other error's reason, all in Chinese.
QString ErrorText(const std::exception& error);

}  // namespace histeq::ui
