// Encoding with QImageWriter into a QSaveFile, which commits by renaming.
#include "image/picture_writer.h"

#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QSaveFile>

namespace histeq {
namespace {

QByteArray FormatFor(const QString& path) {
    const QString ext = QFileInfo(path).suffix().toLower();
    if (ext == "png" || ext == "bmp" || ext == "ppm") return ext.toLatin1();
    if (ext == "jpg" || ext == "jpeg") return "jpeg";
    return {};
}

}  // namespace

bool IsWritablePictureName(const QString& path) {
    return !FormatFor(path).isEmpty();
}

void SavePicture(const Cimage& image, const QString& path) {
    const QByteArray format = FormatFor(path);
    if (format.isEmpty())
        throw std::invalid_argument(
            QStringLiteral("cannot write %1: unknown picture type (use .png, .bmp, .jpg or .ppm)")
                .arg(path)
                .toStdString());
    auto fail = [&](const QString& reason) {
        throw PictureError(PictureError::Doing::kWriting, path, reason.toStdString());
    };
    if (image.Width() < 1 || image.Height() < 1) fail(QStringLiteral("there is no picture"));

    // The buffer's rows are 4-byte aligned blue, green, red: Format_BGR888 without a copy.
    const QImage view(image.ImageData().data(), image.Width(), image.Height(), image.Stride(),
                      QImage::Format_BGR888);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) fail(file.errorString().toLower());
    QImageWriter writer(&file, format);
    if (format == "jpeg") writer.setQuality(95);
    if (!writer.write(view)) {
        file.cancelWriting();
        fail(writer.errorString().toLower());
    }
    if (!file.commit()) fail(file.errorString().toLower());
}

}  // namespace histeq
