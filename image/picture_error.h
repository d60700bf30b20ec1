// The error of a picture file that cannot be read or written.
#pragma once

#include <QString>
#include <stdexcept>
#include <string>

namespace histeq {

// what() names the file and the reason ("cannot read photo.jpg: the file is empty"); Path and
// Reason give them apart, the reason in the codecs' words, for callers that word it their own way.
class PictureError : public std::runtime_error {
  public:
    enum class Doing { kReading, kWriting };

    PictureError(Doing doing, const QString& path, const std::string& reason)
        : std::runtime_error((doing == Doing::kReading ? QStringLiteral("cannot read %1: %2")
                                                       : QStringLiteral("cannot write %1: %2"))
                                 .arg(path, QString::fromStdString(reason))
                                 .toStdString()),
          doing_(doing),
          path_(path),
          reason_(reason) {}

    Doing What() const { return doing_; }
    const QString& Path() const { return path_; }
    const std::string& Reason() const { return reason_; }

  private:
    Doing doing_;
    QString path_;
    std::string reason_;
};

}  // namespace histeq
